// The transfer job's GPU branch on lavapipe: the report of a GPU run, the cache's scene kept
// between jobs, the fall-back of --backend auto and the failures of --backend gpu.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "gpu/gpu_step.h"
#include "gpu/vulkan_fixture.h"
#include "image/krt.h"
#include "transfer/job.h"
#include "transfer/transfer_fixture.h"
#include "support/temp_path.h"

namespace kr::transfer_job {
namespace {

namespace fs = std::filesystem;

// A folder for one test, emptied on entry and deleted on exit. Its name joins the running test's
// name and the process id, so tests and parallel runs do not collide; it can only be made inside a
// running test, where current_test_info() is not null.
struct Folder {
    fs::path dir;
    Folder() {
        dir = fs::temp_directory_path() /
              ("korrin_gpu_job_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Folder() { fs::remove_all(dir); }
    fs::path operator/(const std::string& name) const { return dir / name; }
};

// An output fed by a single texture; both paths are only recorded here, and the files are read and
// written by run().
Output output_of(const fs::path& texture, const fs::path& out) {
    Output o;
    Texture t;
    t.texture = texture;
    o.textures.push_back(t);
    o.out = out;
    return o;
}

// The tests' common request. The default 8 x 8 size gives 64 texels, the number behind the byte
// and hit counts expected below.
Request request_of(const std::string& mode, const std::string& backend, std::vector<Output> outputs,
                   uint32_t w = 8, uint32_t h = 8) {
    Request r;
    r.mode = mode;
    r.backend = backend;
    r.outputs = std::move(outputs);
    r.settings.width = w;
    r.settings.height = h;
    r.settings.threads = 2;
    return r;
}

// The message of what f throws, or "no failure", so that comparing it with an expected message
// also fails when nothing is thrown.
std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

// The raw JSON text after a key's first occurrence, up to the next comma or closing brace. Strings
// keep their quotes, hence expectations such as "\"cpu\"", and a value holding a comma would be
// cut there. The quotes around the key keep gpu_scene from matching inside seconds_gpu_scene.
std::string value_of(const std::string& report, const std::string& key) {
    const std::string k = "\"" + key + "\":";
    const size_t at = report.find(k);
    if (at == std::string::npos) return "(none)";
    const size_t start = at + k.size();
    return report.substr(start, report.find_first_of(",}", start) - start);
}

// Runs the same job once per backend without a cache, then compares the written files and the
// counts in the two reports. The CPU run is the reference.
TEST(GpuTransferJob, UvToUvOnTheGpuWritesTheCpuBytesAndReportsTheGpu) {
    Folder f;
    write_krt(f / "in.krt", test::random_texture(5, 7, 3, tex::ComponentType::u16, 3).view());
    const Mesh target = test::unit_quad();
    const Mesh source = test::unit_quad([](double x, double y) { return Vec2d{0.9 * x + 0.05, y * y}; });
    const std::string cpu = run(target, source, request_of("uv2uv", "cpu", {output_of(f / "in.krt", f / "cpu.krt")}),
                                {}, 0);
    std::vector<std::string> phases;
    Hooks hooks;
    hooks.phase = [&](std::string_view p) { phases.emplace_back(p); };
    const std::string gpu =
        run(target, source, request_of("uv2uv", "gpu", {output_of(f / "in.krt", f / "gpu.krt")}), hooks, 0);
    EXPECT_EQ(read_krt(f / "cpu.krt").bytes, read_krt(f / "gpu.krt").bytes);
    EXPECT_EQ(phases, (std::vector<std::string>{"textures", "transfer", "write"}));
    EXPECT_NE(gpu.find("\"backend_request\":\"gpu\",\"engine\":\"gpu\",\"gpu\":\""), std::string::npos) << gpu;
    // UV to UV traces no rays, so no scene is built: its time is 0 and the gpu_scene key is
    // absent.
    EXPECT_NE(gpu.find("\"seconds_gpu_scene\":0,\"seconds_gpu_upload\":"), std::string::npos) << gpu;
    // The 8 rows of the output fit in the first band, which is 8 rows high.
    EXPECT_EQ(value_of(gpu, "gpu_bands"), "1");
    EXPECT_EQ(value_of(gpu, "gpu_scene"), "(none)");
    EXPECT_EQ(value_of(gpu, "gpu_unavailable"), "(none)");
    for (const char* key : {"samples", "covered", "rays", "hits", "texels_gutter", "texels_raster"})
        EXPECT_EQ(value_of(cpu, key), value_of(gpu, key)) << key;
}

// The order of the runs matters: each one finds the cache as the run before left it, and changes
// one thing at a time to show what makes the scene be built again.
TEST(GpuTransferJob, TheCacheKeepsTheSceneForTheSameMeshesAndGroups) {
    Folder f;
    write_krt(f / "in.krt", test::solid_texture(2, 2, {40, 50}).view());
    Mesh target;
    target.objects = {"a_low"};
    test::add_square(target, 0, 0, 1, 1, 0, test::same_uv, 0);
    Mesh source;
    source.objects = {"a_high"};
    // The source square reaches one unit past the target on every side and lies just above it, so
    // each of the 64 rays hits.
    test::add_square(source, -1, -1, 2, 2, 0.003f, test::same_uv, 0);
    // Under auto a GPU failure would quietly give a CPU result, so the engine is checked below
    // before anything is said about the scene.
    const Request m2m = request_of("m2m", "auto", {output_of(f / "in.krt", f / "out.krt")});
    GpuCache cache;

    // A uv2uv job leaves a context without ray queries; the m2m job after it makes a new one.
    run(target, target, request_of("uv2uv", "gpu", {output_of(f / "in.krt", f / "uv.krt")}), {}, &cache, 7, 0);
    EXPECT_TRUE(cache.holds_gpu());
    EXPECT_FALSE(cache.state().ray_queries);

    const std::string first = run(target, source, m2m, {}, &cache, 7, 0);
    EXPECT_EQ(value_of(first, "engine"), "\"gpu\"") << first;
    EXPECT_EQ(value_of(first, "gpu_scene"), "\"built\"");
    EXPECT_EQ(value_of(first, "hits"), "64");
    // 8 x 8 texels of 2 channels are 128 bytes: 40 at even places, 50 at odd ones.
    std::vector<uint8_t> expected(128, 40);
    for (size_t i = 1; i < expected.size(); i += 2) expected[i] = 50;
    EXPECT_EQ(read_krt(f / "out.krt").bytes, expected);
    std::vector<std::string> phases;
    Hooks hooks;
    hooks.phase = [&](std::string_view p) { phases.emplace_back(p); };
    // Same meshes, same key 7 and same groups: the kept scene serves again and costs no build
    // time.
    const std::string second = run(target, source, m2m, hooks, &cache, 7, 0);
    EXPECT_EQ(value_of(second, "gpu_scene"), "\"hit\"");
    EXPECT_EQ(value_of(second, "seconds_gpu_scene"), "0");
    EXPECT_EQ(phases, (std::vector<std::string>{"textures", "transfer", "write"}));

    // Matching names changes the groups the scene is built with, so the same meshes under the same
    // key no longer hit.
    Request matched = m2m;
    matched.settings.match_names = true;
    EXPECT_EQ(value_of(run(target, source, matched, {}, &cache, 7, 0), "gpu_scene"), "\"built\"");
    // A new key alone forces a build, though the meshes have not changed.
    EXPECT_EQ(value_of(run(target, source, matched, {}, &cache, 8, 0), "gpu_scene"), "\"built\"");
    // Without a mesh key the scene is not kept.
    EXPECT_EQ(value_of(run(target, source, matched, {}, &cache, 0, 0), "gpu_scene"), "\"built\"");
    // The run with key 0 also dropped the scene kept under key 8.
    EXPECT_EQ(cache.state().scene, nullptr);
    EXPECT_EQ(value_of(run(target, source, matched, {}, 0), "gpu_scene"), "\"built\"");
}

// What the GPU path does not take: the job fails under --backend gpu and falls back under auto.
TEST(GpuTransferJob, NineOutputsFailOnTheGpuAndFallBackUnderAuto) {
    Folder f;
    write_krt(f / "in.krt", test::solid_texture(2, 2, {9}).view());
    const Mesh quad = test::unit_quad();
    std::vector<Output> nine;
    for (int i = 0; i < 9; ++i) nine.push_back(output_of(f / "in.krt", f / ("out" + std::to_string(i) + ".krt")));
    EXPECT_EQ(failure([&] { run(quad, quad, request_of("uv2uv", "gpu", nine), {}, 0); }),
              "transfer: the GPU path takes at most 8 outputs");
    // The refusal comes before any output is written.
    EXPECT_FALSE(fs::exists(f / "out0.krt"));
    const std::string report = run(quad, quad, request_of("uv2uv", "auto", nine), {}, 0);
    EXPECT_EQ(value_of(report, "engine"), "\"cpu\"");
    EXPECT_EQ(value_of(report, "gpu_unavailable"), "\"transfer: the GPU path takes at most 8 outputs\"");
    // The last of the nine is checked, 64 texels of one byte each, to show that the CPU run took
    // them all.
    EXPECT_EQ(read_krt(f / "out8.krt").bytes, std::vector<uint8_t>(64, 9));

    Request tiles = request_of("uv2uv", "gpu", {output_of(f / "in.krt", f / "tiled.krt")});
    // One tile entry is enough to be refused, with a single output and so well within the limit of
    // 8.
    tiles.outputs[0].textures[0].source_tile.push_back(SourceTile{1002, f / "in.krt"});
    EXPECT_EQ(failure([&] { run(quad, quad, tiles, {}, 0); }), "transfer: UDIM source tiles are read on the CPU");
}

// A target without UVs fails the GPU run as it would the CPU run: the job's own error under
// auto as under gpu, without a second try on the CPU, and the cache keeps its context.
TEST(GpuTransferJob, InputFailuresAreNeitherRetriedNorTheGpus) {
    Folder f;
    write_krt(f / "in.krt", test::solid_texture(2, 2, {9}).view());
    Mesh flat = test::unit_quad();
    // Every corner loses its UV index before the list is emptied, so no index points into the
    // empty list.
    for (Triangle& t : flat.triangles)
        for (Corner& c : t.corners) c.uv = -1;
    flat.uvs.clear();
    GpuCache cache;
    for (const char* backend : {"auto", "gpu"}) {
        std::vector<std::string> phases;
        Hooks hooks;
        hooks.phase = [&](std::string_view p) { phases.emplace_back(p); };
        const Request request = request_of("uv2uv", backend, {output_of(f / "in.krt", f / "out.krt")});
        // Tells the job's own error from one of the GPU step, which derives from Error too and
        // would be caught by the same handler. If nothing is thrown the message stays empty and
        // the comparison fails.
        bool gpu_step = false;
        std::string message;
        try {
            run(flat, flat, request, hooks, &cache, 1, 0);
        } catch (const Error& e) {
            gpu_step = dynamic_cast<const GpuStepError*>(&e) != nullptr;
            message = e.what();
        }
        EXPECT_EQ(message, "transfer: target mesh triangle 0 has no UV coordinates") << backend;
        EXPECT_FALSE(gpu_step) << backend;
        // The run stops within the transfer and never reaches "write".
        EXPECT_EQ(phases, (std::vector<std::string>{"textures", "transfer"})) << backend;
        EXPECT_TRUE(cache.holds_gpu()) << backend;
    }
    EXPECT_FALSE(fs::exists(f / "out.krt"));
}

// A fall-back caused by the device, unlike the input failure above: here the cache gives up its
// context.
TEST(GpuTransferJob, TexturesPastTheStorageRangeFallBackToTheCpu) {
    Folder f;
    write_krt(f / "in.krt", test::solid_texture(8, 8, {1, 2, 3, 4}).view());
    const Mesh quad = test::unit_quad();
    GpuCache cache;
    // The context is planted in the cache so that the job runs on one whose limit the test can
    // lower. It has no ray queries, which UV to UV does not need, but has the 64-bit floats and
    // integers.
    vk::ContextOptions options;
    options.ray_queries = 0;
    options.shader_float64 = 1;
    options.shader_int64 = 1;
    cache.state().context = test::vulkan_context(options);
    ASSERT_TRUE(cache.holds_gpu());
    // 8 x 8 texels of 4 bytes make 256, one byte past the range.
    cache.state().context->properties.limits.maxStorageBufferRange = 255;  // the texture is 256 bytes
    const std::string report =
        run(quad, quad, request_of("uv2uv", "auto", {output_of(f / "in.krt", f / "out.krt")}), {}, &cache, 1, 0);
    EXPECT_EQ(value_of(report, "engine"), "\"cpu\"");
    EXPECT_EQ(value_of(report, "gpu_unavailable"),
              "\"transfer: the source textures exceed the GPU's storage buffer range\"");
    EXPECT_FALSE(cache.holds_gpu());
    EXPECT_TRUE(fs::exists(f / "out.krt"));
}

// The progress hook raises the flag after the first band, and the run must notice it before
// finishing. The height of 64 matters: at the default 8 rows a single band would be the whole job,
// with no later band to cancel.
TEST(GpuTransferJob, CancelledBetweenBandsLeavesNoOutput) {
    Folder f;
    write_krt(f / "in.krt", test::solid_texture(2, 2, {9}).view());
    const Mesh quad = test::unit_quad();
    std::atomic<bool> cancel{false};
    Hooks hooks;
    hooks.cancel = &cancel;
    hooks.progress = [&](uint64_t, uint64_t) { cancel = true; };
    EXPECT_THROW(run(quad, quad, request_of("uv2uv", "gpu", {output_of(f / "in.krt", f / "out.krt")}, 8, 64), hooks, 0),
                 Cancelled);
    EXPECT_FALSE(fs::exists(f / "out.krt"));
}

}  // namespace
}  // namespace kr::transfer_job
