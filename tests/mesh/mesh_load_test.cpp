/*
 * Exercises mesh input from recognising a format to hashing the loaded result, using real files
 * written to a scratch folder. Format detection picks the reader, then loading and listing go
 * through the same choice, so several tests run both on one file and expect the same outcome or
 * the same error text. mesh_hash serves as the equality test between meshes, and its byte order is
 * pinned separately by a second, hand-written encoder. The last test ties the parts together:
 * detection, loading, listing and cache keys must all follow an open descriptor rather than the
 * path.
 */
#include "mesh/mesh_load.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/error.h"
#include "mesh/mesh_cache.h"
#include "mesh/krm.h"
#include "mesh/obj_reader.h"
#include "gltf_fixture.h"
#include "obj_test_files.h"
#include "platform/file_open_check.h"
#include "support/mesh_invariants.h"

namespace kr {
namespace {

using MeshLoad = test::ScratchFolder;

TEST_F(MeshLoad, DetectsTheFormat) {
    // The explicit length keeps the zero bytes: a std::string built from a bare literal ends at
    // the first zero. That is why scan.bin below, written without a length, holds just five bytes,
    // "glTF" and 2.
    const std::string krm_magic("KRMESH1\0\x01\0\0\0", 12);
    const std::string fbx_magic("Kaydara FBX Binary  \0\x1a\0", 23);
    struct Case {
        const char* name;
        std::string bytes;  // nothing is written for a "missing" file
        bool exists;
        // The rows pin the precedence. Leading bytes win over the name (mesh.gltf with the krm
        // magic is krm), then the extension decides in any letter case, and everything else falls
        // back to obj. The .krm extension alone proves nothing, so a magic cut to 7 bytes gives
        // obj. The file named just ".fbx" has no extension in std::filesystem terms and gives obj
        // too.
        MeshFormat format;
    } cases[] = {
        {"mesh.obj", krm_magic, true, MeshFormat::krm},
        {"mesh.gltf", krm_magic, true, MeshFormat::krm},
        {"short.krm", std::string("KRMESH1", 7), true, MeshFormat::obj},
        {"scan.GLB", "v 0 0 0\n", true, MeshFormat::gltf},
        {"scan.Gltf", "", true, MeshFormat::gltf},
        {"MODEL.FbX", "", true, MeshFormat::fbx},
        {"scan.bin", "glTF\x02\0\0\0", true, MeshFormat::gltf},
        {"five.dat", "glTFx", true, MeshFormat::gltf},
        {"four.dat", "glT", true, MeshFormat::obj},
        {"model.dat", fbx_magic, true, MeshFormat::fbx},
        {"short.dat", "Kaydara FBX Binar", true, MeshFormat::obj},
        {"text.fbx.txt", "; FBX 7.4.0 project file\nFBXHeaderExtension:  {\n", true, MeshFormat::obj},
        {".fbx", "", true, MeshFormat::obj},
        {"a.fbx", "", false, MeshFormat::fbx},
        {"a.mesh", "", false, MeshFormat::obj},
        {"a.glb.obj", "", false, MeshFormat::obj},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A missing file gets a path without being written, so detection has the name alone to go
        // on and must answer without throwing.
        const std::filesystem::path path = c.exists ? write(c.name, c.bytes) : folder_ / c.name;
        EXPECT_EQ(detect_mesh_format(path), c.format);
    }
    // A folder cannot be read for a signature, and detection still answers with the fallback
    // instead of failing; the refusal comes later, from the load.
    EXPECT_EQ(detect_mesh_format(folder_), MeshFormat::obj);
}

TEST_F(MeshLoad, FormatNames) {
    EXPECT_STREQ(mesh_format_name(MeshFormat::obj), "obj");
    EXPECT_STREQ(mesh_format_name(MeshFormat::krm), "krm");
    EXPECT_STREQ(mesh_format_name(MeshFormat::gltf), "gltf");
    EXPECT_STREQ(mesh_format_name(MeshFormat::fbx), "fbx");
    // A value that matches none of the four cases above must still yield a printable name, so the
    // function falls back to "obj" rather than returning null.
    EXPECT_STREQ(mesh_format_name(static_cast<MeshFormat>(9)), "obj");
}

TEST_F(MeshLoad, LoadsObjAndPassesReaderErrorsThrough) {
    // The face visits corners 1 2 4 3 because vertices 3 and 4 are stored in reading order, not
    // around the square. One quad becomes two triangles, which gives the counts 2 and 1 below.
    const std::filesystem::path path = write("m.data", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nf 1 2 4 3\n");
    ObjReadReport report;
    ObjReadOptions options;
    const Mesh mesh = load_mesh(path, options, &report);
    EXPECT_EQ(mesh.triangles.size(), 2u);
    EXPECT_EQ(report.quads_split, 1u);
    EXPECT_MESH_VALID(mesh);

    // The same file is now refused. The message must carry the path and the line of the face,
    // which is the fifth line after four vertices, so the loader may not reword the reader's
    // error.
    options.quads = 1;
    try {
        load_mesh(path, options, nullptr);
        ADD_FAILURE() << "quad accepted";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  path.string() + ":5: quad face, but quads are set to be rejected; triangulate the mesh before export");
    }
    const std::filesystem::path missing = folder_ / "gone.obj";
    EXPECT_THROW(load_mesh(missing, {}, nullptr), Error);
}

// A file on its way to the OBJ reader that is plainly something else is named as such: by its
// signature whatever its name, else by an extension that names no mesh korrin reads. Other
// names keep reading OBJ text, and files of the mesh formats go to their readers.
TEST_F(MeshLoad, FilesThatAreNoMeshAreNamedAsSuch) {
    const std::string obj = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    struct Case {
        const char* name;
        std::string bytes;
        // Expected wording inside the error message. A null also means that the row must load as
        // exactly one triangle.
        const char* kind;  // null: read as OBJ
    } cases[] = {
        {"texture.png", png, "a PNG image"},
        {"texture.obj", png, "a PNG image"},
        {"texture", png, "a PNG image"},
        {"photo.obj", "\xff\xd8\xff\xe0\0\x10JFIF", "a JPEG image"},
        {"bake.obj", std::string("v/1\x01\x02\0\0\0", 8), "an OpenEXR image"},
        {"scan.obj", std::string("II*\0\x08\0\0\0", 8), "a TIFF image"},
        {"icon.obj", std::string("BM\x36\0\x0c\0\0\0\0\0\x36\0", 12), "a BMP image"},
        {"tile.obj", std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), "a WebP image"},
        {"texels.obj", std::string("KRTEX1\0\0", 8), "a korrin texel file"},
        {"export.obj", std::string("PK\x03\x04\x14\0", 6), "a ZIP archive"},
        {"scene.obj", std::string("BLENDER-v300REND\x10\0\0\0", 20), "a Blender file"},
        // Signatures of printable text name the format only when binary data follows them:
        // OBJ text may begin with a comment or a statement the reader skips.
        {"sky.obj", std::string("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 8 +X 8\n\x02\x02\0\x08", 48),
         "a Radiance HDR image"},
        {"flat.obj", "#?RGBE\n\n-Y 1 +X 1\n\x80\x80\x80\x81", "a Radiance HDR image"},  // not UTF-8
        {"anim.obj", std::string("GIF89a\x01\0\x01\0\x80\0\0", 13), "a GIF image"},
        {"comment.obj", "#?RADIANCE\n" + obj, nullptr},
        {"statement.obj", "GIF89a\n" + obj, nullptr},
        {"named.obj", "%PDF-1.7\no caf\xc3\xa9\n" + obj, nullptr},  // UTF-8 is text
        {"low.mtl", obj, "a .mtl file"},
        {"LOW.PNG", obj, "a .png file"},
        {"low.stl", obj, "a .stl file"},
        {"low.obj", obj, nullptr},
        {"low.data", obj, nullptr},
        {"low", obj, nullptr},
        {"RIFF.obj", "RIFF v 0 0 0\n" + obj, nullptr},  // RIFF without WEBP
        {"BM.obj", "BMx v 0 0 0\n" + obj, nullptr},     // "BM" without a BMP header
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path path = write(c.name, c.bytes);
        // Pass 0 loads and pass 1 lists, so a check added to just one of the two entry points
        // fails here.
        for (int listing = 0; listing < 2; ++listing) {
            try {
                const size_t triangles =
                    listing ? list_mesh_objects(path, {}).at(0).triangles : load_mesh(path, {}, nullptr).triangles.size();
                // Reached only when nothing was thrown, so a row that expects a refusal fails at
                // this point.
                EXPECT_EQ(c.kind, nullptr) << "read as OBJ";
                EXPECT_EQ(triangles, 1u);
            } catch (const Error& e) {
                // This has to be an ASSERT: the next statement appends c.kind to a string, which
                // is undefined for a null pointer, so an unexpected error on an OBJ row must leave
                // the test first.
                ASSERT_NE(c.kind, nullptr) << e.what();
                EXPECT_EQ(std::string(e.what()), path.string() + ": not a mesh korrin reads (" + c.kind +
                                                     "); korrin reads OBJ, glTF, GLB, FBX and .krm meshes");
            }
        }
    }
    // A name that says image, for a file that is missing, leaves the reader to say so.
    try {
        // The .png extension would earn the "not a mesh" message if the file existed. Opening has
        // to be tried first, so that a mistyped path is reported as missing and not as an image.
        load_mesh(folder_ / "gone.png", {}, nullptr);
        ADD_FAILURE() << "read a missing file";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot open mesh file: " + (folder_ / "gone.png").string() + ": No such file or directory (errno 2)");
    }
}

// Opening a pipe for reading waits for a writer that never comes: such inputs are refused
// before anything opens them (the alarm ends the test process should one be opened).
TEST_F(MeshLoad, InputsThatAreNotRegularFilesAreRefusedUnopened) {
    // The .obj ending rules out a refusal based on the extension, leaving the file type as the
    // only reason.
    const std::filesystem::path fifo = folder_ / "pipe.obj";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ::alarm(20);
    // The folder goes through the same check as the pipe and must produce the same wording, from
    // loading as well as from listing.
    for (const std::filesystem::path& input : {fifo, folder_}) {
        const std::string expected = "cannot open mesh file: " + input.string() + " (not a regular file)";
        try {
            load_mesh(input, {}, nullptr);
            ADD_FAILURE() << "read " << input;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
        try {
            list_mesh_objects(input, {});
            ADD_FAILURE() << "listed " << input;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
    }
    ::alarm(0);
}

TEST_F(MeshLoad, HandsGltfAndFbxToTheirReaders) {
    // OBJ text under their names: each reader refuses it in its own words.
    const std::string obj = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    // The second field is a fragment that the message must contain. Searching for a fragment
    // leaves the rest of each reader's wording free to change.
    struct Case {
        const char* name;
        const char* names;
    } cases[] = {{"m.gltf", "the glTF file m.gltf"}, {"m.glb", "the glTF file m.glb"}, {"m.fbx", "the FBX file m.fbx"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path path = write(c.name, obj);
        for (int listing = 0; listing < 2; ++listing) {
            try {
                if (listing) list_mesh_objects(path, {});
                else load_mesh(path, {}, nullptr);
                // The content is valid OBJ, so falling back to the OBJ reader would succeed
                // silently; any return without an exception is therefore a failure.
                ADD_FAILURE() << "read as another format";
            } catch (const Error& e) {
                EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
            }
        }
    }
}

TEST_F(MeshLoad, KrmByMagicWithZeroedReport) {
    const std::filesystem::path source = write("s.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\no A\nf 1 2 4 3\n");
    const Mesh mesh = read_obj(source, {}, nullptr);
    const std::filesystem::path krm = folder_ / "cached.obj";  // the magic wins over the name
    // Written from the mesh already triangulated by read_obj, so the .krm holds two triangles and
    // no trace of the quad.
    write_krm(krm, mesh, kKrmDoubleUvs | kKrmUnitNormals);
    ObjReadOptions options;
    options.quads = 1;  // does not apply to .krm
    // Filled with sevens so that zeros can only come from load_mesh. A report left untouched would
    // sum to 28 below.
    ObjReadReport report{7, 7, 7, 7};
    const Mesh loaded = load_mesh(krm, options, &report);
    EXPECT_EQ(mesh_hash(loaded), mesh_hash(mesh));
    EXPECT_EQ(report.lines + report.quads_split + report.polygons + report.polygons_inexact, 0u);
    const std::vector<MeshObjectInfo> rows = list_mesh_objects(krm, {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "A");
    EXPECT_EQ(rows[0].triangles, 2u);
}

TEST_F(MeshLoad, ListsOneRowPerGroup) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> names;
        // In the first case A's only face lacks a uv on its middle corner and counts 0, B has one
        // full face out of two, and C has no faces yet keeps its row. In the second case the rows
        // follow the o lines: A joins groups X and Y into 2 triangles, and the X under B is not
        // merged with the X under A.
        std::vector<uint64_t> triangles, uv_triangles;
    } cases[] = {
        {"objects", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 1\no A\nf 1/1 2 3/2\no B\nf 1/1 2/1 3/2 \nf 1 2 3\no C\n",
         {"A", "B", "C"}, {1, 2, 0}, {0, 1, 0}},
        {"blocks, not objects", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\no A\ng X\nf 1/1 2/1 3/1\ng Y\nf 1 2 3\no B\ng X\nf 1 2 3\n",
         {"A", "B"}, {2, 1}, {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<MeshObjectInfo> rows = list_mesh_objects(write("l.obj", c.text), {});
        // Stops before the loop, which indexes the expected vectors by row number and would run
        // past their end if there were extra rows.
        ASSERT_EQ(rows.size(), c.names.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].name, c.names[i]);
            EXPECT_EQ(rows[i].triangles, c.triangles[i]);
            EXPECT_EQ(rows[i].uv_triangles, c.uv_triangles[i]);
        }
    }
}

TEST(MeshGroups, GroupNamesAndUvTriangles) {
    Mesh mesh;
    mesh.objects = {"a", "b"};
    mesh.triangles.resize(3);
    // Triangle 0 has a uv at two corners and -1 at the middle one, so it does not count. Triangle
    // 1 has all three, and triangle 2 keeps its default corners, which must not count either.
    // mesh.uvs stays empty: the count looks at corner indices, not at the table.
    mesh.triangles[0].corners[0].uv = 0;
    mesh.triangles[0].corners[1].uv = -1;
    mesh.triangles[0].corners[2].uv = 2;
    for (Corner& c : mesh.triangles[1].corners) c.uv = 1;
    // Comparing addresses shows that the result is a reference into the mesh, not a copy, so it is
    // valid only as long as the mesh is. Blocks take over from objects as soon as there is one.
    EXPECT_EQ(&group_names(mesh), &mesh.objects);
    EXPECT_EQ(count_uv_triangles(mesh), 1u);
    mesh.blocks = {"x"};
    EXPECT_EQ(&group_names(mesh), &mesh.blocks);
}

// The hash's byte sequence written out field by field, independently of the record layouts.
struct Bytes {
    std::string s;
    // Lowest byte first by shifting, so the sequence does not depend on the host's byte order: 7
    // becomes 07 00 00 00.
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    // Hashes the bit pattern, not the numeric value: 1.0f is 0x3F800000 and gives 00 00 80 3F. It
    // follows that 0.0f and -0.0f hash differently although they compare equal.
    void f32(float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        u32(v);
    }
    // The low half goes first, which makes the whole eight-byte value little-endian.
    void f64(double d) {
        uint64_t v;
        std::memcpy(&v, &d, 8);
        u32(static_cast<uint32_t>(v));
        u32(static_cast<uint32_t>(v >> 32));
    }
    // The length prefix keeps neighbouring names apart: without it "ab", "c" and "a", "bc" would
    // give the same bytes.
    void name(const std::string& n) {
        u32(static_cast<uint32_t>(n.size()));
        s += n;
    }
    // 64-bit FNV-1a: xor first, then multiply, wrapping modulo 2^64. The loop variable is unsigned
    // so that bytes from 0x80 up are not sign-extended into the upper bits.
    uint64_t fnv() const {
        uint64_t h = 14695981039346656037ull;
        for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
        return h;
    }
};

Mesh sample_mesh() {
    Mesh m;
    m.positions = {{1, 2, 3}, {-4, 5.5f, 6}, {0, 0, 1}};
    m.uvs = {{0.25, 0.75}};
    m.normals = {{0, 0, 1}};
    Triangle t;
    // Across the corners, -1 appears in both the uv and the normal slot, so the hash tests cover
    // absent indices of each kind.
    t.corners[0] = {0, 0, -1};
    t.corners[1] = {1, -1, 0};
    t.corners[2] = {2, 0, 0};
    t.object = 1;
    m.triangles = {t, t};
    m.objects = {"first", "second"};
    return m;
}

TEST(MeshHash, HashesTheSpecifiedByteSequence) {
    Mesh m = sample_mesh();
    Bytes b;
    // Arrays follow one another with no element counts between them. The order of these loops is
    // part of what is being pinned, so swapping two of them changes the expected hash.
    for (const Vec3f& p : m.positions) b.f32(p.x), b.f32(p.y), b.f32(p.z);
    for (const Vec2d& uv : m.uvs) b.f64(uv.u), b.f64(uv.v);
    for (const Vec3f& n : m.normals) b.f32(n.x), b.f32(n.y), b.f32(n.z);
    for (const Triangle& t : m.triangles) {
        for (const Corner& c : t.corners) {
            b.u32(c.position);
            // An absent index of -1 converts to 0xFFFFFFFF and is hashed as four FF bytes.
            b.u32(static_cast<uint32_t>(c.uv));
            b.u32(static_cast<uint32_t>(c.normal));
        }
        b.u32(t.object);
    }
    for (const std::string& n : m.objects) b.name(n);
    EXPECT_EQ(mesh_hash(m), b.fnv());

    // The optional arrays are appended to the bytes already collected instead of starting again.
    // This shows that they come after the object names and that an empty one adds nothing, so a
    // mesh without them keeps its hash.
    m.materials = {"paint"};
    m.triangle_materials = {0, 0};
    m.blocks = {"blk"};
    m.object_blocks = {0, 0};
    m.polygroups = {7, 8};
    // Two triangles with three corners each need six colours.
    m.corner_colors = std::vector<Vec3f>(6, Vec3f{0.5f, 0.25f, 1});
    b.name("paint");
    b.u32(0), b.u32(0);
    b.name("blk");
    b.u32(0), b.u32(0);
    b.u32(7), b.u32(8);
    for (int i = 0; i < 6; ++i) b.f32(0.5f), b.f32(0.25f), b.f32(1);
    EXPECT_EQ(mesh_hash(m), b.fnv());

    // With no bytes to mix in, the hash is simply its starting value.
    EXPECT_EQ(mesh_hash(Mesh{}), 14695981039346656037ull);
}

TEST(MeshHash, MatchNamesDoNotCountButMaterialsDo) {
    const Mesh a = sample_mesh();
    Mesh b = a;
    b.match_names = {"x", "y"};
    EXPECT_EQ(mesh_hash(a), mesh_hash(b));
    // One material name is enough to change the hash, even with no triangle assigned to it.
    b.materials = {"m"};
    EXPECT_NE(mesh_hash(a), mesh_hash(b));
    Mesh c = a;
    c.objects[1] = "Second";
    EXPECT_NE(mesh_hash(a), mesh_hash(c));
}

// A caller that has checked a file hands its descriptor to the read. What is read is the file
// checked, even after another file has been renamed into its path, while the path still finds
// the side files: the checked .gltf's buffer file beside it, not the newcomer's.
TEST_F(MeshLoad, ReadsTheCheckedFileOfTheDescriptorNotWhatThePathNamesNow) {
    const std::string triangle = "o first\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    const std::string quad = "o second\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n";
    // Produces the .krm bytes by writing a real file and reading it back in binary mode, so they
    // can be written again under other names.
    const std::string krm_triangle = [&] {
        write_krm(folder_ / "t.krm", read_obj(write("t.obj", triangle), {}, nullptr), 0);
        std::ifstream in(folder_ / "t.krm", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    test::GltfBuilder first_gltf, second_gltf;
    first_gltf.scene({first_gltf.node({{"mesh", first_gltf.mesh(first_gltf.quad(), "first")}})});
    second_gltf.mesh(second_gltf.quad(), "second");
    second_gltf.mesh(second_gltf.quad(), "third");
    second_gltf.scene({second_gltf.node({{"mesh", 0}}), second_gltf.node({{"mesh", 1}})});
    write("first.bin", first_gltf.bin);
    write("second.bin", second_gltf.bin);
    // The .gltf refers to its buffer by relative name, so the reference copy needs its own
    // first.bin beside it.
    write("reference/first.bin", first_gltf.bin);

    struct Case {
        const char* name;
        std::string checked, replacement;
    } cases[] = {
        {"mesh.obj", triangle, quad},
        {"mesh.krm", krm_triangle, quad},
        {"mesh.dat", krm_triangle, quad},  // format from the checked bytes, not the newcomer's
        {"mesh.glb", first_gltf.glb(), second_gltf.glb()},
        {"mesh.gltf", first_gltf.json_text("first.bin"), second_gltf.json_text("second.bin")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path path = write(c.name, c.checked);
        // The reference is loaded from a copy in another folder under the same file name, so the
        // extension steers it to the same reader and the later rename cannot touch it.
        const Mesh expected = load_mesh(write(std::string("reference/") + c.name, c.checked), {});
        platform::CheckedFile checked;
        // Must be opened before the rename: the descriptor then stays bound to this file even when
        // its name is taken over.
        ASSERT_EQ(platform::open_checked_for_reading(path, checked), 0);
        const MeshFormat format = detect_mesh_format(path);
        // The replacement is written under another name and moved into place. Writing to the path
        // directly could alter the very file that the descriptor holds open.
        std::filesystem::rename(write(std::string("new-") + c.name, c.replacement), path);
        // Proves that the swap took effect and that the two meshes differ; otherwise the checks
        // below could pass with the descriptor ignored.
        ASSERT_NE(mesh_hash(load_mesh(path, {})), mesh_hash(expected));

        ObjReadOptions options;
        // One descriptor serves detection, loading, listing and the cache key in turn, so none of
        // them may close it or depend on the file offset left by the one before. It is released
        // here, at the end of the loop.
        options.source_fd = checked.fd;
        EXPECT_EQ(detect_mesh_format(path, checked.fd), format);
        const Mesh mesh = load_mesh(path, options);
        EXPECT_EQ(mesh_hash(mesh), mesh_hash(expected));
        std::vector<std::string> names;
        for (const MeshObjectInfo& row : list_mesh_objects(path, options)) names.push_back(row.name);
        EXPECT_EQ(names, group_names(expected));

        // The cache keys the file that will be read: the checked one, under the path named.
        const MeshCache cache(folder_ / "cache", 1 << 20);
        const std::optional<std::string> key = cache.key_for(path, options);
        const std::optional<std::string> now = cache.key_for(path, {});
        // Only OBJ input receives a key; for .krm and glTF key_for returns nothing.
        if (format == MeshFormat::obj) {
            ASSERT_TRUE(key && now);
            EXPECT_NE(*key, *now);
            // The checked text is 40 bytes and the replacement 51, so the size shows which file
            // was keyed. The newlines on both sides stop 40 from matching inside a longer number.
            EXPECT_NE(key->find("\nsize " + std::to_string(c.checked.size()) + "\n"), std::string::npos);
            EXPECT_NE(key->find("source " + path.string() + "\n"), std::string::npos);
        } else {
            EXPECT_FALSE(key);
        }
        platform::close_checked(checked);
    }
}

}  // namespace
}  // namespace kr
