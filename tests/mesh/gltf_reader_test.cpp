/*
 * Checks the glTF reader and its object listing, on installed sample files and on small documents
 * made with GltfBuilder. Most tests build a document, spoil or vary one detail, write it to a
 * temporary folder and compare the mesh or the exact error text. Where read and listing are both
 * tried, the cases show how they differ: the listing works from the JSON and the buffers' form and
 * size, while the read also decodes and checks the contents. The tests share no state; each makes
 * its own folder, though documents within one test often overwrite each other's files, so each is
 * read before the next is written.
 */
#include "mesh/gltf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sys/stat.h>

#include "core/error.h"
#include "gltf_fixture.h"
#include "mesh/mesh_load.h"
#include "support/mesh_invariants.h"

namespace kr {
namespace {

using nlohmann::json;
using test::GltfBuilder;
using test::TempDir;

const std::filesystem::path kSamples = "/usr/share/assimp/models/glTF2";

// Turns the outcome into text, so one comparison covers failure and success alike: the exception's
// message, or "(no error)" when the read returns. The mesh itself is dropped.
std::string read_error(const std::filesystem::path& path, const ObjReadOptions& options = {}) {
    try {
        read_gltf(path, options);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// The same for the listing, so that a test can put both results for one file side by side.
std::string list_error(const std::filesystem::path& path) {
    try {
        list_gltf_objects(path, {});
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// One node carrying one mesh of `primitive`, written as model.gltf with model.bin beside it.
std::filesystem::path write_single(TempDir& dir, GltfBuilder& b, const json& primitive, json node = json::object()) {
    // Overwrites any mesh entry in the given node. The primitive was built from b before this
    // call, so its bytes are already in b.bin when model.bin is written below; nothing may be
    // added to b afterwards.
    node["mesh"] = b.mesh(primitive);
    b.scene({b.node(node)});
    dir.write("model.bin", b.bin);
    return dir.write("model.gltf", b.json_text("model.bin"));
}

TEST(GltfSamples, TheThreeFormsOfBoxTexturedGiveOneMesh) {
    const std::filesystem::path forms[] = {kSamples / "BoxTextured-glTF/BoxTextured.gltf",
                                           kSamples / "BoxTextured-glTF-Binary/BoxTextured.glb",
                                           kSamples / "BoxTextured-glTF-Embedded/BoxTextured.gltf"};
    // The sevens show that the reader sets the report afresh: if it added to the old values or
    // left one alone, the sum below would not be 0.
    ObjReadReport report{7, 7, 7, 7};
    const Mesh reference = read_gltf(forms[0], {}, &report);
    EXPECT_MESH_VALID(reference);
    EXPECT_EQ(report.lines + report.quads_split + report.polygons + report.polygons_inexact, 0u);
    EXPECT_EQ(reference.triangles.size(), 12u);
    // A box has 8 corners, but each of its 6 faces stores its own 4, and the reader keeps them
    // apart, which gives 24.
    EXPECT_EQ(reference.positions.size(), 24u);
    EXPECT_EQ(reference.uvs.size(), 24u);
    EXPECT_EQ(reference.normals.size(), 24u);
    EXPECT_EQ(reference.objects, std::vector<std::string>{"Mesh"});
    // Slot 0 is the empty name that triangles without a material point to, so one material in the
    // file gives two entries.
    ASSERT_EQ(reference.materials.size(), 2u);
    EXPECT_EQ(reference.materials[0], "");
    EXPECT_TRUE(reference.corner_colors.empty());
    for (const std::filesystem::path& form : forms) {
        SCOPED_TRACE(form.string());
        const Mesh mesh = read_gltf(form, {});
        // All three containers must give the same mesh as the first, whether the buffer is a
        // separate file, a GLB chunk or a data URI. The names are compared on their own as well,
        // so a difference there shows as text.
        EXPECT_EQ(mesh_hash(mesh), mesh_hash(reference));
        EXPECT_EQ(mesh.objects, reference.objects);
        EXPECT_EQ(mesh.materials, reference.materials);
        const auto rows = list_gltf_objects(form, {});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].name, "Mesh");
        EXPECT_EQ(rows[0].triangles, 12u);
        EXPECT_EQ(rows[0].uv_triangles, 12u);
    }
}

TEST(GltfSamples, BrokenSamplesGiveTheirMessages) {
    const struct {
        const char* file;
        const char* message;
    } cases[] = {
        {"draco/2CylinderEngine.gltf", "the glTF file 2CylinderEngine.gltf uses Draco compression, which Korrin cannot read"},
        {"MissingBin/BoxTextured.gltf", "cannot open the buffer file of BoxTextured.gltf: No such file or directory (errno 2)"},
        {"IndexOutOfRange/IndexOutOfRange.gltf", "the glTF file IndexOutOfRange.gltf is not valid glTF (cgltf error 1)"},
        {"RecursiveNodes/RecursiveNodes.gltf", "cannot read the glTF file RecursiveNodes.gltf (cgltf error 4)"},
        {"BoxWithInfinites-glTF-Binary/BoxWithInfinites.glb",
         "the glTF file BoxWithInfinites.glb is broken: a position is not finite"},
    };
    // Whole messages are compared, so each sample must fail for its own reason and not at an
    // earlier or later check.
    for (const auto& c : cases) EXPECT_EQ(read_error(kSamples / c.file), c.message);
    // The listing reads no buffer: the missing one still fails it, the bad indices do not.
    EXPECT_EQ(list_error(kSamples / "MissingBin/BoxTextured.gltf"),
              "cannot open the buffer file of BoxTextured.gltf: No such file or directory (errno 2)");
    // The indices lie in the buffer, so the listing counts from the accessors alone and cannot
    // notice that one is out of range.
    EXPECT_EQ(list_gltf_objects(kSamples / "IndexOutOfRange/IndexOutOfRange.gltf", {}).size(), 1u);
}

TEST(GltfFile, SizeAndContainerLimits) {
    TempDir dir;
    // The smallest accepted file has 12 bytes; 11 is the last size refused without looking at the
    // content.
    EXPECT_EQ(read_error(dir.write("eleven.gltf", std::string(11, ' '))), "the glTF file eleven.gltf is empty or truncated");
    // Twelve bytes pass the size test and are parsed.
    EXPECT_EQ(read_error(dir.write("twelve.gltf", "{}          ")), "the mesh file twelve.gltf has no triangles");
    // A GLB needs 20 bytes before its JSON starts: a 12-byte file header and an 8-byte chunk
    // header. Sizes 12 to 19 pass the general size test but cannot hold both. The filler also
    // makes the version wrong, so the message shows that the length is checked first.
    for (size_t n = 12; n < 20; ++n) {
        EXPECT_EQ(read_error(dir.write("short.glb", "glTF" + std::string(n - 4, '\x02'))),
                  "the GLB file short.glb is truncated");
    }
    std::string big = GltfBuilder().glb();
    // One byte more than 512 MB (536870912).
    const uint32_t huge = 536870913;
    // Offset 12 holds the length of the JSON chunk, after the magic, the version and the total
    // length. The file itself stays tiny, so the limit is applied to the declared length before
    // that much is read.
    std::memcpy(big.data() + 12, &huge, 4);
    const auto big_path = dir.write("big.glb", big);
    EXPECT_EQ(read_error(big_path), "the glTF file big.glb has more than 512 MB of JSON");
    EXPECT_EQ(list_error(big_path), "the glTF file big.glb has more than 512 MB of JSON");

    const auto missing = dir.path / "none.glb";
    EXPECT_EQ(read_error(missing), "cannot open mesh file: " + missing.string() + ": No such file or directory (errno 2)");
    EXPECT_EQ(read_error(dir.path), "cannot open mesh file: " + dir.path.string() + ": Is a directory (errno 21)");
}

// A GLB header and JSON chunk header: version, total length, JSON length and chunk magic.
std::string glb_head(uint32_t version, uint32_t total, uint32_t json_length, const char* magic) {
    std::string out = "glTF";
    // With the magic and the chunk type this makes 20 bytes, so a test that adds 4 more must give
    // 24 as the total to be consistent.
    for (uint32_t v : {version, total, json_length}) out.append(reinterpret_cast<const char*>(&v), 4);
    return out + magic;
}

TEST(GltfFile, ParserResultsAreCited) {
    TempDir dir;
    // The numbers are cgltf's result codes: 1 data too short, 2 unknown format, 3 invalid JSON, 4
    // invalid glTF, 9 legacy glTF. Spaces keep the shortest text at the 12 bytes the size test
    // asks for: "{}", a NUL and "garbage" make 10, plus two. The GLB cases are also named m.gltf,
    // so the container must be recognised by its first bytes and not by the extension.
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"{\"asset\": {\"version\": \"2.0\"}, ", "cannot read the glTF file m.gltf (cgltf error 3)"},
        {"{\"asset\": {\"version\": \"1.0\"}}      ", "cannot read the glTF file m.gltf (cgltf error 9)"},
        {"{\"nodes\": [{\"mesh\": 3}]}            ", "cannot read the glTF file m.gltf (cgltf error 4)"},
        {"{\"nodes\": [{\"children\": [1]}, {}], \"scenes\": [{\"nodes\": [1]}]}",
         "cannot read the glTF file m.gltf (cgltf error 4)"},
        {"{\"nodes\": [{\"name\": 7}]}            ", "cannot read the glTF file m.gltf (cgltf error 4)"},
        // Nesting far deeper than any stack allows is parsed without recursion.
        {std::string(200000, '[') + std::string(200000, ']'), "cannot read the glTF file m.gltf (cgltf error 4)"},
        // The JSON ends at a NUL byte, as exporters that pad with NULs expect.
        {std::string("{}\0garbage", 10) + "  ", "the mesh file m.gltf has no triangles"},
        {glb_head(1, 24, 0, "JSON") + "    ", "cannot read the glTF file m.gltf (cgltf error 9)"},
        {glb_head(2, 255, 0, "JSON") + "    ", "cannot read the glTF file m.gltf (cgltf error 1)"},
        {glb_head(2, 28, 8, "JSOX") + "{}      ", "cannot read the glTF file m.gltf (cgltf error 2)"},
        {glb_head(2, 28, 9, "JSON") + "{}      ", "cannot read the glTF file m.gltf (cgltf error 1)"},
    };
    for (const auto& c : cases) {
        // Only the first 60 characters go into the failure message, because the nesting case is
        // 400000 brackets long.
        EXPECT_EQ(read_error(dir.write("m.gltf", c.text)), c.message) << c.text.substr(0, 60);
    }
}

TEST(GltfFile, LongStringsSurviveTheParser) {
    TempDir dir;
    // The two node names share all 3000 characters and differ only by a final "2", so cutting long
    // names short would merge the two objects into one.
    const std::string long_name(3000, 'n');
    // The second name is a control character followed by the digit 0. The literal is split in two
    // because "\x010" would be read as a single escape.
    for (const char* other_name : {"plain", "\x01" "0"}) {
        GltfBuilder b;
        // The backslash at the end is written to JSON as two, so the last thing before the closing
        // quote of the long string is an escape.
        b.doc["materials"] = json::array({{{"name", other_name}}, {{"name", long_name + "\\"}}});
        json first = b.quad();
        first["material"] = 0;
        json second = b.quad();
        second["material"] = 1;
        // The mesh gets no name, so the objects must take theirs from the nodes.
        b.doc["meshes"].push_back({{"primitives", {first, second}}});
        b.scene({b.node({{"mesh", 0}, {"name", long_name}}), b.node({{"mesh", 0}, {"name", long_name + "2"}})});
        const Mesh m = read_gltf(dir.write("m.gltf", b.json_text(b.data_uri())), {});
        EXPECT_EQ(m.objects, (std::vector<std::string>{long_name, long_name + "2"}));
        EXPECT_EQ(m.materials, (std::vector<std::string>{"", other_name, long_name + "\\"}));
    }
    // A long string with a raw control character is as invalid as a short one.
    const std::string bad = "{\"nodes\": [{\"name\": \"" + std::string(2000, 'x') + "\t\"}]}";
    // The tab stands unescaped in the string, which JSON forbids; a special path for long strings
    // must not let it through.
    EXPECT_EQ(read_error(dir.write("m.gltf", bad)), "cannot read the glTF file m.gltf (cgltf error 3)");
}

TEST(GltfBuffers, UrisOutsideTheModelFolderAreRefused) {
    TempDir dir;
    GltfBuilder b;
    const json prim = b.quad();
    b.scene({b.node({{"mesh", b.mesh(prim)}})});
    // The buffer really exists outside the folder, so a refusal below comes from the URI check and
    // not from a file that cannot be found.
    dir.write("outside.bin", b.bin);
    dir.write("model/x.bin", b.bin);
    dir.write("model/sub/x.bin", b.bin);
    // Covers steps to the parent, plain and percent-encoded, a drive letter, an absolute path,
    // device names of Windows, a backslash as separator and an encoded NUL. The Windows forms are
    // refused on every platform, although Linux would take "nul.bin" as an ordinary name.
    for (const char* uri : {"../outside.bin", "%2e%2e/outside.bin", "a/../../outside.bin", "C:/x.bin", "/x.bin",
                            "nul.bin", "com1 .txt", "..\\outside.bin", "x.bin%00", "sub//../..//outside.bin"}) {
        const auto path = dir.write("model/m.gltf", b.json_text(uri));
        EXPECT_EQ(read_error(path), "the glTF file m.gltf names a buffer outside its folder") << uri;
        EXPECT_EQ(list_error(path), "the glTF file m.gltf names a buffer outside its folder") << uri;
    }
    // These stay inside the folder and must load. No folder "a" exists, so "a/../x.bin" works only
    // if the path is shortened as text before the file is opened. An encoded slash and a backslash
    // both count as separators.
    for (const char* uri : {"sub/x.bin", "a/../x.bin", "sub%2Fx.bin", "sub\\x.bin"}) {
        const Mesh mesh = read_gltf(dir.write("model/m.gltf", b.json_text(uri)), {});
        EXPECT_EQ(mesh.triangles.size(), 2u) << uri;
    }
    // The name lies inside the folder and only the link's target is outside, so looking at the URI
    // text is not enough; links must be followed before the check.
    std::filesystem::create_symlink(dir.path / "outside.bin", dir.path / "model" / "link.bin");
    EXPECT_EQ(read_error(dir.write("model/m.gltf", b.json_text("link.bin"))),
              "the glTF file m.gltf names a buffer outside its folder");
    // A link as such is allowed; what counts is where it leads.
    std::filesystem::create_symlink(dir.path / "model" / "x.bin", dir.path / "model" / "inner.bin");
    EXPECT_EQ(read_gltf(dir.write("model/m.gltf", b.json_text("inner.bin")), {}).triangles.size(), 2u);

    std::filesystem::create_directories(dir.path / "model" / "folder.bin");
    EXPECT_EQ(read_error(dir.write("model/m.gltf", b.json_text("folder.bin"))),
              "the buffer file of m.gltf is not a regular file");
    // Opening a FIFO that has no writer normally blocks, so a reader that did not guard against
    // this would hang here instead of failing. The assertion stops the test if the FIFO could not
    // be made, as the next message would then mean something else.
    ASSERT_EQ(::mkfifo((dir.path / "model" / "fifo.bin").c_str(), 0600), 0);
    EXPECT_EQ(read_error(dir.write("model/m.gltf", b.json_text("fifo.bin"))),
              "the buffer file of m.gltf is not a regular file");
    // The JSON still declares the quad's 140 bytes. The listing fails as well, since it compares
    // the file's size without needing its content.
    dir.write("model/short.bin", b.bin.substr(0, 10));
    const auto short_path = dir.write("model/m.gltf", b.json_text("short.bin"));
    EXPECT_EQ(read_error(short_path), "the buffer file of m.gltf is shorter than it says");
    EXPECT_EQ(list_error(short_path), "the buffer file of m.gltf is shorter than it says");
}

TEST(GltfBuffers, DataUrisAreCheckedBeforeTheyAreDecoded) {
    TempDir dir;
    GltfBuilder b;
    const json prim = b.quad();
    b.scene({b.node({{"mesh", b.mesh(prim)}})});
    const std::string good = b.data_uri();
    ASSERT_EQ(good.rfind("data:application/octet-stream;base64,", 0), 0u);
    // The untouched URI must load first, so that each failure below is due to the one change made
    // to it.
    EXPECT_EQ(read_gltf(dir.write("m.gltf", b.json_text(good)), {}).triangles.size(), 2u);

    std::string base32 = good;
    base32.replace(base32.find("base64"), 6, "base32");
    const std::string payload = good.substr(good.find(',') + 1);
    std::string bad_chars = good;
    // Replaces three characters within the payload and keeps its length, so only decoding can find
    // the fault.
    bad_chars.replace(good.find(',') + 5, 3, "!!!");
    // The first three cases spoil the marker: another encoding name, a marker one character short,
    // and no comma after it. The next two change the length by 12 characters, that is 9 bytes,
    // against the 140 declared.
    const struct {
        std::string uri;
        const char* message;
    } cases[] = {
        {base32, "the glTF file m.gltf has a data URI that is not base64"},
        {"data:;base6," + payload, "the glTF file m.gltf has a data URI that is not base64"},
        {"data:application/octet-stream;base64" + payload, "the glTF file m.gltf has a data URI that is not base64"},
        {good.substr(0, good.size() - 12), "the glTF file m.gltf has a data URI of the wrong length"},
        {good + std::string(12, 'A'), "the glTF file m.gltf has a data URI of the wrong length"},
        {bad_chars, "the glTF file m.gltf has a broken data URI"},
    };
    for (const auto& c : cases) {
        const auto path = dir.write("m.gltf", b.json_text(c.uri));
        EXPECT_EQ(read_error(path), c.message) << c.uri.substr(0, 48);
        // The listing checks the form and length but decodes nothing.
        const std::string listed = list_error(path);
        // Broken characters are the one fault the listing must miss; every other case has to give
        // it the same message as the read.
        if (std::string(c.message).find("broken") != std::string::npos) EXPECT_EQ(listed, "(no error)");
        else EXPECT_EQ(listed, c.message);
    }
    json d = json::parse(b.json_text(good));
    // One byte more than 256 MB (268435456). The payload would be far too short for it, yet the
    // size message comes out, so the limit is tested before the length is compared.
    d["buffers"][0]["byteLength"] = 268435457;
    EXPECT_EQ(read_error(dir.write("m.gltf", d.dump())), "the glTF file m.gltf has a data URI of more than 256 MB");
}

TEST(GltfBuffers, GlbBinaryChunkMustHoldTheFirstBuffer) {
    TempDir dir;
    GltfBuilder b;
    const json prim = b.quad();
    b.scene({b.node({{"mesh", b.mesh(prim)}})});
    const Mesh mesh = read_gltf(dir.write("m.glb", b.glb()), {});
    EXPECT_EQ(mesh.triangles.size(), 2u);
    EXPECT_MESH_VALID(mesh);
    json d = json::parse(b.json_text(""));
    // The document claims 148 bytes and the chunk holds 140. assemble_glb computes the headers
    // from the real sizes, so the container itself is consistent and only the comparison of buffer
    // and chunk can fail.
    d["buffers"][0]["byteLength"] = b.bin.size() + 8;
    const std::string out = GltfBuilder::assemble_glb(d.dump(), b.bin);
    EXPECT_EQ(read_error(dir.write("short.glb", out)), "the GLB file short.glb has a short binary chunk");

    // The listing of a GLB reads its header and JSON chunk only: a cut binary chunk fails
    // the read but not the listing.
    std::string cut = b.glb();
    // The header still gives the old total, now 4 bytes more than the file has, which cgltf
    // reports as data too short.
    cut.resize(cut.size() - 4);
    const auto cut_path = dir.write("cut.glb", cut);
    EXPECT_EQ(read_error(cut_path), "cannot read the glTF file cut.glb (cgltf error 1)");
    EXPECT_EQ(list_gltf_objects(cut_path, {}).at(0).triangles, 2u);
}

TEST(GltfDocument, RequiredExtensions) {
    TempDir dir;
    // The quad uses none of these extensions; being named in extensionsRequired alone decides. An
    // empty name is treated like an unknown one, which leaves a gap before the comma in its
    // message.
    const struct {
        const char* extension;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {"KHR_materials_variants", nullptr},
        {"KHR_mesh_quantization", nullptr},
        {"KHR_texture_transform", nullptr},
        {"EXT_texture_webp", nullptr},
        {"KHR_lights_punctual", nullptr},
        {"EXT_meshopt_compression", "the glTF file model.gltf uses meshopt compression, which Korrin cannot read"},
        {"KHR_draco_mesh_compression", "the glTF file model.gltf uses Draco compression, which Korrin cannot read"},
        {"EXT_lights_image_based", "the glTF file model.gltf needs the extension EXT_lights_image_based, which Korrin cannot read"},
        {"", "the glTF file model.gltf needs the extension , which Korrin cannot read"},
    };
    for (const auto& c : cases) {
        GltfBuilder b;
        // The braces make a JSON array of one string.
        b.doc["extensionsRequired"] = {c.extension};
        const auto path = write_single(dir, b, b.quad());
        EXPECT_EQ(read_error(path), c.message ? c.message : "(no error)") << c.extension;
    }
}

TEST(GltfDocument, UnsupportedFeaturesAreRefusedByName) {
    TempDir dir;
    {
        GltfBuilder b;
        // The empty extension object on the node is enough. It is not listed as required, so the
        // check on required extensions cannot be what refuses it.
        const auto path = write_single(dir, b, b.quad(), {{"extensions", {{"EXT_mesh_gpu_instancing", json::object()}}}});
        EXPECT_EQ(read_error(path), "the glTF file model.gltf uses GPU instancing, which Korrin cannot read");
    }
    {
        // A view compressed with meshopt, not declared required, is refused when it is read.
        GltfBuilder b;
        const json prim = b.quad();
        // View 0 holds the quad's positions, since quad() adds them first: 4 elements of 12 bytes,
        // 48 in all.
        b.doc["bufferViews"][0]["extensions"] = {
            {"EXT_meshopt_compression", {{"buffer", 0}, {"byteLength", 48}, {"count", 4}, {"byteStride", 12}}}};
        const auto path = write_single(dir, b, prim);
        EXPECT_EQ(read_error(path), "the glTF file model.gltf uses meshopt compression, which Korrin cannot read");
        // The listing does not touch the view, so it can still count the triangles.
        EXPECT_EQ(list_gltf_objects(path, {}).at(0).triangles, 2u);
    }
}

TEST(GltfNodes, TreeShapeChecks) {
    TempDir dir;
    {
        GltfBuilder b;
        const int mesh = b.mesh(b.quad());
        const int leaf = b.node({{"mesh", mesh}});
        const int root = b.node({{"children", {leaf}}});
        // The root is listed twice in the scene. There is no cycle, but walking it twice would
        // emit the leaf's mesh twice.
        b.doc["scenes"] = json::array({{{"nodes", {root, root}}}});
        dir.write("model.bin", b.bin);
        EXPECT_EQ(read_error(dir.write("model.gltf", b.json_text("model.bin"))),
                  "the glTF file model.gltf is broken: a node is used twice (or the nodes form a cycle)");
    }
    {
        // Two nodes that are each other's parent, with a third below them, beside a root that
        // would read: the document is refused.
        GltfBuilder b;
        const int mesh = b.mesh(b.quad());
        const int root = b.node({{"mesh", mesh}});
        const int a = b.node(json::object());
        const int below = b.node(json::object());
        const int c = b.node({{"children", {a, below}}});
        // Closes the loop: c is the parent of a, and a is the parent of c. It is set afterwards
        // because c's index is known only once the node exists.
        b.doc["nodes"][a]["children"] = {c};
        // The scene names only root, so a walk from the scene would never meet the loop; the check
        // has to cover the whole node list.
        b.scene({root});
        dir.write("model.bin", b.bin);
        EXPECT_EQ(read_error(dir.write("model.gltf", b.json_text("model.bin"))),
                  "the glTF file model.gltf is not valid glTF (cgltf error 4)");
    }
    for (int depth : {256, 257}) {
        GltfBuilder b;
        const int mesh = b.mesh(b.quad());
        int child = b.node({{"mesh", mesh}});
        // The leaf counts as the first level and the loop adds depth - 1 parents, so 256 levels
        // are accepted and 257 are not.
        for (int i = 1; i < depth; ++i) child = b.node({{"children", {child}}});
        b.scene({child});
        dir.write("model.bin", b.bin);
        const auto path = dir.write("model.gltf", b.json_text("model.bin"));
        if (depth == 256) EXPECT_EQ(read_gltf(path, {}).triangles.size(), 2u);
        else EXPECT_EQ(read_error(path), "the glTF file model.gltf nests its nodes more than 256 deep");
    }
    {
        GltfBuilder b;
        // 1e30 is still below the largest float, about 3.4e38, so a single such scale gives finite
        // positions.
        const auto path = write_single(dir, b, b.quad(), {{"scale", {1e30, 1, 1}}, {"translation", {0, 0, 0}}});
        EXPECT_EQ(read_gltf(path, {}).triangles.size(), 2u);
        GltfBuilder c;
        const int mesh = c.mesh(c.quad());
        const int leaf = c.node({{"mesh", mesh}, {"scale", {1e30, 1, 1}}});
        c.scene({c.node({{"children", {leaf}}, {"scale", {1e30, 1, 1}}})});
        dir.write("model.bin", c.bin);
        // The world transform (1e60) is finite in doubles; the positions are not as floats.
        EXPECT_EQ(read_error(dir.write("model.gltf", c.json_text("model.bin"))),
                  "the glTF file model.gltf is broken: a position is not finite");
        GltfBuilder f;
        // 1e39 is beyond the range of a float, so the scale is already infinite once parsed. That
        // is why the message blames the transform here and the position in the case above.
        const auto inf = write_single(dir, f, f.quad(), {{"scale", {1e39, 1, 1}}});
        EXPECT_EQ(read_error(inf), "the glTF file model.gltf is broken: a node transform is not finite");
    }
}

TEST(GltfNodes, TransformsPlacePositionsAndNormals) {
    TempDir dir;
    GltfBuilder b;
    const int mesh = b.mesh(b.quad(), "quad");
    // Parent translates by (10, 0, 0); child mirrors x and stretches y by 2: the quad's
    // corners swap to keep facing, and the normal (0, 0, 1) stays unit length.
    const int child = b.node({{"mesh", mesh}, {"scale", {-1, 2, 1}}});
    b.scene({b.node({{"children", {child}}, {"translation", {10, 0, 0}}})});
    dir.write("model.bin", b.bin);
    const Mesh m = read_gltf(dir.write("model.gltf", b.json_text("model.bin")), {});
    EXPECT_MESH_VALID(m);
    ASSERT_EQ(m.positions.size(), 4u);
    // Corner 2 of the quad is (1, 1, 0): mirrored and stretched it is (-1, 2, 0), then moved by 10
    // it is (9, 2, 0).
    EXPECT_EQ(m.positions[2].x, 9.0f);
    EXPECT_EQ(m.positions[2].y, 2.0f);
    ASSERT_EQ(m.triangles.size(), 2u);
    // Indices (0, 1, 2) become corners (0, 2, 1).
    EXPECT_EQ(m.triangles[0].corners[0].position, 0u);
    EXPECT_EQ(m.triangles[0].corners[1].position, 2u);
    EXPECT_EQ(m.triangles[0].corners[2].position, 1u);
    ASSERT_EQ(m.normals.size(), 4u);
    EXPECT_NEAR(m.normals[0].z, 1.0f, 1e-6);
    EXPECT_EQ(m.objects, std::vector<std::string>{"quad"});

    // A sheared node: the normal of the plane follows the inverse transpose, not the matrix.
    GltfBuilder s;
    const json prim = s.quad();
    // glTF lists matrices column by column, so the third column is (1, 0, 1) and x becomes x + z.
    // The matrix itself would tilt the normal (0, 0, 1) to (1, 0, 1); the inverse transpose leaves
    // it as it is, which is right because the quad stays in its plane z = 0.
    const auto sheared = write_single(dir, s, prim, {{"matrix", {1, 0, 0, 0, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1}}});
    const Mesh sm = read_gltf(sheared, {});
    ASSERT_EQ(sm.normals.size(), 4u);
    EXPECT_NEAR(sm.normals[0].x, 0.0f, 1e-6);
    EXPECT_NEAR(sm.normals[0].z, 1.0f, 1e-6);

    // Scale 0 on one axis: no normal survives, positions are still read.
    GltfBuilder z;
    // A matrix that flattens an axis has no inverse, so no normal can be derived from it.
    const auto flat = write_single(dir, z, z.quad(), {{"scale", {1, 1, 0}}});
    const Mesh zm = read_gltf(flat, {});
    EXPECT_TRUE(zm.normals.empty());
    // -1 marks a corner without a normal.
    EXPECT_EQ(zm.triangles[0].corners[0].normal, -1);
    EXPECT_MESH_VALID(zm);
}

TEST(GltfPrimitives, ModesGiveTheirTriangles) {
    TempDir dir;
    // Five vertices suit all three modes. As a plain list (4) they give one triangle and two
    // vertices are left over; as a strip (5) or a fan (6) they give three.
    const std::vector<float> five = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 2, 0};
    const struct {
        int mode;
        std::vector<std::array<uint32_t, 3>> triangles;
    } cases[] = {
        {4, {{0, 1, 2}}},
        {5, {{0, 1, 2}, {2, 1, 3}, {2, 3, 4}}},
        {6, {{1, 2, 0}, {2, 3, 0}, {3, 4, 0}}},
    };
    // The strip's second triangle is (2, 1, 3) and not (1, 2, 3), since every other triangle of a
    // strip has to be turned round to face the same way. The fan's triangles name the shared
    // vertex 0 last, which is the same winding as naming it first.
    for (const auto& c : cases) {
        GltfBuilder b;
        const json prim = {{"attributes", {{"POSITION", b.vec3(five)}}}, {"mode", c.mode}};
        const Mesh m = read_gltf(write_single(dir, b, prim), {});
        ASSERT_EQ(m.triangles.size(), c.triangles.size()) << c.mode;
        for (size_t t = 0; t < c.triangles.size(); ++t) {
            for (int k = 0; k < 3; ++k) EXPECT_EQ(m.triangles[t].corners[k].position, c.triangles[t][k]) << c.mode;
        }
        EXPECT_MESH_VALID(m);
    }
    // Lines draw nothing: the node still becomes an object and a listing row.
    GltfBuilder b;
    const int tri = b.mesh(b.quad(), "tri");
    const int lines = b.mesh({{"attributes", {{"POSITION", b.vec3(five)}}}, {"mode", 1}}, "wire");
    // The line mesh comes first on purpose: the triangles must then carry object 1, which would be
    // 0 if empty objects were dropped.
    b.scene({b.node({{"mesh", lines}}), b.node({{"mesh", tri}})});
    dir.write("model.bin", b.bin);
    const auto path = dir.write("model.gltf", b.json_text("model.bin"));
    const Mesh m = read_gltf(path, {});
    EXPECT_EQ(m.objects, (std::vector<std::string>{"wire", "tri"}));
    EXPECT_EQ(m.triangles[0].object, 1u);
    const auto rows = list_gltf_objects(path, {});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "wire");
    EXPECT_EQ(rows[0].triangles, 0u);
    EXPECT_EQ(rows[1].triangles, 2u);

    GltfBuilder only;
    // With nothing but lines there is no triangle in the whole file, and that is refused, although
    // a single object without triangles is not.
    const auto only_lines = write_single(dir, only, {{"attributes", {{"POSITION", only.vec3(five)}}}, {"mode", 1}});
    EXPECT_EQ(read_error(only_lines), "the mesh file model.gltf has no triangles");
}

TEST(GltfPrimitives, AttributesAreConverted) {
    TempDir dir;
    GltfBuilder b;
    const int pos = b.vec3({0, 0, 0, 1, 0, 0, 0, 1, 0});
    const int nrm = b.vec3({0, 0, 1, 0, 0, 0, 0, 0, 2});  // the second is zero length
    // Normalized u8 UVs and u16 colours, interleaved in one strided view.
    const uint8_t uv[] = {64, 64, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0};
    // Each element takes 4 bytes: u, v and two unused bytes. The stride steps over those, giving
    // (64, 64), (255, 0) and (0, 255).
    const int uv_view = b.view(uv, sizeof uv, 4);
    const int uvs = b.accessor(uv_view, test::kU8, "VEC2", 3, 0, true);
    // Nine values at three per element make three colours of 6 bytes each, in a tightly packed
    // view of their own.
    const int colors = b.values(std::vector<uint16_t>{65535, 0, 0, 0, 65535, 0, 0, 0, 65535}, test::kU16, "VEC3", 3, true);
    const json prim = {{"attributes", {{"POSITION", pos}, {"NORMAL", nrm}, {"TEXCOORD_0", uvs}, {"COLOR_0", colors}}}};
    const Mesh m = read_gltf(write_single(dir, b, prim), {});
    EXPECT_MESH_VALID(m);
    ASSERT_EQ(m.uvs.size(), 3u);
    EXPECT_NEAR(m.uvs[0].u, 64 / 255.0, 1e-7);
    // v is flipped on reading: 64/255 is about 0.251, so about 0.749 is stored. The second vertex
    // has v = 0 and therefore gets exactly 1.
    EXPECT_NEAR(m.uvs[0].v, 1.0 - 64 / 255.0, 1e-7);
    EXPECT_EQ(m.uvs[1].u, 1.0);
    EXPECT_EQ(m.uvs[1].v, 1.0);
    // The zero-length normal is dropped and not stored, so the list has two entries. Corner 1 gets
    // -1, and corner 2 moves up to index 1.
    ASSERT_EQ(m.normals.size(), 2u);
    EXPECT_EQ(m.triangles[0].corners[1].normal, -1);
    EXPECT_EQ(m.triangles[0].corners[2].normal, 1);
    ASSERT_EQ(m.corner_colors.size(), 3u);
    EXPECT_EQ(m.corner_colors[1].y, 1.0f);

    // UV (0.25, 0.25) is stored as (0.25, 0.75).
    GltfBuilder q;
    const json qp = {{"attributes",
                      {{"POSITION", q.vec3({0, 0, 0, 1, 0, 0, 0, 1, 0})}, {"TEXCOORD_0", q.vec2({0.25f, 0.25f, 0, 0, 0, 0})}}}};
    const Mesh qm = read_gltf(write_single(dir, q, qp), {});
    // 0.25 and 0.75 are exact in binary, so these can be compared without a tolerance.
    EXPECT_EQ(qm.uvs[0].u, 0.25);
    EXPECT_EQ(qm.uvs[0].v, 0.75);
}

TEST(GltfPrimitives, SparsePositionsAreApplied) {
    TempDir dir;
    GltfBuilder b;
    const int base = b.vec3({0, 0, 0, 1, 0, 0, 0, 1, 0});
    const uint8_t which[] = {2};
    const float moved[] = {0, 5, 0};
    // Replaces vertex 2, (0, 1, 0), by (0, 5, 0) and leaves the others as they are in the base
    // view. The positions take 36 bytes and the index one, so view() pads and the new values start
    // at 40.
    b.doc["accessors"][base]["sparse"] = {
        {"count", 1},
        {"indices", {{"bufferView", b.view(which, 1)}, {"componentType", test::kU8}}},
        {"values", {{"bufferView", b.view(moved, sizeof moved)}}}};
    const Mesh m = read_gltf(write_single(dir, b, {{"attributes", {{"POSITION", base}}}}), {});
    ASSERT_EQ(m.positions.size(), 3u);
    EXPECT_EQ(m.positions[2].y, 5.0f);
    EXPECT_EQ(m.positions[1].x, 1.0f);

    // A sparse index beyond the accessor's count fails validation instead of writing past
    // the unpacked array.
    GltfBuilder c;
    const int cbase = c.vec3({0, 0, 0, 1, 0, 0, 0, 1, 0});
    // The accessor has three elements, so the highest valid sparse index is 2.
    const uint8_t beyond[] = {200};
    c.doc["accessors"][cbase]["sparse"] = {
        {"count", 1},
        {"indices", {{"bufferView", c.view(beyond, 1)}, {"componentType", test::kU8}}},
        {"values", {{"bufferView", c.view(moved, sizeof moved)}}}};
    EXPECT_EQ(read_error(write_single(dir, c, {{"attributes", {{"POSITION", cbase}}}})),
              "the glTF file model.gltf is not valid glTF (cgltf error 1)");

    GltfBuilder d;
    const int positions = d.vec3({0, 0, 0, 1, 0, 0, 0, 1, 0});
    const int idx = d.indices16({0, 1, 2});
    d.doc["accessors"][idx]["sparse"] = {
        {"count", 1},
        {"indices", {{"bufferView", d.view(which, 1)}, {"componentType", test::kU8}}},
        {"values", {{"bufferView", d.view(which, 2)}}}};
    // Sparse storage is supported for the positions above, but for indices it is refused with a
    // message of its own.
    EXPECT_EQ(read_error(write_single(dir, d, {{"attributes", {{"POSITION", positions}}}, {"indices", idx}})),
              "the glTF file model.gltf is broken: the indices are sparse");
}

TEST(GltfPrimitives, ByteRangesAreCheckedBeforeReading) {
    TempDir dir;
    // The positions fill one view of 36 bytes, 3 elements of 12. An offset of 4 ends at 40 and a
    // count of 4 needs 48. A count of 2^62 times 12 is a multiple of 2^64 and would wrap to 0 in
    // 64 bits, which would seem to fit, so it must be caught before multiplying. A stride of 8 is
    // smaller than the element.
    const struct {
        const char* what;
        std::function<void(GltfBuilder&, int pos)> edit;
        const char* message;
    } cases[] = {
        {"accessor offset", [](GltfBuilder& b, int pos) { b.doc["accessors"][pos]["byteOffset"] = 4; },
         "the glTF file model.gltf is broken: an accessor reads past its buffer view"},
        {"count", [](GltfBuilder& b, int pos) { b.doc["accessors"][pos]["count"] = 4; },
         "the glTF file model.gltf is broken: an accessor reads past its buffer view"},
        {"huge count", [](GltfBuilder& b, int pos) { b.doc["accessors"][pos]["count"] = uint64_t{1} << 62; },
         "the glTF file model.gltf is broken: an accessor is larger than its buffer view"},
        {"stride", [](GltfBuilder& b, int) { b.doc["bufferViews"][0]["byteStride"] = 8; },
         "the glTF file model.gltf is broken: an accessor is larger than its buffer view"},
        {"view length", [](GltfBuilder& b, int) { b.doc["bufferViews"][0]["byteLength"] = 4096; },
         "the glTF file model.gltf is broken: a buffer view reads past its buffer"},
        {"type", [](GltfBuilder& b, int pos) { b.doc["accessors"][pos]["type"] = "VEC5"; },
         "the glTF file model.gltf is broken: an accessor has an unknown type"},
        {"components", [](GltfBuilder& b, int pos) {
             // Three VEC2 elements take 24 of the 36 bytes, so the range is fine and only the
             // number of components can be the reason.
             b.doc["accessors"][pos]["type"] = "VEC2";
             b.doc["accessors"][pos]["count"] = 3;
         },
         "the glTF file model.gltf is broken: an attribute has too few components"},
        {"counts", [](GltfBuilder& b, int) {
             // One normal for three positions: the counts of a primitive's attributes have to
             // agree.
             b.doc["meshes"][0]["primitives"][0]["attributes"]["NORMAL"] = b.vec3({0, 0, 1});
         },
         "the glTF file model.gltf is not valid glTF (cgltf error 4)"},
    };
    for (const auto& c : cases) {
        GltfBuilder b;
        const int pos = b.vec3({0, 0, 0, 1, 0, 0, 0, 1, 0});
        b.mesh({{"attributes", {{"POSITION", pos}}}});
        b.scene({b.node({{"mesh", 0}})});
        // The document is valid up to here. The edit must come before model.bin is written,
        // because the last case adds bytes to the buffer.
        c.edit(b, pos);
        dir.write("model.bin", b.bin);
        EXPECT_EQ(read_error(dir.write("model.gltf", b.json_text("model.bin"))), c.message) << c.what;
    }
}

TEST(GltfNames, ObjectsAndMaterials) {
    TempDir dir;
    GltfBuilder b;
    // Material 0 has a name, material 1 an empty one and material 2 none at all.
    b.doc["materials"] = json::array({{{"name", "paint"}}, {{"name", ""}}, json::object()});
    json shared = b.quad();
    const int named = b.mesh(shared, "crate");
    json with2 = shared;
    with2["material"] = 2;
    const int m2 = b.mesh(with2);
    json with0 = shared;
    with0["material"] = 0;
    const int m0 = b.mesh(with0, "");
    // Both nodes with the mesh "crate" fall into one object. The next mesh has no name, so its
    // node's name "lid" is used. The last has an empty mesh name and no node name, so it is called
    // after its node index, 3.
    b.scene({b.node({{"mesh", named}}), b.node({{"mesh", named}}), b.node({{"mesh", m2}, {"name", "lid"}}),
             b.node({{"mesh", m0}})});
    dir.write("model.bin", b.bin);
    const auto path = dir.write("model.gltf", b.json_text("model.bin"));
    const Mesh m = read_gltf(path, {});
    EXPECT_MESH_VALID(m);
    EXPECT_EQ(m.objects, (std::vector<std::string>{"crate", "lid", "node_3"}));
    // Materials are listed in the order of first use, after the empty name in slot 0. Material 1
    // is not used by any primitive and does not appear.
    EXPECT_EQ(m.materials, (std::vector<std::string>{"", "material_2", "paint"}));
    // Two triangles per node, in scene order. The numbers index m.materials and not the file's
    // list: the file's material 2 becomes 1 and its material 0 becomes 2.
    EXPECT_EQ(m.triangle_materials, (std::vector<uint32_t>{0, 0, 0, 0, 1, 1, 2, 2}));
    const auto rows = list_gltf_objects(path, {});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, "crate");
    // The listing merges objects as the read does: two nodes with two triangles each give one row
    // of 4.
    EXPECT_EQ(rows[0].triangles, 4u);
    EXPECT_EQ(rows[0].uv_triangles, 4u);
}

TEST(GltfLimits, MemoryLimitBoundsTheParseAndTheMesh) {
    TempDir dir;
    GltfBuilder b;
    std::vector<float> grid;
    // Three vertices per step give 3000 separate triangles: 27000 floats, or 108000 bytes.
    for (int i = 0; i < 3000; ++i) grid.insert(grid.end(), {float(i), 0, 0, float(i), 1, 0, float(i) + 1, 0, 0});
    const json prim = {{"attributes", {{"POSITION", b.vec3(grid)}}}};
    const auto path = write_single(dir, b, prim);
    const uint64_t file_bytes = std::filesystem::file_size(dir.path / "model.bin");

    ObjReadOptions tiny;
    // 1 KB is less than the input files alone, so the read stops before any triangles are counted
    // and the message names none.
    tiny.memory_limit_bytes = 1 << 10;
    try {
        read_gltf(path, tiny);
        FAIL() << "read under 1 KB";
    } catch (const OutOfMemory& e) {
        // Tests only how the message begins, so the estimated size that follows may change without
        // breaking the test.
        EXPECT_EQ(std::string(e.what()).rfind("the mesh file model.gltf needs about ", 0), 0u) << e.what();
        EXPECT_EQ(e.limit_bytes, 1u << 10);
    }
    // Room for the files but not for the mesh: the count check refuses before building.
    ObjReadOptions some;
    // The binary file plus 64 KB for the JSON and its parsing, 173536 bytes in all.
    some.memory_limit_bytes = file_bytes + (64 << 10);
    try {
        read_gltf(path, some);
        FAIL() << "mesh built over the limit";
    } catch (const OutOfMemory& e) {
        EXPECT_EQ(std::string(e.what()).rfind("the mesh file model.gltf gives 3000 triangles and needs about ", 0), 0u)
            << e.what();
    }
    ObjReadOptions enough;
    enough.memory_limit_bytes = 64 << 20;
    EXPECT_EQ(read_gltf(path, enough).triangles.size(), 3000u);
}

TEST(GltfLimits, ProgressHookCanCancelAndSeesTheEnd) {
    TempDir dir;
    GltfBuilder b;
    const auto path = write_single(dir, b, b.quad());
    // The size of model.gltf, without model.bin; the first and the last report both give it as the
    // total.
    const uint64_t size = std::filesystem::file_size(path);
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    ObjReadOptions options;
    options.progress = [&](uint64_t done, uint64_t total) {
        calls.emplace_back(done, total);
        // Returning true lets the read go on; false cancels it.
        return true;
    };
    read_gltf(path, options);
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front(), std::make_pair(uint64_t{0}, size));
    EXPECT_EQ(calls.back(), std::make_pair(size, size));

    int seen = 0;
    // The first call returns true and the second false, so the read has to ask again after its
    // start and stop there.
    options.progress = [&](uint64_t, uint64_t) { return ++seen < 2; };  // refuse at the buffer file
    EXPECT_THROW(read_gltf(path, options), Cancelled);
    seen = 0;
    // Refuses only the report that everything is done, which was the last call recorded above.
    // Even then the read must throw and not hand back the finished mesh.
    options.progress = [&](uint64_t done, uint64_t total) { return !(done == size && total == size); };
    EXPECT_THROW(read_gltf(path, options), Cancelled);
}

}  // namespace
}  // namespace kr
