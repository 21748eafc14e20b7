// The GPU transfer runs against the CPU runs on lavapipe: UV to UV bit for bit over the sampler's
// settings and every texel type, mesh to mesh on scenes whose hits Embree and the ray query
// agree on, the output limit, the band heights and the binding checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "bake/embree_tracer.h"
#include "bake/name_groups.h"
#include "core/error.h"
#include "core/memory_budget.h"
#include "gpu/vk_memory_type.h"
#include "gpu/vulkan_fixture.h"
#include "gpu/vulkan_scene.h"
#include "transfer/cpu_transfer.h"
#include "transfer/gpu_layout.h"
#include "transfer/gpu_run.h"
#include "transfer/gpu_transfer.h"
#include "transfer/preparation.h"
#include "transfer/transfer_fixture.h"

namespace kr::transfer {
namespace {

using tex::ComponentType;

std::unique_ptr<vk::Context> context_for(bool ray_queries) {
    vk::ContextOptions options;
    options.ray_queries = ray_queries ? 1 : 0;
    options.shader_float64 = 1;
    options.shader_int64 = 1;
    return test::vulkan_context(options);
}

std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

// Everything a run gives that a caller can see, compared field by field.
void expect_same(const Result& cpu, const Result& gpu, const std::string& what) {
    ASSERT_EQ(cpu.outputs.size(), gpu.outputs.size()) << what;
    for (size_t o = 0; o < cpu.outputs.size(); ++o) {
        const OutputResult &a = cpu.outputs[o], &b = gpu.outputs[o];
        EXPECT_EQ(a.image.bytes, b.image.bytes) << what << " output " << o;
        EXPECT_EQ(a.valid, b.valid) << what << " output " << o;
        EXPECT_EQ(a.mask.bytes, b.mask.bytes) << what << " output " << o;
        EXPECT_EQ(a.valid_count, b.valid_count) << what << " output " << o;
        EXPECT_EQ(a.padded_count, b.padded_count) << what << " output " << o;
    }
    EXPECT_EQ(cpu.samples, gpu.samples) << what;
    EXPECT_EQ(cpu.covered, gpu.covered) << what;
    EXPECT_EQ(cpu.rays, gpu.rays) << what;
    EXPECT_EQ(cpu.hits, gpu.hits) << what;
    EXPECT_EQ(cpu.invalid_uv, gpu.invalid_uv) << what;
    EXPECT_EQ(cpu.window_rejects, gpu.window_rejects) << what;
    EXPECT_EQ(cpu.texels_gutter, gpu.texels_gutter) << what;
}

// A target of three squares with gaps between them (gutter texels), the source layout
// stretched past [0, 1] and sheared so that repeat, clamp and window read differently, and a
// last square whose source UVs are missing.
struct UvScene {
    Mesh target, source;
};

UvScene uv_scene() {
    UvScene s;
    s.target.objects = {"a"};
    s.source.objects = {"a"};
    const auto warped = [](double x, double y) { return Vec2d{1.37 * x - 0.21 + 0.31 * y, 1.13 * y - 0.07 - 0.2 * x}; };
    test::add_square(s.target, 0.02, 0.03, 0.48, 0.61, 0, test::same_uv, 0);
    test::add_square(s.source, 0.02, 0.03, 0.48, 0.61, 0, warped, 0);
    test::add_square(s.target, 0.55, 0.1, 0.97, 0.93, 0, test::same_uv, 0);
    test::add_square(s.source, 0.55, 0.1, 0.97, 0.93, 0, warped, 0);
    test::add_square(s.target, 0.1, 0.7, 0.45, 0.95, 0, test::same_uv, 0);
    test::add_square(s.source, 0.1, 0.7, 0.45, 0.95, 0, warped, 0);
    for (size_t t = s.source.triangles.size() - 2; t < s.source.triangles.size(); ++t)
        s.source.triangles[t].corners[1].uv = -1;
    return s;
}

TEST(GpuTransfer, UvToUvEqualsTheCpuForEverySamplerSettingAndTexelType) {
    const auto context = context_for(false);
    ASSERT_TRUE(context);
    const UvScene scene = uv_scene();
    const TriangleUvSet uvs = triangle_uv_set_from(scene.target, scene.source);
    // One output per texel type, each with its own shape, so one run covers all four.
    std::vector<tex::ImageData> images = {test::random_texture(7, 5, 3, ComponentType::u8, 1),
                                          test::random_texture(6, 9, 2, ComponentType::u16, 2),
                                          test::random_texture(5, 4, 4, ComponentType::f16, 3),
                                          test::random_texture(9, 7, 1, ComponentType::f32, 4)};
    // NaNs of both signs, quiet and signalling, with their own payloads: copied, each keeps its
    // bits; where two that differ meet, the sum is the quiet NaN on both sides, whatever order
    // the host's compiler adds them in.
    for (size_t i = 0; i < images[3].bytes.size() / 4; i += 5) {
        const uint32_t bits = ((i % 2) << 31) | 0x7F800000u | (1 + uint32_t(i * 7919) % 0x7FFFFF);
        std::memcpy(&images[3].bytes[i * 4], &bits, 4);
    }
    std::vector<tex::ImageView> views;
    for (const auto& image : images) views.push_back(image.view());
    std::vector<OutputSpec> outputs;
    for (int32_t i = 0; i < 4; ++i) outputs.push_back(test::whole_output(i, i % 2 == 0));

    for (uint32_t aa : {1u, 4u}) {
        for (uint32_t filter : {0u, 1u}) {
            for (uint32_t address : {0u, 1u, 2u}) {
                for (uint32_t weights : {0u, 1u}) {
                    if (filter == 0 && weights == 1) continue;  // nearest reads no weights
                    Settings s = test::settings_of(23, 19, aa);
                    s.filter = filter;
                    s.address = address;
                    s.weights = weights;
                    s.dilation = 2;
                    s.threads = 2;
                    const std::string what = "aa " + std::to_string(aa) + " filter " + std::to_string(filter) +
                                             " address " + std::to_string(address) + " weights " +
                                             std::to_string(weights);
                    const Result cpu = run_uv_to_uv(scene.target, uvs, views, outputs, s);
                    VulkanTransferTimes times;
                    const Result gpu = run_uv_to_uv_vulkan(*context, scene.target, uvs, views, outputs, s, &times);
                    expect_same(cpu, gpu, what);
                    EXPECT_GT(cpu.invalid_uv, 0u) << what;
                    EXPECT_GT(cpu.texels_gutter, 0u) << what;
                    if (address == 2) {
                        EXPECT_GT(cpu.window_rejects, 0u) << what;
                    }
                    EXPECT_GE(times.bands, 1u);
                }
            }
        }
    }
    // Snapping off takes the raster's other inside test.
    Settings s = test::settings_of(17, 13, 2);
    s.snap = -1;
    s.threads = 2;
    expect_same(run_uv_to_uv(scene.target, uvs, views, outputs, s),
                run_uv_to_uv_vulkan(*context, scene.target, uvs, views, outputs, s, nullptr), "snap off");
}

// Mesh to mesh where every hit is far from any edge or tie, so Embree and the ray query agree.
struct M2mCase {
    const char* what;
    Mesh target, source;
    std::vector<OutputSpec> outputs;
    Settings settings;
    uint64_t hits;  // expected, to show the case is what it claims
};

std::vector<M2mCase> m2m_cases() {
    std::vector<M2mCase> cases;
    const auto base = [] {
        Settings s = test::settings_of(12, 12, 2);
        s.threads = 2;
        // Nearest reads at UVs well away from texel edges: the ray query's barycentrics may
        // differ from Embree's in their last bits without changing a texel.
        s.filter = 0;
        s.dilation = 1;
        return s;
    };
    const auto shifted = [](double x, double y) { return Vec2d{0.8 * x + 0.1037, 0.7 * y + 0.2113}; };
    {
        M2mCase c{"identity at a small offset", test::unit_quad(), test::unit_quad(shifted, 0.004f), {}, base(), 576};
        c.outputs = {test::whole_output(0, true), test::whole_output(1)};
        cases.push_back(std::move(c));
    }
    {
        // Past the front distance (0.01 of the largest box side): every ray misses.
        M2mCase c{"outside the distance window", test::unit_quad(), test::unit_quad(shifted, 0.05f), {}, base(), 0};
        c.outputs = {test::whole_output(0)};
        cases.push_back(std::move(c));
    }
    {
        M2mCase c{"back faces ignored", test::unit_quad(), test::unit_quad(shifted, -0.004f, true), {}, base(), 0};
        c.outputs = {test::whole_output(0)};
        cases.push_back(std::move(c));
        M2mCase d{"back faces taken", test::unit_quad(), test::unit_quad(shifted, -0.004f, true), {}, base(), 576};
        d.settings.ignore_backface = false;
        d.outputs = {test::whole_output(0)};
        cases.push_back(std::move(d));
    }
    {
        // Two source objects, each bound to its own texture: the left half reads texture 0,
        // the right half texture 1.
        M2mCase c{"two bound objects", test::unit_quad(), Mesh{}, {}, base(), 576};
        c.source.objects = {"left", "right"};
        test::add_square(c.source, -0.5, -0.5, 0.5, 1.5, 0.003f, shifted, 0);
        test::add_square(c.source, 0.5, -0.5, 1.5, 1.5, 0.003f, shifted, 1);
        OutputSpec out;
        Binding left, right;
        left.texture = 0;
        left.objects = {0};
        right.texture = 1;
        right.objects = {1};
        out.bindings = {left, right};
        c.outputs = {out};
        cases.push_back(std::move(c));
    }
    {
        // Name matching: the target's "a_low" sees only "a_high", which lies behind "b_high"
        // as its rays come.
        M2mCase c{"name matching", Mesh{}, Mesh{}, {}, base(), 576};
        c.target.objects = {"a_low"};
        test::add_square(c.target, 0, 0, 1, 1, 0, test::same_uv, 0);
        c.source.objects = {"b_high", "a_high"};
        test::add_square(c.source, -1, -1, 2, 2, 0.004f, shifted, 0);
        test::add_square(c.source, -1, -1, 2, 2, 0.002f, test::same_uv, 1);
        c.settings.match_names = true;
        c.outputs = {test::whole_output(0)};
        cases.push_back(std::move(c));
    }
    return cases;
}

TEST(GpuTransfer, MeshToMeshEqualsEmbreeWhereTheHitsAgree) {
    const auto context = context_for(true);
    ASSERT_TRUE(context);
    const tex::ImageData t0 = test::random_texture(8, 8, 4, ComponentType::u8, 11);
    const tex::ImageData t1 = test::random_texture(5, 6, 4, ComponentType::u8, 12);
    const std::vector<tex::ImageView> views = {t0.view(), t1.view()};
    for (const M2mCase& c : m2m_cases()) {
        std::vector<int32_t> groups;
        if (c.settings.match_names)
            groups = match_name_groups(c.target, c.source, "_low", "_high", false).high_triangle_groups;
        const TriangleUvSet uvs = triangle_uv_set_of(c.source);
        const auto tracer = make_embree_tracer_for_transfer(c.source, groups);
        const Result cpu = run_mesh_to_mesh(c.target, c.source, *tracer, uvs, views, c.outputs, c.settings);
        const auto scene = VulkanScene::build(*context, c.source, groups, false);
        const Result gpu =
            run_mesh_to_mesh_vulkan(*context, c.target, c.source, *scene, uvs, views, c.outputs, c.settings, nullptr);
        expect_same(cpu, gpu, c.what);
        EXPECT_EQ(gpu.hits, c.hits) << c.what;
        EXPECT_EQ(gpu.rays, 576u) << c.what;
    }
}

TEST(GpuTransfer, EightOutputsAreTakenNineAndSourceTilesAreNot) {
    const auto context = context_for(false);
    ASSERT_TRUE(context);
    const Mesh quad = test::unit_quad();
    const TriangleUvSet uvs = triangle_uv_set_from(quad, quad);
    const tex::ImageData texture = test::solid_texture(2, 2, {7, 9});
    const std::vector<tex::ImageView> views = {texture.view(), texture.view()};
    const Settings s = test::settings_of(4, 4);
    std::vector<OutputSpec> outputs(8, test::whole_output(0));
    const Result eight = run_uv_to_uv_vulkan(*context, quad, uvs, views, outputs, s, nullptr);
    ASSERT_EQ(eight.outputs.size(), 8u);
    EXPECT_EQ(eight.outputs[7].valid_count, 16u);
    EXPECT_EQ(eight.outputs[7].image.bytes[0], 7);
    EXPECT_EQ(eight.outputs[7].image.bytes[31], 9);

    outputs.push_back(test::whole_output(0));
    EXPECT_EQ(failure([&] { run_uv_to_uv_vulkan(*context, quad, uvs, views, outputs, s, nullptr); }),
              "transfer: the GPU path takes at most 8 outputs");
    std::vector<OutputSpec> tiled = {test::whole_output(0)};
    tiled[0].bindings[0].source_tiles = {{1002, 1}};  // never read: the UVs stay in tile 1001
    EXPECT_EQ(failure([&] { run_uv_to_uv_vulkan(*context, quad, uvs, views, tiled, s, nullptr); }),
              "transfer: UDIM source tiles are read on the CPU");
}

// Rows reported after each band: the band heights.
std::vector<uint64_t> band_heights(vk::Context& context, uint32_t height) {
    const Mesh quad = test::unit_quad();
    const TriangleUvSet uvs = triangle_uv_set_from(quad, quad);
    const tex::ImageData texture = test::solid_texture(2, 2, {5});
    const std::vector<tex::ImageView> views = {texture.view()};
    Settings s = test::settings_of(16, height);
    std::vector<uint64_t> heights;
    uint64_t before = 0;
    s.progress = [&](uint64_t done, uint64_t total) {
        EXPECT_EQ(total, height);
        heights.push_back(done - before);
        before = done;
    };
    const std::vector<OutputSpec> outputs = {test::whole_output(0)};
    VulkanTransferTimes times;
    const Result r = run_uv_to_uv_vulkan(context, quad, uvs, views, outputs, s, &times);
    EXPECT_EQ(times.bands, heights.size());
    EXPECT_EQ(r.outputs[0].valid_count, 16u * height);
    return heights;
}

TEST(GpuTransfer, BandsStartAt8RowsGrowAtMostFourfoldAndStayFixedWithoutTimestamps) {
    const auto context = context_for(false);
    ASSERT_TRUE(context);
    const std::vector<uint64_t> timed = band_heights(*context, 300);
    ASSERT_FALSE(timed.empty());
    EXPECT_EQ(timed[0], 8u);
    for (size_t i = 1; i + 1 < timed.size(); ++i) EXPECT_LE(timed[i], 4 * timed[i - 1]);

    context->timestamp_bits = 0;  // a queue without timestamps
    const std::vector<uint64_t> fixed = band_heights(*context, 44);
    EXPECT_EQ(fixed, (std::vector<uint64_t>{8, 8, 8, 8, 8, 4}));

    EXPECT_EQ(gpu_band_cap(4096, 4096, 8, uint64_t{1} << 32), 496u);
    EXPECT_EQ(gpu_band_cap(16384, 16384, 8, uint64_t{1} << 32), 124u);
    EXPECT_EQ(gpu_band_cap(16384, 16384, 8, uint64_t{128} << 20), 62u);  // the range, not 256 MiB
    EXPECT_EQ(gpu_band_cap(16384, 5, 1, uint64_t{128} << 20), 5u);
    EXPECT_EQ(gpu_band_cap(16384, 16384, 8, 1000), 0u);                 // not even one row
}

// On a device whose memory is the host's the two lanes of band results take what the run's
// tables leave of the room, never beside the uploads' staging or the padding, which come before
// and after the bands; a run whose tables, or a one-row band beside them, do not fit is refused.
TEST(GpuTransfer, OnTheHostsMemoryTheBandsFitBesideTheTables) {
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    // The uploads' one staging buffer, which the texture words pass a chunk at a time: words of
    // one chunk and a half, tables smaller than one.
    const uint64_t staging = sizeof(uint32_t) * vk::upload_chunk_elements(sizeof(uint32_t));
    gpu::BindingSizes sizes;
    sizes.tables = {{"the source UVs", staging / 2}, {"the target's corner UVs", staging / 8}};
    sizes.texture_bytes = staging + staging / 2;
    sizes.host_copy_bytes = 5 * kMiB;
    Settings settings;
    settings.width = settings.height = 1024;
    const gpu::HostRunBytes run = gpu::host_run_bytes(sizes, settings);
    // The two lanes' counters count with the tables; beside them, one chunk of the words, never
    // the whole words (the padding's two planes, 2 MiB, are smaller).
    EXPECT_EQ(run.tables, staging / 2 + staging / 8 + sizes.texture_bytes +
                              2 * gpu::table_bytes(kGpuCounters, sizeof(uint32_t)));
    EXPECT_EQ(run.beside, sizes.host_copy_bytes + staging);

    // Tables of 100 MiB, rows of 1 MiB a lane, at most 64 rows.
    struct Case {
        const char* name;
        uint64_t beside;
        uint64_t room;
        uint32_t rows;
    };
    const Case cases[] = {
        {"room unknown", 20 * kMiB, kNoLimit, 64},
        {"room for every row", 20 * kMiB, 400 * kMiB, 64},
        {"half the room beside the tables holds 20 rows a lane", 20 * kMiB, 180 * kMiB, 20},
        {"the staging or padding fits, 5 rows a lane beside the tables", 20 * kMiB, 121 * kMiB, 5},
        {"the staging or padding does not fit", 20 * kMiB, 119 * kMiB, 0},
        {"half a row a lane in half the room", 0, 102 * kMiB, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gpu::band_rows_within({100 * kMiB, c.beside}, kMiB, 64, c.room), c.rows);
    }
}

// A device whose storage range is lowered refuses, before it creates a single buffer, the
// binding that passes it.
TEST(GpuTransfer, BindingsPastTheStorageRangeAreRefusedBeforeAnyUpload) {
    const auto context = context_for(false);
    ASSERT_TRUE(context);
    const Mesh quad = test::unit_quad();
    const TriangleUvSet uvs = triangle_uv_set_from(quad, quad);
    const tex::ImageData texture = test::solid_texture(4, 4, {1, 2, 3, 4});
    const std::vector<tex::ImageView> views = {texture.view()};
    const std::vector<OutputSpec> eight(8, test::whole_output(0));
    const Settings s = test::settings_of(64, 64);
    const uint32_t range = context->properties.limits.maxStorageBufferRange;
    const struct {
        uint32_t range;
        std::vector<OutputSpec> outputs;
        std::string message;
    } cases[] = {
        // One band row of 8 outputs is 64 x 33 x 4 bytes.
        {8000, eight, "Vulkan: one row of the transfer's band results needs 8448 bytes"},
        {63, {test::whole_output(0)}, "transfer: the source textures exceed the GPU's storage buffer range"},
        {64, {test::whole_output(0)}, "Vulkan: the source UVs needs 96 bytes"},
    };
    for (const auto& c : cases) {
        context->properties.limits.maxStorageBufferRange = c.range;
        test::AllocationCount count(*context);
        const std::string message =
            failure([&] { run_uv_to_uv_vulkan(*context, quad, uvs, views, c.outputs, s, nullptr); });
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        EXPECT_EQ(count.buffers, 0);
        EXPECT_EQ(count.memory_blocks, 0);
    }
    // A range of a few rows only makes the bands smaller.
    context->properties.limits.maxStorageBufferRange = 3 * 64 * 33 * 4;
    context->timestamp_bits = 0;
    VulkanTransferTimes times;
    const Result r = run_uv_to_uv_vulkan(*context, quad, uvs, views, eight, s, &times);
    EXPECT_EQ(times.bands, 22u);  // 64 rows in bands of at most 3
    EXPECT_EQ(r.outputs[7].valid_count, 64u * 64u);
    context->properties.limits.maxStorageBufferRange = range;
}

// The kernels repeat the CPU's arithmetic to the bit: a device that does not promise
// round-to-nearest floats is refused before anything is created on it.
TEST(GpuTransfer, ADeviceWithoutRoundToNearestIsRefused) {
    const auto context = context_for(false);
    ASSERT_TRUE(context);
    ASSERT_TRUE(context->info.rte_32 && context->info.rte_64);
    const Mesh quad = test::unit_quad();
    const TriangleUvSet uvs = triangle_uv_set_from(quad, quad);
    const tex::ImageData texture = test::solid_texture(4, 4, {1, 2, 3, 4});
    const std::vector<tex::ImageView> views = {texture.view()};
    const std::vector<OutputSpec> one = {test::whole_output(0)};
    const Settings s = test::settings_of(8, 8);
    for (const bool rte32 : {false, true}) {
        context->info.rte_32 = rte32;
        context->info.rte_64 = !rte32;
        test::AllocationCount count(*context);
        EXPECT_EQ(failure([&] { run_uv_to_uv_vulkan(*context, quad, uvs, views, one, s, nullptr); }),
                  "Vulkan: the GPU transfer: this GPU does not promise round-to-nearest float arithmetic "
                  "(shaderRoundingModeRTEFloat32 and shaderRoundingModeRTEFloat64)");
        EXPECT_EQ(count.buffers, 0);
    }
    context->info.rte_32 = context->info.rte_64 = true;
    EXPECT_EQ(run_uv_to_uv_vulkan(*context, quad, uvs, views, one, s, nullptr).outputs[0].valid_count, 64u);
}

TEST(GpuTransfer, CancelledBetweenBands) {
    const auto context = context_for(false);
    ASSERT_TRUE(context);
    context->timestamp_bits = 0;
    const Mesh quad = test::unit_quad();
    const TriangleUvSet uvs = triangle_uv_set_from(quad, quad);
    const tex::ImageData texture = test::solid_texture(2, 2, {5});
    const std::vector<tex::ImageView> views = {texture.view()};
    Settings s = test::settings_of(8, 64);
    std::atomic<bool> cancel{false};
    int bands = 0;
    s.cancel = &cancel;
    s.progress = [&](uint64_t, uint64_t) {
        if (++bands == 2) cancel = true;
    };
    const std::vector<OutputSpec> outputs = {test::whole_output(0)};
    EXPECT_THROW(run_uv_to_uv_vulkan(*context, quad, uvs, views, outputs, s, nullptr), Cancelled);
    EXPECT_EQ(bands, 2);
}

}  // namespace
}  // namespace kr::transfer
