/*
 * Checks how bake settings start out, how they copy and how environment variables change them. The
 * defaults matter because a caller that leaves a field alone gets them. apply_gpu_primary_env
 * edits a settings object in place and throws kr::Error on a bad value, so the switch table
 * compares both the message and the flags left behind, with a fresh object for each row.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/error.h"
#include "meshmaps/mesh_maps_result.h"
#include "meshmaps/mesh_maps_settings.h"
#include "support/scoped_env.h"

namespace {

TEST(MeshMapsSettings, Defaults) {
    const kr::MeshMapsSettings s;
    const kr::NormalBakeSettings& base = s;  // what the low-mesh preparation sees
    EXPECT_EQ(base.width, 2048);
    EXPECT_EQ(base.height, 2048);
    EXPECT_EQ(base.udim, 1001);
    EXPECT_EQ(base.aa, 1);
    // Float fields need f literals here: 0.01f widened to double differs from 0.01, so a double
    // literal would fail.
    EXPECT_EQ(base.front, 0.01f);
    EXPECT_EQ(base.rear, 0.01f);
    // For flags that are 0 or 1, a sum of 3 means all three are on; likewise the sum of 0 further
    // down means that none of those maps is enabled.
    EXPECT_EQ(base.relative_scale + base.average_normals + base.ignore_backface, 3);
    EXPECT_EQ(base.uv_snap_bits, 8);
    EXPECT_EQ(base.band_samples, 0x100000u);
    EXPECT_EQ(base.budget, nullptr);
    EXPECT_EQ(base.cancel, nullptr);
    EXPECT_EQ(s.ao_enabled + s.thickness_enabled + s.curvature_enabled + s.height_enabled + s.bent_enabled +
                  s.world_normal_enabled + s.position_enabled,
              0);
    EXPECT_EQ(s.ao_rays, 64u);
    EXPECT_EQ(s.ao_min, 1e-5f);
    EXPECT_EQ(s.ao_attenuation, 2u);
    EXPECT_EQ(s.thickness_max, 0.1f);
    EXPECT_EQ(s.thickness_range, 1u);
    EXPECT_EQ(s.curvature_rays, 32u);
    EXPECT_EQ(s.curvature_radius, 0.001f);
    EXPECT_EQ(s.curvature_multiplier, 0.5f);
    EXPECT_EQ(s.height_range, 1u);
    EXPECT_EQ(s.position_mode, -1);
    EXPECT_EQ(s.low_suffix, "_low");
    EXPECT_EQ(s.high_suffix, "_high");
    EXPECT_EQ(s.band_subsamples, 1048576u);
    EXPECT_EQ(s.pipeline_bands, 1);
    EXPECT_EQ(s.resident_auto_min_aa, 2);
    EXPECT_EQ(s.gpu_oom_retries, -1);
    EXPECT_EQ(s.links.budget, nullptr);
    EXPECT_EQ(s.links.normal_map, nullptr);
    EXPECT_FALSE(s.links.band_rows_hook);
}

TEST(MeshMapsSettings, CopyOwnsAnIndependentHook) {
    int calls_a = 0, calls_b = 0;
    kr::MeshMapsSettings a;
    a.links.band_rows_hook = [&](int32_t, int32_t rows, const kr::MeshMapsResult&, const std::vector<float>&) {
        calls_a += rows;
    };
    a.raster_materials = {"m"};
    kr::MeshMapsSettings b = a;
    // b was copied while a still held the first lambda, so replacing a's hook must not reach it:
    // the call with 3 rows adds 3 to calls_a and leaves calls_b at 0.
    a.links.band_rows_hook = [&](int32_t, int32_t rows, const kr::MeshMapsResult&, const std::vector<float>&) {
        calls_b += rows;
    };
    a.raster_materials.push_back("n");
    b.links.band_rows_hook(0, 3, kr::MeshMapsResult{}, {});
    EXPECT_EQ(calls_a, 3);
    EXPECT_EQ(calls_b, 0);
    EXPECT_EQ(b.raster_materials.size(), 1u);
}

TEST(MeshMapsSettings, GpuPrimarySwitches) {
    struct Flags {
        int primary, exact, v3, fallback, check;
    };
    const struct {
        const char* primary;
        const char* fallback;
        const char* check;
        bool given;  // --gpu-primary before the switches
        Flags expected;
        const char* error;
    } cases[] = {
        {nullptr, nullptr, nullptr, false, {0, 0, 0, 0, 0}, ""},
        {"", "", "", false, {0, 0, 0, 0, 0}, ""},
        {"0", "0", "0", true, {1, 0, 0, 0, 0}, ""},
        {"1", nullptr, nullptr, false, {1, 0, 0, 0, 0}, ""},
        {"exact", nullptr, nullptr, false, {1, 1, 0, 0, 0}, ""},
        {"exact3", nullptr, nullptr, false, {1, 1, 1, 0, 0}, ""},
        {"gpu-exact-v3", "1", "1", false, {1, 1, 1, 1, 1}, ""},
        {"EXACT", nullptr, nullptr, false, {0, 0, 0, 0, 0}, "KR_MESHMAPS_GPU_PRIMARY must be 0, 1, exact or exact3"},
        {" 1", nullptr, nullptr, false, {0, 0, 0, 0, 0}, "KR_MESHMAPS_GPU_PRIMARY must be 0, 1, exact or exact3"},
        {nullptr, "yes", nullptr, false, {0, 0, 0, 0, 0}, "KR_MESHMAPS_GPU_PRIMARY_V3_FALLBACK must be 0 or 1"},
        {nullptr, nullptr, "true", false, {0, 0, 0, 0, 0}, "KR_MESHMAPS_GPU_PRIMARY_CHECK must be 0 or 1"},
        // The first switch is applied before the second is refused.
        {"1", nullptr, "2", false, {1, 0, 0, 0, 0}, "KR_MESHMAPS_GPU_PRIMARY_CHECK must be 0 or 1"},
    };
    for (const auto& c : cases) {
        kr::test::ScopedEnv env;
        // All three are set for each row, with null meaning unset, so a value from the shell or
        // the previous row cannot decide the outcome.
        env.set("KR_MESHMAPS_GPU_PRIMARY", c.primary);
        env.set("KR_MESHMAPS_GPU_PRIMARY_V3_FALLBACK", c.fallback);
        env.set("KR_MESHMAPS_GPU_PRIMARY_CHECK", c.check);
        kr::MeshMapsSettings s;
        // This stands in for the command line option, so it has to be set before the environment
        // is applied.
        s.gpu_primary = c.given;
        std::string error;
        try {
            kr::apply_gpu_primary_env(s);
        } catch (const kr::Error& e) {
            error = e.what();
        }
        // A std::string must not be built from a null pointer, so unset switches need a substitute
        // text.
        const std::string label = std::string(c.primary ? c.primary : "(unset)") + "/" + (c.check ? c.check : "");
        EXPECT_EQ(error, c.error) << label;
        EXPECT_EQ(s.gpu_primary, c.expected.primary) << label;
        EXPECT_EQ(s.gpu_primary_exact, c.expected.exact) << label;
        EXPECT_EQ(s.gpu_primary_v3, c.expected.v3) << label;
        EXPECT_EQ(s.gpu_primary_v3_fallback, c.expected.fallback) << label;
        EXPECT_EQ(s.gpu_primary_check, c.expected.check) << label;
    }
}

TEST(MeshMapsSettings, EnvString) {
    kr::test::ScopedEnv env;
    env.set("KORRIN_TEST_ENV_STRING", "a b");
    EXPECT_EQ(kr::env_string("KORRIN_TEST_ENV_STRING"), "a b");
    env.set("KORRIN_TEST_ENV_STRING", nullptr);
    // An unset variable reads as an empty string and is not an error.
    EXPECT_EQ(kr::env_string("KORRIN_TEST_ENV_STRING"), "");
}

}  // namespace
