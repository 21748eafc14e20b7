// The resident evaluator's host side on lavapipe: the device limits a band is checked against
// before anything is uploaded, the band tables kept per tables key, and the band checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "bake/low_prep.h"
#include "bake_fixtures.h"
#include "field_reference.h"
#include "gpu/vulkan_fixture.h"
#include "gpu/vulkan_scene.h"
#include "image/image.h"
#include "meshmaps/bake_setup.h"
#include "meshmaps/gpu/mesh_maps_vulkan.h"
#include "meshmaps/gpu/resident_call.h"
#include "meshmaps/resident_unpack.h"
#include "support/scoped_env.h"

namespace kr {
namespace {

using meshmaps_gpu::check_resident_limits;
using meshmaps_gpu::ResidentLimits;

// A band of `rows` rows of lah_k x lah_k sub-samples per texel, lah_width texels wide.
struct SizedBand {
    MeshMapsResidentBand band;
    MeshMapsSecondaryInputs in;
    SizedBand(uint32_t k, uint32_t width, int32_t rows) {
        in.lah_k = k;
        in.lah_width = width;
        band.rows = rows;
    }
};

TEST(ResidentLimits, ABandMustFitOneDispatchRowAndTheStorageRange) {
    // 4 x 4 sub-samples of 4096 texels in 16 rows: 1048576 sub-samples, 65536 texels.
    const ResidentLimits fits{32768, 25165824};
    struct Case {
        const char* name;
        uint32_t workgroup;
        ResidentLimits limits;
        bool refused;
    };
    const Case cases[] = {
        {"at the limits", 32, fits, false},
        {"one group too few at 32 lanes", 32, {32767, 25165824}, true},
        {"64 lanes need half the groups", 64, {16384, 25165824}, false},
        {"128 lanes still dispatch the raster at 64", 128, {16384, 25165824}, false},
        {"records one byte beyond the range", 32, {32768, 25165823}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SizedBand b(4, 4096, 16);
        if (!c.refused) {
            EXPECT_NO_THROW(check_resident_limits(b.band, b.in, c.workgroup, c.limits));
            continue;
        }
        try {
            check_resident_limits(b.band, b.in, c.workgroup, c.limits);
            ADD_FAILURE() << "not refused";
        } catch (const ResidentRefused& e) {
            EXPECT_STREQ(e.what(), "meshmaps Vulkan: resident band too large");
            EXPECT_TRUE(e.splittable);
        }
    }
    // One sub-sample per texel: the 100-byte texel words outgrow the range before the records.
    const SizedBand wide(1, 1000, 1);
    EXPECT_THROW(check_resident_limits(wide.band, wide.in, 32, {1 << 20, 99999}), ResidentRefused);
    EXPECT_NO_THROW(check_resident_limits(wide.band, wide.in, 32, {1 << 20, 100000}));
    // A table beyond the range cannot be helped by smaller bands.
    SizedBand tables(1, 1, 1);
    const std::vector<double> uvs(6 * 1000, 0.0);
    tables.band.triangle_uvs = uvs;
    try {
        check_resident_limits(tables.band, tables.in, 32, {1 << 20, 47999});
        ADD_FAILURE() << "not refused";
    } catch (const ResidentRefused& e) {
        EXPECT_STREQ(e.what(), "meshmaps Vulkan: resident tables too large");
        EXPECT_FALSE(e.splittable);
    }
}

// A low-as-high bake's set-up on lavapipe: the low mesh's GPU scene, its preparation and the
// compact inputs and band tables the bake hands to the resident evaluator.
struct ResidentFixture {
    Mesh low = test::ObjScene().floor(0, -1, 1, -1, 1).floor(0.5f, -1, 0, -1, 0, true, 0, 0, 0.5, 0.5).mesh();
    MeshMapsSettings s;
    std::unique_ptr<vk::Context> context;
    std::unique_ptr<VulkanScene> scene;
    std::optional<LowPrep> prep;
    meshmaps::BakeContext ctx;
    meshmaps::Prepared prepared;
    MeshMapsSecondaryInputs in;
    meshmaps::ResidentTables tables;

    ResidentFixture() {
        s = test::small_settings(16, 8, 2);
        s.low_as_high = 1;
        s.position_enabled = 1;
        vk::ContextOptions o;
        o.shader_float64 = o.shader_int64 = 1;
        context = test::vulkan_context(o);
        if (context) scene = VulkanScene::build(*context, low, {}, false);
        prep.emplace(low, std::vector<int32_t>{}, s);
        ctx.low = ctx.traced = &low;
        ctx.settings = &s;
        ctx.prep = &*prep;
        ctx.width = s.width;
        ctx.height = s.height;
        ctx.aa = s.aa;
        prepared = meshmaps::prepare_parameters(s, low, *prep, 2.0f);
        in = meshmaps::make_secondary_inputs(s, prepared, NameGroups{});
        meshmaps::fill_compact_inputs(s, *prep, in, nullptr);
        tables = meshmaps::make_resident_tables(ctx);
    }
    MeshMapsResidentBand band(uint64_t key, int32_t first, int32_t rows) const {
        MeshMapsResidentBand b = meshmaps::resident_band(ctx, tables, key, &in, nullptr);
        b.first_row = first;
        b.rows = rows;
        return b;
    }
};

TEST(ResidentTables, UploadedOncePerTablesKey) {
    ResidentFixture f;
    if (!f.scene) GTEST_SKIP() << "no Vulkan device";
    meshmaps_gpu::ResidentState buffers;
    MeshMapsGpuTimes times;
    const MeshMapsResidentBand first = f.band(7, 0, 4);
    EXPECT_TRUE(meshmaps_gpu::upload_resident_tables(*f.context, buffers, first, times));
    const uint64_t bytes = times.upload_bytes;
    EXPECT_GE(bytes, first.cell_starts.size_bytes() + first.cell_refs.size_bytes() + first.triangle_uvs.size_bytes() +
                         first.uv_dets.size_bytes());
    // The next band of the same bake keeps them.
    EXPECT_FALSE(meshmaps_gpu::upload_resident_tables(*f.context, buffers, f.band(7, 4, 4), times));
    EXPECT_EQ(times.upload_bytes, bytes);
    // Another bake's key, and key 0 every time.
    EXPECT_TRUE(meshmaps_gpu::upload_resident_tables(*f.context, buffers, f.band(8, 0, 4), times));
    EXPECT_TRUE(meshmaps_gpu::upload_resident_tables(*f.context, buffers, f.band(0, 0, 4), times));
    EXPECT_TRUE(meshmaps_gpu::upload_resident_tables(*f.context, buffers, f.band(0, 0, 4), times));
    EXPECT_EQ(times.upload_bytes, 4 * bytes);
}

TEST(ResidentBand, TheNextBandOfTheSameTablesUploadsNothing) {
    ResidentFixture f;
    if (!f.scene) GTEST_SKIP() << "no Vulkan device";
    const MeshMapsGpuOptions options;
    MeshMapsGpuTimes times;
    MeshMapsResidentOutput first, second;
    run_mesh_maps_resident_band(*f.context, *f.scene, f.band(11, 0, 4), first, options, &times);
    const uint64_t after_first = times.upload_bytes;
    EXPECT_GT(after_first, 0u);
    run_mesh_maps_resident_band(*f.context, *f.scene, f.band(11, 4, 4), second, options, &times);
    EXPECT_EQ(times.upload_bytes, after_first);
    EXPECT_EQ(times.resident_bands, 2u);
    // The first answer is still readable after the second band: two host buffers alternate.
    ASSERT_NE(first.texels, second.texels);
    EXPECT_EQ(first.word_count, 4u * 16 * kResidentTexelWords);
    uint64_t covered = 0;
    for (uint64_t i = 0; i < 4 * 16; ++i) covered += resident_covered(first.texels[i * kResidentTexelWords + 22]);
    EXPECT_EQ(covered, 4u * 16 * 4);  // the floor covers every sub-sample of the top rows
    run_mesh_maps_resident_band(*f.context, *f.scene, f.band(12, 0, 4), first, options, &times);
    EXPECT_GT(times.upload_bytes, after_first);
    // A larger band after it regrows only the host buffer it writes: the answer before it
    // stays readable.
    MeshMapsResidentOutput whole;
    run_mesh_maps_resident_band(*f.context, *f.scene, f.band(12, 0, 8), whole, options, &times);
    EXPECT_EQ(whole.word_count, 8u * 16 * kResidentTexelWords);
    ASSERT_EQ(first.word_count, 4u * 16 * kResidentTexelWords);
    for (uint64_t i = 0; i < first.word_count; ++i) ASSERT_EQ(first.texels[i], whole.texels[i]) << i;
}

// The image-hash diagnostic names the resident path, once per upload of the images.
TEST(ResidentBand, ImageHashLineAtEveryImageUpload) {
    ResidentFixture f;
    if (!f.scene) GTEST_SKIP() << "no Vulkan device";
    f.in.normal_pixels = {0.5f, 0.5f, 1.0f, 1.0f};
    f.in.normal_width = f.in.normal_height = 1;
    const MeshMapsGpuOptions options;
    MeshMapsGpuTimes times;
    MeshMapsResidentOutput out;
    test::ScopedEnv env;
    env.set("KR_MESHMAPS_IMAGE_HASH", "1");
    testing::internal::CaptureStderr();
    run_mesh_maps_resident_band(*f.context, *f.scene, f.band(21, 0, 4), out, options, &times);
    run_mesh_maps_resident_band(*f.context, *f.scene, f.band(21, 4, 4), out, options, &times);  // kept
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "kr_image_hash path=resident floats=4 prefix_floats=4 field_floats=0 prefix=2031d57f4ff12ec5 "
              "field=cbf29ce484222325\n");
}

TEST(ResidentBand, RefusalsComeBeforeAnyUpload) {
    ResidentFixture f;
    if (!f.scene) GTEST_SKIP() << "no Vulkan device";
    const MeshMapsGpuOptions options;
    struct Case {
        const char* name;
        std::function<void(MeshMapsResidentBand&, VkPhysicalDeviceLimits&)> change;
        const char* error;
    };
    MeshMapsSecondaryInputs no_bent;
    // A 32 x 32 normal map: its 16384 bytes as floats pass the lowered range, while the band, its
    // tables and its corner frames fit it.
    MeshMapsSecondaryInputs mapped = f.in;
    mapped.normal_pixels.assign(4 * 32 * 32, 0.5f);
    mapped.normal_width = mapped.normal_height = 32;
    const std::string map_too_large =
        "Vulkan: the normal map needs 16384 bytes, more than the 16383 bytes this GPU binds as one storage buffer "
        "(maxStorageBufferRange)";
    const Case cases[] = {
        {"rows beyond the image", [](MeshMapsResidentBand& b, VkPhysicalDeviceLimits&) { b.first_row = 8; },
         "meshmaps Vulkan: invalid resident band inputs"},
        {"bent normals without their inputs",
         [](MeshMapsResidentBand& b, VkPhysicalDeviceLimits&) { b.flags |= kResidentBent; },
         "meshmaps Vulkan: resident Bent Normals need their inputs"},
        {"bent inputs without bent",
         [&](MeshMapsResidentBand& b, VkPhysicalDeviceLimits&) {
             b.flags |= kResidentBent;
             b.bent_inputs = &no_bent;
         },
         "meshmaps Vulkan: resident Bent Normals need their inputs"},
        {"no inputs", [](MeshMapsResidentBand& b, VkPhysicalDeviceLimits&) { b.inputs = nullptr; },
         "meshmaps Vulkan: a resident band needs the compact inputs"},
        {"cell starts not ending at the references",
         [](MeshMapsResidentBand& b, VkPhysicalDeviceLimits&) { b.cell_starts = b.cell_starts.first(1); },
         "meshmaps Vulkan: invalid resident band inputs"},
        {"a lowered storage range",
         [](MeshMapsResidentBand&, VkPhysicalDeviceLimits& l) { l.maxStorageBufferRange = 4 * 16 * 24 - 1; },
         "meshmaps Vulkan: resident band too large"},
        {"a lowered group count",
         [](MeshMapsResidentBand&, VkPhysicalDeviceLimits& l) { l.maxComputeWorkGroupCount[0] = 1; },
         "meshmaps Vulkan: resident band too large"},
        {"a normal map beyond the storage range",
         [&](MeshMapsResidentBand& b, VkPhysicalDeviceLimits& l) {
             b.inputs = &mapped;
             l.maxStorageBufferRange = 16383;
         },
         map_too_large.c_str()},
    };
    const VkPhysicalDeviceLimits device = f.context->properties.limits;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshMapsResidentBand band = f.band(3, 4, 1);  // 16 texels of 4 sub-samples
        c.change(band, f.context->properties.limits);
        MeshMapsResidentOutput out;
        MeshMapsGpuTimes times;
        try {
            run_mesh_maps_resident_band(*f.context, *f.scene, band, out, options, &times);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        f.context->properties.limits = device;
        EXPECT_EQ(times.upload_bytes, 0u);
        EXPECT_EQ(times.pipeline_builds, 0u);
        EXPECT_EQ(out.texels, nullptr);
    }
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

// A low mesh of a tilted quad beside a wall and a floor, so bent normals turn away from
// occluders and texels are covered fully, partly and not at all.
Mesh resident_scene() {
    return test::ObjScene()
        .floor(0, -1, 1, -1, 1, true, 0.02, 0.02, 0.48, 0.98, "floor")
        .quad({0.5f, 1, 0}, {0.5f, -1, 0}, {0.5f, -1, 1}, {0.5f, 1, 1}, {-1, 0, 0}, 0.52, 0.02, 0.98, 0.6, "wall")
        .quad({-1, -1, 0.8f}, {0, -1, 0.6f}, {0, 0, 0.9f}, {-1, 0, 1.1f}, {0.2f, 0, 0.98f}, 0.55, 0.65, 0.95, 0.97,
              "tilted")
        .mesh();
}

TEST(ResidentBake, LowAsHighBakeResidentEqualsTheCpuBake) {
    const Mesh low = resident_scene();
    const test::Scene cpu_scene(low, low);
    vk::ContextOptions o;
    o.shader_float64 = o.shader_int64 = 1;
    std::unique_ptr<vk::Context> context = test::vulkan_context(o);
    if (!context) GTEST_SKIP() << "no Vulkan device";
    std::unique_ptr<VulkanScene> scene = VulkanScene::build(*context, low, {}, false);

    MeshMapsSettings s = test::small_settings(24, 20, 2);
    s.low_as_high = 1;
    s.position_enabled = 1;
    s.world_normal_enabled = 1;
    s.height_enabled = 1;
    s.bent_enabled = 1;
    s.bent_rays = 16;
    s.ao_enabled = s.thickness_enabled = s.curvature_enabled = 1;
    s.ao_rays = s.thickness_rays = s.curvature_rays = 16;
    s.ao_max = s.thickness_max = 1.0f;
    const MeshMapsResult want = cpu_scene.bake(s);

    s.gpu_compact = s.gpu_resident = s.gpu_resident_check = 1;
    MeshMapsGpuTimes times;
    const MeshMapsSecondaryEvaluator secondary = make_mesh_maps_vulkan_evaluator(*context, *scene, {}, &times);
    const MeshMapsResidentEvaluator resident = make_mesh_maps_resident_evaluator(*context, *scene, {}, &times);
    const MeshMapsResult got = bake_mesh_maps(low, low, *cpu_scene.tracer, s, secondary, resident);
    ASSERT_TRUE(got.resident_low) << got.resident_fallback;
    EXPECT_EQ(times.resident_bands, 1u);
    EXPECT_EQ(got.resident_check_samples, uint64_t{24 * 20 * 4});
    EXPECT_EQ(got.resident_check_mismatches, 0u);
    EXPECT_TRUE(got.bent_gpu && got.coverage_gpu);

    EXPECT_EQ(got.hit, want.hit);
    EXPECT_EQ(got.opacity_map.codes, want.opacity_map.codes);
    EXPECT_EQ(got.height_map.codes, want.height_map.codes);
    EXPECT_EQ(got.position_map.codes, want.position_map.codes);
    EXPECT_EQ(got.world_normal_map.codes, want.world_normal_map.codes);
    EXPECT_EQ(got.position_raw, want.position_raw);
    EXPECT_EQ(got.world_normal_raw, want.world_normal_raw);
    ASSERT_EQ(got.bent_normals_raw.size(), want.bent_normals_raw.size());
    size_t covered = 0;
    for (size_t i = 0; i < want.bent_normals_raw.size(); ++i) {
        EXPECT_NEAR(got.bent_normals_raw[i], want.bent_normals_raw[i], 1e-4f) << i;
        covered += want.hit[i / 3] != 0;
    }
    EXPECT_GT(covered, 3u * 100);
    EXPECT_EQ(got.bent_jobs, want.bent_jobs);
    EXPECT_EQ(got.secondary_jobs, want.secondary_jobs);
    EXPECT_TRUE(got.secondary_gpu);
    // The ray maps as the first GPU mesh-maps tests hold the GPU to: within one ray in sixteen
    // for ambient occlusion and thickness, and 1e-3 plus 1 % for curvature, nearly everywhere.
    size_t hits = 0, ao_close = 0, th_close = 0, cv_close = 0;
    for (size_t t = 0; t < want.hit.size(); ++t) {
        if (!want.hit[t]) continue;
        ++hits;
        ao_close += std::abs(got.ao_raw[t] - want.ao_raw[t]) <= 1.0f / 16 ? 1 : 0;
        th_close += std::abs(got.thickness_raw[t] - want.thickness_raw[t]) <= 1.0f / 16 ? 1 : 0;
        cv_close += std::abs(got.curvature_raw[t] - want.curvature_raw[t]) <= 1e-3f + 0.01f * std::abs(want.curvature_raw[t])
                        ? 1
                        : 0;
    }
    const double n = static_cast<double>(hits);
    EXPECT_GE(ao_close / n, 0.99);
    EXPECT_GE(th_close / n, 0.99);
    EXPECT_GE(cv_close / n, 0.97);
    // The texel records count the bent-normal rays with the rest; the CPU counts them apart.
    const double rays = static_cast<double>(want.secondary_rays + 16 * want.bent_jobs);
    EXPECT_NEAR(static_cast<double>(got.secondary_rays), rays, 0.01 * rays);
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

// A tangent-space normal map of ripples, 8 bits per channel.
tex::ImageData ripple_map(int side) {
    tex::ImageData image(side, side, 3, tex::ComponentType::u8);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const double a = 0.3 * std::sin(0.7 * x), b = 0.3 * std::cos(0.5 * y);
            const double len = std::sqrt(a * a + b * b + 1.0);
            const double n[3] = {a / len, b / len, 1.0 / len};
            for (int c = 0; c < 3; ++c)
                image.bytes[3 * (static_cast<size_t>(y) * side + x) + c] =
                    static_cast<uint8_t>(std::lround((n[c] * 0.5 + 0.5) * 255.0));
        }
    }
    return image;
}

TEST(ResidentBake, NormalMapFieldsFollowTheBands) {
    // With a normal map the ambient occlusion is darkened, and the curvature made, by the
    // fields the unpack's records feed; the bands are cut small so that the fields run behind
    // several bands, and they must give the bits of one pass over the whole image.
    const Mesh low = resident_scene();
    const test::Scene cpu_scene(low, low);
    vk::ContextOptions o;
    o.shader_float64 = o.shader_int64 = 1;
    std::unique_ptr<vk::Context> context = test::vulkan_context(o);
    if (!context) GTEST_SKIP() << "no Vulkan device";
    std::unique_ptr<VulkanScene> scene = VulkanScene::build(*context, low, {}, false);
    const tex::ImageData map = ripple_map(32);

    MeshMapsSettings s = test::small_settings(24, 20, 2);
    s.low_as_high = 1;
    s.links.normal_map = &map;
    s.ao_enabled = 1;
    s.ao_rays = 16;
    s.ao_max = 1.0f;
    const MeshMapsResult want = cpu_scene.bake(s);

    s.gpu_compact = s.gpu_resident = 1;
    MeshMapsGpuTimes times;
    const MeshMapsSecondaryEvaluator secondary = make_mesh_maps_vulkan_evaluator(*context, *scene, {}, &times);
    const MeshMapsResidentEvaluator whole = make_mesh_maps_resident_evaluator(*context, *scene, {}, &times);
    s.curvature_enabled = s.curvature_from_normal_map = 1;
    test::WholeImageFields reference(low, s);
    const MeshMapsResidentEvaluator in_bands = [&](const MeshMapsResidentBand& band, MeshMapsResidentOutput& out) {
        if (band.rows > 6) throw ResidentRefused("test: bands of at most six rows", true);
        whole(band, out);
        reference.record(band, out);
    };
    const MeshMapsResult got = bake_mesh_maps(low, low, *cpu_scene.tracer, s, secondary, in_bands);
    ASSERT_TRUE(got.resident_low) << got.resident_fallback;
    EXPECT_EQ(times.resident_bands, 4u);  // 20 rows: 5, 5, 5, 5
    size_t ao_changed = 0, curvature_changed = 0;
    reference.expect_equal(got, ao_changed, curvature_changed);
    EXPECT_GT(ao_changed, 10u);
    EXPECT_GT(curvature_changed, 10u);
    EXPECT_EQ(got.hit, want.hit);
    size_t hits = 0, ao_close = 0;
    for (size_t t = 0; t < want.hit.size(); ++t) {
        if (!want.hit[t]) continue;
        ++hits;
        ao_close += std::abs(got.ao_raw[t] - want.ao_raw[t]) <= 1.0f / 16 ? 1 : 0;
    }
    EXPECT_GT(hits, 100u);
    EXPECT_GE(static_cast<double>(ao_close) / static_cast<double>(hits), 0.99);
}

}  // namespace
}  // namespace kr
