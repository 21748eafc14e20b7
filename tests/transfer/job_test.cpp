/*
 * Checks transfer jobs from the request to the finished files. Helpers build a small Request, a
 * test passes it with two meshes to run(), and then reads back the output files or shared-memory
 * sections, the JSON report, the phase names given to the hook, or the error text. A few tests
 * call the section parser, the texture store or the hit dump directly. A theme throughout is that
 * outputs are first written to temporary files and replace their targets together, so the failure
 * tests also compare the folder's contents before and after. Tests that need a missing GPU driver
 * set the environment before calling run().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include "core/error.h"
#include "image/client_section.h"
#include "image/krt.h"
#include "image/png.h"
#include "transfer/hit_dump.h"
#include "transfer/job.h"
#include "support/scoped_env.h"
#include "transfer/texture_store.h"
#include "transfer_fixture.h"
#include "support/temp_path.h"

namespace kr::transfer_job {
namespace {

namespace fs = std::filesystem;
using tex::ComponentType;

// A working folder for one test, removed again when the test ends. Its name joins the test name
// and the process id, so tests running in parallel processes do not share files. It must be
// created inside a running test, because current_test_info() is null elsewhere.
struct Folder {
    fs::path dir;
    Folder() {
        dir = fs::temp_directory_path() /
              ("korrin_transfer_job_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" + std::to_string(::getpid()));
        // A crashed run may have left a folder under the same name once process ids repeat. Old
        // files would upset the tests that count directory entries.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Folder() { fs::remove_all(dir); }
    fs::path operator/(const std::string& name) const { return dir / name; }
};

// A Vulkan loader without a driver: the GPU attempt fails at once on any machine.
struct NoVulkanDriver {
    test::ScopedEnv env;
    // Both variables name the loader's driver list: newer loaders read VK_DRIVER_FILES, older ones
    // know just VK_ICD_FILENAMES. The object must exist before run() is called and stay alive
    // during it.
    NoVulkanDriver() {
        env.set("VK_ICD_FILENAMES", "/nonexistent/korrin-no-driver.json");
        env.set("VK_DRIVER_FILES", "/nonexistent/korrin-no-driver.json");
    }
};

// The default map of 4 x 4 texels at one sample each is where the 16 in many expectations comes
// from: 16 rays, 16 valid texels, 16 mask bytes.
Request request_of(const std::string& mode, std::vector<Output> outputs, uint32_t w = 4, uint32_t h = 4) {
    Request r;
    r.mode = mode;
    r.outputs = std::move(outputs);
    r.settings.width = w;
    r.settings.height = h;
    return r;
}

// Builds an output with a single texture that has no object or material bindings. The paths may
// also carry a "shm:<section>:<size>" text, and an empty mask path stands for an output without a
// mask.
Output output_of(const fs::path& texture, const fs::path& out, const fs::path& mask = {}) {
    Output o;
    Texture t;
    t.texture = texture;
    o.textures.push_back(t);
    o.out = out;
    o.out_mask = mask;
    return o;
}

// Turns the outcome into a string, so that a test can compare the whole message. When nothing is
// thrown the result is "(no error)", which matches no expected message and makes the comparison
// fail. Exceptions that do not derive from std::exception pass through.
std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// The top-level keys of a JSON object, in their order.
std::vector<std::string> top_keys(const std::string& json) {
    // ordered_json keeps the keys as they stand in the text; the plain json type would sort them
    // and hide a change of order.
    const nlohmann::ordered_json object = nlohmann::ordered_json::parse(json);
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// The parser has three outcomes: a section, no section (the text is then an ordinary path), or a
// UsageError for a text that starts like a section but is malformed. The size is taken after the
// last colon, so "shm:a:b:12" names the section "a:b". 18446744073709551616 is 2^64, one more than
// uint64_t holds, and must be refused instead of wrapping to 0.
TEST(TransferJob, SectionTexts) {
    const struct {
        const char* text;
        const char* name;  // null: no section
        uint64_t size;
        const char* error;
    } cases[] = {
        {"shm:abc:12", "abc", 12, nullptr},
        {"shm:a:b:12", "a:b", 12, nullptr},
        {"shm", nullptr, 0, nullptr},
        {"image.png", nullptr, 0, nullptr},
        {"shm:abc:0", nullptr, 0, "bad size in shm:abc:0"},
        {"shm:abc:-1", nullptr, 0, "bad size in shm:abc:-1"},
        {"shm:abc:1x", nullptr, 0, "bad size in shm:abc:1x"},
        {"shm:abc:18446744073709551616", nullptr, 0, "bad size in shm:abc:18446744073709551616"},
        {"shm::12", nullptr, 0, "a shared-memory texture is shm:<section>:<size>"},
        {"shm:abc", nullptr, 0, "a shared-memory texture is shm:<section>:<size>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.error) {
            // EXPECT_THROW checks just the type, so the inner handler compares the message and
            // throws again for the outer check to see.
            EXPECT_THROW(
                {
                    try {
                        parse_shm_texture(c.text);
                    } catch (const pipeline::UsageError& e) {
                        EXPECT_STREQ(e.what(), c.error);
                        throw;
                    }
                },
                pipeline::UsageError);
            continue;
        }
        const auto section = parse_shm_texture(c.text);
        // Ends the test when the presence of a section is wrong. Past this point an existing
        // section implies that c.name is not null, so the comparison below may use it.
        ASSERT_EQ(section.has_value(), c.name != nullptr);
        if (section) {
            EXPECT_EQ(section->name, c.name);
            EXPECT_EQ(section->size, c.size);
        }
    }
}

// Section texts come from the command line: a size the object does not have must end in an
// error, never in a fault on a texel read beyond the object.
TEST(TransferJob, SectionTexturesAreCheckedAgainstTheObject) {
    const tex::ImageData texture = test::random_texture(4, 4, 2, ComponentType::u16, 4);
    // A .krt image takes 32 header bytes plus its texels: 4 x 4 texels of two 2-byte channels are
    // 64 bytes, so the section needs 96.
    const uint64_t bytes = 32 + texture.bytes.size();
    korrin_test::ClientSection section("transfer", bytes);
    write_krt_into(section.bytes(), bytes, texture.view());
    const std::string name = section.name();
    TextureStore store;
    // The size claimed in the text exceeds the object, so the load is refused before the .krt
    // header counts.
    EXPECT_EQ(failure([&] { store.load("shm:" + name + ":" + std::to_string(bytes + 4096)); }),
              "the section " + name + " does not hold " + std::to_string(bytes + 4096) + " bytes");
    // Two bytes too few still lie within the object, so the section check passes and the .krt
    // parser has to notice that the header promises more texel data.
    EXPECT_EQ(failure([&] { store.load("shm:" + name + ":" + std::to_string(bytes - 2)); }),
              ".krt: data size does not match the header");
    // The returned index 0 and the single view below show that the two refused loads left no entry
    // in the store.
    EXPECT_EQ(store.load("shm:" + name + ":" + std::to_string(bytes)), 0);
    ASSERT_EQ(store.views().size(), 1u);
    EXPECT_EQ(store.views()[0].type, ComponentType::u16);
    EXPECT_EQ(std::memcmp(store.views()[0].data, texture.bytes.data(), texture.bytes.size()), 0);
}

// The client cuts its texture section down once the transfer has started: the transfer works
// on the copy it took when it started and finishes with the texture as it was, where texel
// reads through a mapped view would have ended korrin with SIGBUS.
TEST(TransferJob, SectionShrunkWhileTheTransferRuns) {
    Folder f;
    const tex::ImageData texture = test::random_texture(64, 64, 4, ComponentType::u8, 11);
    const uint64_t bytes = 32 + texture.bytes.size();
    korrin_test::ClientSection section("transfer-shrunk", bytes);
    write_krt_into(section.bytes(), bytes, texture.view());
    const std::string text = "shm:" + section.name() + ":" + std::to_string(bytes);
    Request r = request_of("uv2uv", {output_of(text, f / "out.png")}, 64, 64);
    // The map has the size of the texture and the quad's layout covers it, so with filter 0 the
    // output must repeat the texture byte for byte. Any texel taken from the section after it
    // shrank would show up in that comparison.
    r.settings.filter = 0;
    Hooks hooks;
    // The hook runs at the start of a phase. When "transfer" is announced the "textures" phase is
    // over, so the store holds its copy before the section loses its contents.
    hooks.phase = [&](std::string_view p) {
        if (p == "transfer") section.shrink(0);
    };
    const Mesh quad = test::unit_quad();
    run(quad, quad, r, hooks, 0.0);
    EXPECT_EQ(png::read_file(f / "out.png").bytes, texture.bytes);
}

// One job with two kinds of output: a PNG with a mask and a .krt image in a section of the client.
// Both sample the same input, so both must hold its bytes.
TEST(TransferJob, UvToUvThroughFilesAndSections) {
    const NoVulkanDriver no_driver;
    Folder f;
    const tex::ImageData texture = test::random_texture(4, 4, 4, ComponentType::u8, 8);
    png::write_file(f / "in.png", texture.view());
    // The client makes the section and sizes it for the header plus the texels; the job writes
    // into it and finds it by the name in the output text.
    korrin_test::ClientSection out_section("transfer-out", 32 + texture.bytes.size());
    const std::string out_text = "shm:" + out_section.name() + ":" + std::to_string(32 + texture.bytes.size());
    Request r = request_of("uv2uv", {output_of(f / "in.png", f / "out.png", f / "mask.png"),
                                     output_of(f / "in.png", out_text)});
    r.settings.filter = 0;
    std::vector<std::string> phases;
    Hooks hooks;
    hooks.phase = [&](std::string_view p) { phases.emplace_back(p); };
    const Mesh quad = test::unit_quad();
    const std::string report = run(quad, quad, r, hooks, 0.5);

    // No "scene" phase appears here, since uv2uv traces no rays and has no ray scene to build.
    EXPECT_EQ(phases, (std::vector<std::string>{"textures", "transfer", "write"}));
    EXPECT_EQ(png::read_file(f / "out.png").bytes, texture.bytes);
    // The mask has one byte for each of the 4 x 4 texels, and 255 marks a texel that received a
    // value.
    EXPECT_EQ(png::read_file(f / "mask.png").bytes, std::vector<uint8_t>(16, 255));
    const tex::ImageView in_section = parse_krt(out_section.bytes(), 32 + texture.bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(in_section.data, in_section.data + texture.bytes.size()), texture.bytes);

    // Pins the key names and their order for a uv2uv report. "tracer" is absent because nothing is
    // traced, while "gpu_unavailable" is present because the GPU attempt failed. A new report
    // field has to be added here at its place.
    EXPECT_EQ(top_keys(report),
              (std::vector<std::string>{"mode", "width", "height", "aa", "dilation", "padding", "backend_request",
                                        "engine", "gpu_unavailable", "outputs", "samples", "covered", "rays", "hits",
                                        "invalid_uv", "window_rejects", "stacked_skipped", "texels_gutter",
                                        "texels_raster", "seconds_load", "seconds_setup", "seconds_transfer",
                                        "seconds_padding", "seconds_write", "seconds_total"}));
    // The request names no backend, so a failed GPU attempt falls back to the CPU and the report
    // keeps the reason. The text after "Vulkan: " comes from the environment and is left out of
    // the comparison.
    EXPECT_NE(report.find("\"engine\":\"cpu\",\"gpu_unavailable\":\"Vulkan: "), std::string::npos) << report;
    // Covers the first output's entry and the start of the second one, which fixes their order.
    // All 16 texels are valid, so the coverage is 16 / 16 = 1 and nothing is left to pad. An
    // output in a section is listed by its section text.
    EXPECT_NE(report.find("\"outputs\":[{\"path\":\"" + (f / "out.png").string() +
                          "\",\"type\":\"u8\",\"channels\":4,\"valid\":16,\"padded\":0,\"coverage\":1},{\"path\":\"" +
                          out_text + "\""),
              std::string::npos);
    EXPECT_NE(report.find("\"texels_gutter\":0,\"texels_raster\":16"), std::string::npos);
}

// Asking for the CPU explicitly means that no GPU is missing, so the report has no
// "gpu_unavailable" key, in contrast to a fallback. A mesh-to-mesh job adds the "scene" phase and
// the "tracer" key.
TEST(TransferJob, MeshToMeshReportNamesTheTracer) {
    Folder f;
    const tex::ImageData texture = test::solid_texture(2, 2, {40});
    write_krt(f / "in.krt", texture.view());
    Request r = request_of("m2m", {output_of(f / "in.krt", f / "out.krt")});
    r.backend = "cpu";
    std::vector<std::string> phases;
    Hooks hooks;
    hooks.phase = [&](std::string_view p) { phases.emplace_back(p); };
    const Mesh quad = test::unit_quad();
    const std::string report = run(quad, quad, r, hooks, 0);
    EXPECT_EQ(phases, (std::vector<std::string>{"textures", "scene", "transfer", "write"}));
    EXPECT_NE(report.find("\"engine\":\"cpu\",\"tracer\":\"embree "), std::string::npos);
    EXPECT_EQ(report.find("gpu_unavailable"), std::string::npos);
    // The 4 x 4 map sends one ray per texel, and source and target are the same quad, so each of
    // the 16 rays hits.
    EXPECT_NE(report.find("\"rays\":16,\"hits\":16"), std::string::npos);
    EXPECT_EQ(read_krt(f / "out.krt").bytes, std::vector<uint8_t>(16, 40));
}

// Two target squares share the UV layout; the later one, which the raster prefers, lies far
// from the source, so its rays would all miss. It is left out and the first one fills the map.
TEST(TransferJob, StackedTrianglesThatSeeNothingAreSkipped) {
    Folder f;
    write_krt(f / "in.krt", test::solid_texture(2, 2, {90}).view());
    Mesh target;
    target.objects = {"seen", "far"};
    test::add_square(target, 0, 0, 1, 1, 0, test::same_uv, 0);
    // Five units away is beyond the default ray distances, which are left untouched in this
    // request.
    test::add_square(target, 0, 0, 1, 1, 5, test::same_uv, 1);
    const Mesh source = test::unit_quad();
    const std::string report = run(target, source, request_of("m2m", {output_of(f / "in.krt", f / "out.krt")}), {}, 0);
    // Each square consists of two triangles, so leaving out the far square counts 2. The comma in
    // the pattern keeps a number such as 20 from matching.
    EXPECT_NE(report.find("\"stacked_skipped\":2,"), std::string::npos) << report;
    EXPECT_NE(report.find("\"hits\":16,"), std::string::npos) << report;
    EXPECT_EQ(read_krt(f / "out.krt").bytes, std::vector<uint8_t>(16, 90));
}

// With backend "gpu" a missing driver is an error instead of a reason to fall back, and the output
// is not written.
TEST(TransferJob, BackendsWithoutAVulkanDriver) {
    const NoVulkanDriver no_driver;
    Folder f;
    write_krt(f / "in.krt", test::solid_texture(2, 2, {1}).view());
    const Mesh quad = test::unit_quad();
    Request gpu = request_of("uv2uv", {output_of(f / "in.krt", f / "out.krt")});
    gpu.backend = "gpu";
    // rfind with position 0 tests for a prefix, and a result of 0 means the message starts with
    // it. The rest of the text depends on the installed loader.
    EXPECT_EQ(failure([&] { run(quad, quad, gpu, {}, 0); }).rfind("Vulkan: ", 0), 0u);
    EXPECT_FALSE(fs::exists(f / "out.krt"));

    // The driver is missing here too, yet the report names the hit dump as the reason, so that
    // rule takes precedence over the outcome of a GPU attempt.
    Request dump = request_of("m2m", {output_of(f / "in.krt", f / "out.krt")});
    dump.dump_hits = f / "hits.bin";
    // The dump is written from the hits the transfer keeps, so a request with dump_hits sets
    // keep_hits as well.
    dump.settings.keep_hits = true;
    const std::string report = run(quad, quad, dump, {}, 0);
    EXPECT_NE(report.find("\"gpu_unavailable\":\"--dump-hits runs on the CPU\""), std::string::npos);
    EXPECT_TRUE(fs::exists(f / "hits.bin"));
}

// Half and float outputs cannot go to a PNG. Finding that in the write phase would come after
// the whole transfer and after the outputs before it were written.
TEST(TransferJob, PngOutputsOfFloatTexturesAreRefusedBeforeTheTransfer) {
    Folder f;
    write_krt(f / "u8.krt", test::solid_texture(2, 2, {1}).view());
    write_krt(f / "f16.krt", test::random_texture(2, 2, 1, ComponentType::f16, 1).view());
    const Mesh quad = test::unit_quad();
    // The float output comes second, so a check made output by output while writing would already
    // have produced first.png. The upper-case extension shows that ".PNG" counts as PNG too.
    const Request r = request_of("uv2uv", {output_of(f / "u8.krt", f / "first.png"),
                                           output_of(f / "f16.krt", f / "second.PNG")});
    std::vector<std::string> phases;
    Hooks hooks;
    hooks.phase = [&](std::string_view p) { phases.emplace_back(p); };
    EXPECT_EQ(failure([&] { run(quad, quad, r, hooks, 0); }),
              (f / "second.PNG").string() + ": PNG stores 8- or 16-bit integer texels only, not f16");
    // The texel type is known once the textures are loaded, so the refusal falls after "textures"
    // and before "transfer".
    EXPECT_EQ(phases, (std::vector<std::string>{"textures"}));
    EXPECT_FALSE(fs::exists(f / "first.png"));
}

// An output that cannot be written fails the job with every old output file left as it was
// (the first output is finished by then, but replaces nothing), and no temporary file.
TEST(TransferJob, AFailingOutputReplacesNoOtherOutput) {
    Folder f;
    write_krt(f / "in.krt", test::solid_texture(2, 2, {7}).view());
    // The temporary stream closes at the end of the statement, so the old text is in the file
    // before the job starts.
    std::ofstream(f / "first.krt", std::ios::binary) << "old first";
    std::ofstream(f / "mask.png", std::ios::binary) << "old mask";
    const Mesh quad = test::unit_quad();
    const fs::path unwritable = f / "in.krt" / "second.krt";  // its folder would be a file
    const Request r = request_of("uv2uv", {output_of(f / "in.krt", f / "first.krt", f / "mask.png"),
                                           output_of(f / "in.krt", unwritable)});
    // Just the start of the message is compared, because the system's own error text follows it.
    EXPECT_EQ(failure([&] { run(quad, quad, r, Hooks{}, 0); })
                  .rfind("cannot create the folder " + (f / "in.krt").string() + " for " + unwritable.string() + ": ",
                         0),
              0u);
    const auto text_of = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(text_of(f / "first.krt"), "old first");
    EXPECT_EQ(text_of(f / "mask.png"), "old mask");
    // Temporary files are made beside their targets, so one left behind would raise this count to
    // four.
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(f.dir)) ++files;
    EXPECT_EQ(files, 3u);  // in.krt, first.krt, mask.png
}

// Bindings are looked up in the source mesh, which the messages call the high mesh. The object
// list mixes the known name "quad" with an unknown one: a single match does not excuse the other
// name.
TEST(TransferJob, BindingNamesTheSourceLacks) {
    Folder f;
    write_krt(f / "in.krt", test::solid_texture(2, 2, {1}).view());
    const Mesh quad = test::unit_quad();
    Output by_object = output_of(f / "in.krt", f / "out.krt");
    by_object.textures[0].bind_object = {"quad", "nope"};
    Output by_material = output_of(f / "in.krt", f / "out.krt");
    by_material.textures[0].bind_material = {"paint"};
    for (const auto& [out, message] :
         {std::pair{by_object, "--bind: the high mesh has no object named nope"},
          std::pair{by_material, "--bind-material: the high mesh has no material named paint"}}) {
        try {
            run(quad, quad, request_of("m2m", {out}), {}, 0);
            // Reached when run() returns normally. An exception of another type is not caught
            // below and fails the test as well.
            ADD_FAILURE() << "accepted";
        } catch (const pipeline::UsageError& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

// A 4 x 2 target at aa 2 over a coincident source: 32 records whose barycentrics follow from
// each sub-sample's centre. The square's triangle 0 is (0,0), (1,0), (1,1): a point (x, y)
// below the diagonal has b1 = x - y, b2 = y; triangle 1 is (0,0), (1,1), (0,1): b1 = x,
// b2 = y - x.
TEST(TransferJob, HitDumpRecordsAreTheSubSamplesBarycentrics) {
    Folder f;
    write_krt(f / "in.krt", test::solid_texture(2, 2, {1}).view());
    const Mesh quad = test::unit_quad();
    Request r = request_of("m2m", {output_of(f / "in.krt", f / "out.krt")}, 4, 2);
    // Antialiasing 2 splits each texel into 2 x 2 sub-samples, so 4 x 2 texels give 8 x 4 = 32
    // rays and records.
    r.settings.aa = 2;
    r.settings.keep_hits = true;
    r.dump_hits = f / "hits.bin";
    run(quad, quad, r, {}, 0);

    std::ifstream in(f / "hits.bin", std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 32 header bytes and 32 records of 12 bytes make 416. The check must end the test on a
    // mismatch, because the loops below index the bytes without looking at the size.
    ASSERT_EQ(bytes.size(), 416u);
    const uint8_t header[32] = {'K', 'R', 'H', 'I', 'T', 'S', '1', 0, 1, 0, 0, 0, 4, 0, 0, 0,
                                2,   0,   0,   0,   2,   0,   0,   0, 12, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 32), std::vector<uint8_t>(header, header + 32));
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            for (int sy = 0; sy < 2; ++sy) {
                for (int sx = 0; sx < 2; ++sx) {
                    // The sub-samples form a grid of 8 columns and 4 rows, and y is turned over
                    // because row 0 is the top of the map. The first one lies at px = 0.5 / 8 =
                    // 0.0625, py = 1 - 0.5 / 4 = 0.875, which is triangle 1 with b1 = 0.0625 and
                    // b2 = 0.8125.
                    const double px = (2 * x + sx + 0.5) / 8, py = 1 - (2 * y + sy + 0.5) / 4;
                    // px is an odd number of sixteenths and py an even one, so no sub-sample lies
                    // on the diagonal and the triangle is never ambiguous.
                    const int32_t tri = py < px ? 0 : 1;
                    const double b1 = tri == 0 ? px - py : px, b2 = tri == 0 ? py : py - px;
                    // Records run texel by texel in row order, with the four sub-samples of a
                    // texel together. The last one, x 3, y 1, sx 1, sy 1, is (4 + 3) * 4 + 3 = 31;
                    // it starts at byte 32 + 12 * 31 = 404 and ends at 416.
                    const size_t i = size_t((y * 4 + x) * 4 + sy * 2 + sx);
                    int32_t prim;
                    float u, v;
                    // A record is a 32-bit triangle index followed by two floats. Copying them out
                    // avoids reading a byte buffer through pointers of other types.
                    std::memcpy(&prim, &bytes[32 + 12 * i], 4);
                    std::memcpy(&u, &bytes[32 + 12 * i + 4], 4);
                    std::memcpy(&v, &bytes[32 + 12 * i + 8], 4);
                    EXPECT_EQ(prim, tri) << i;
                    EXPECT_NEAR(u, b1, 1e-6) << i;
                    EXPECT_NEAR(v, b2, 1e-6) << i;
                }
            }
        }
    }
}

// Calls stage_hit_dump directly, without a job: the records for rays that hit nothing, a missing
// folder, and a write that breaks off.
TEST(TransferJob, HitDumpFailures) {
    Folder f;
    transfer::Settings s = test::settings_of(4, 2, 2);
    transfer::Result empty_target;
    // 4 x 2 texels at antialiasing 2 need 32 entries. A default RayHit is a miss, which the dump
    // stores as triangle -1 (four 0xFF bytes) with both barycentrics 0.
    empty_target.sample_hits.assign(32, RayHit{});
    stage_hit_dump(f / "none.bin", empty_target, s).commit();
    EXPECT_EQ(fs::file_size(f / "none.bin"), 416u);
    std::ifstream in(f / "none.bin", std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 32 + 12 * i, bytes.begin() + 44 + 12 * i),
                  (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
    // The dump does not create its folder, unlike the image outputs of a job, so the system error
    // reaches the message.
    const fs::path missing = f / "no such folder" / "hits.bin";
    EXPECT_EQ(failure([&] { stage_hit_dump(missing, empty_target, s).commit(); }),
              "cannot write the hit dump: " + missing.string() + ": No such file or directory (errno 2)");

    // A write that fails part-way (here the file size limit, as a full disk would) keeps the
    // old dump whole and leaves no temporary file.
    {
        std::ofstream(f / "old.bin", std::ios::binary) << "old dump";
        struct rlimit before;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
        // Writing past the file size limit raises SIGXFSZ, whose default action ends the process.
        // When it is ignored, the write fails with an error code that the dump can report.
        const sighandler_t old_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = before;
        // 100 bytes hold the header and a few records of the 416, so the write breaks off
        // part-way. Just the soft limit is lowered; the hard limit stays, which lets an
        // unprivileged process raise the soft one again.
        small.rlim_cur = 100;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const std::string message = failure([&] { stage_hit_dump(f / "old.bin", empty_target, s).commit(); });
        // The limit goes back before any further check, since it applies to the whole process,
        // including files the test framework writes. The signal handler follows after it, so the
        // default action is not in force while the limit is small. failure() catches the
        // exception, so these lines are reached.
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, old_handler);
        EXPECT_EQ(message, "cannot write the hit dump: " + (f / "old.bin").string() + ": File too large (errno 27)");
        std::ifstream old(f / "old.bin", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), std::istreambuf_iterator<char>()), "old dump");
        size_t files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(f.dir)) ++files;
        EXPECT_EQ(files, 2u);  // none.bin and old.bin
    }
}

// The dump replaces its file together with the outputs, not before them: an output that cannot
// replace its file (a folder stands at its name) leaves the old dump as it was, and no
// temporary file.
TEST(TransferJob, TheHitDumpReplacesItsFileOnlyWithTheOutputs) {
    Folder f;
    write_krt(f / "in.krt", test::solid_texture(2, 2, {1}).view());
    // A file cannot be renamed over a folder, so this makes the commit fail, after the outputs and
    // the dump have been written to temporary files.
    fs::create_directories(f / "out.krt" / "inside");
    std::ofstream(f / "hits.bin", std::ios::binary) << "old dump";
    const Mesh quad = test::unit_quad();
    Request r = request_of("m2m", {output_of(f / "in.krt", f / "out.krt")}, 4, 2);
    r.settings.keep_hits = true;
    r.dump_hits = f / "hits.bin";
    EXPECT_EQ(failure([&] { run(quad, quad, r, {}, 0); }).rfind("cannot rename ", 0), 0u);
    std::ifstream old(f / "hits.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), std::istreambuf_iterator<char>()), "old dump");
    // The iterator does not descend into subfolders, so out.krt counts once and the folder inside
    // it does not.
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(f.dir)) ++files;
    EXPECT_EQ(files, 3u);  // in.krt, the out.krt folder, hits.bin
}

// A signal that arrives while the outputs are written ends the job with kr::Cancelled: no
// output replaces its file and no temporary file stays. With a caller's set the finished files
// wait there, uncommitted, for the caller (the command adds its report and commits them all).
TEST(TransferJob, ACancelWhileWritingReplacesNoOutput) {
    Folder f;
    write_krt(f / "in.krt", test::solid_texture(2, 2, {7}).view());
    std::ofstream(f / "out.krt", std::ios::binary) << "old out";
    std::ofstream(f / "mask.png", std::ios::binary) << "old mask";
    const Mesh quad = test::unit_quad();
    // The job has three files to write: two images and one mask. Two of them have an old version
    // in the folder, and second.krt does not.
    const Request r = request_of("m2m", {output_of(f / "in.krt", f / "out.krt", f / "mask.png"),
                                         output_of(f / "in.krt", f / "second.krt")});
    const auto text_of = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // Directory entries come in no fixed order, so the names are sorted before they are compared.
    const auto names = [&] {
        std::vector<std::string> list;
        for (const auto& entry : fs::directory_iterator(f.dir)) list.push_back(entry.path().filename().string());
        std::sort(list.begin(), list.end());
        return list;
    };
    const std::vector<std::string> before = {"in.krt", "mask.png", "out.krt"};

    std::atomic<bool> cancel{false};
    Hooks hooks;
    hooks.cancel = &cancel;
    // Raising the flag when "write" is announced means that the rays are done, so the write phase
    // itself must look at the flag.
    hooks.phase = [&](std::string_view phase) {
        if (phase == "write") cancel.store(true);
    };
    EXPECT_THROW(run(quad, quad, r, hooks, 0), Cancelled);
    EXPECT_EQ(text_of(f / "out.krt"), "old out");
    EXPECT_EQ(text_of(f / "mask.png"), "old mask");
    EXPECT_EQ(names(), before);

    // The hooks still point to the flag, so it has to be lowered, and the phase hook goes because
    // it would raise it again in the next run.
    cancel.store(false);
    hooks.phase = nullptr;
    {
        StagedFiles staged;
        // Given a set, run() returns with the files finished under temporary names and leaves the
        // commit to the caller: three old entries and three temporaries make six.
        run(quad, quad, r, hooks, 0, &staged);
        EXPECT_EQ(text_of(f / "out.krt"), "old out");
        EXPECT_EQ(names().size(), before.size() + 3);  // three temporary files
    }  // never committed: the temporaries go
    EXPECT_EQ(names(), before);
    StagedFiles staged;
    run(quad, quad, r, hooks, 0, &staged);
    // Now the files take their final names: the two old ones are replaced, second.krt appears, and
    // the list of names below shows no temporary left.
    staged.commit_all();
    EXPECT_EQ(read_krt(f / "out.krt").bytes, test::solid_texture(4, 4, {7}).bytes);
    EXPECT_EQ(names(), (std::vector<std::string>{"in.krt", "mask.png", "out.krt", "second.krt"}));
}

// An output file whose folder is missing gets the folder, as the mesh-maps outputs do.
TEST(TransferJob, AnOutputFolderThatIsMissingIsMade) {
    Folder f;
    write_krt(f / "in.krt", test::solid_texture(2, 2, {3}).view());
    const Mesh quad = test::unit_quad();
    // Two levels are missing here and the mask has a missing folder of its own, so folders are
    // made recursively and for each file, not once per output.
    const fs::path out = f / "new" / "folder" / "out.krt";
    run(quad, quad, request_of("uv2uv", {output_of(f / "in.krt", out, f / "masks" / "mask.png")}), Hooks{}, 0);
    EXPECT_EQ(read_krt(out).bytes, test::solid_texture(4, 4, {3}).bytes);
    EXPECT_TRUE(fs::is_regular_file(f / "masks" / "mask.png"));
}

}  // namespace
}  // namespace kr::transfer_job
