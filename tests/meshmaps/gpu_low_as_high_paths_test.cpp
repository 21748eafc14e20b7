// A low-as-high bake on every path on lavapipe: the CPU, the batched GPU evaluator with jobs in
// full and in compact form, and the resident bands with their check all take the low surface
// under each sub-sample, so a part of the mesh closer than the front distance changes nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "bake_fixtures.h"
#include "gpu/vulkan_fixture.h"
#include "gpu/vulkan_scene.h"
#include "meshmaps/gpu/mesh_maps_vulkan.h"

namespace kr {
namespace {

TEST(LowAsHighPaths, EveryPathTakesTheSubSamplesOwnSurface) {
    const Mesh low = test::box_in_box();
    const test::Scene cpu_scene(low, low);
    vk::ContextOptions o;
    o.shader_float64 = o.shader_int64 = 1;
    std::unique_ptr<vk::Context> context = test::vulkan_context(o);
    if (!context) GTEST_SKIP() << "no Vulkan device";
    std::unique_ptr<VulkanScene> scene = VulkanScene::build(*context, low, {}, false);

    std::vector<Vec3f> colours;
    for (const Triangle& t : low.triangles) colours.push_back(t.object == 0 ? Vec3f{1, 0, 0} : Vec3f{0, 0, 1});
    MeshMapsSettings s = test::small_settings(24, 18, 2);
    s.low_as_high = 1;
    s.links.id_triangle_colours = &colours;
    s.position_enabled = s.world_normal_enabled = 1;
    s.ao_enabled = 1;
    s.ao_rays = 16;
    s.ao_max = 1.0f;
    s.bent_enabled = 1;
    s.bent_rays = 16;
    s.bent_max = 1.0f;

    MeshMapsGpuTimes times;
    const MeshMapsSecondaryEvaluator batched = make_mesh_maps_vulkan_evaluator(*context, *scene, {}, &times);
    const MeshMapsResidentEvaluator in_bands = make_mesh_maps_resident_evaluator(*context, *scene, {}, &times);
    MeshMapsSettings checked = s;
    checked.gpu_compact = checked.gpu_resident = checked.gpu_resident_check = 1;
    const MeshMapsResult resident = bake_mesh_maps(low, low, *cpu_scene.tracer, checked, batched, in_bands);
    ASSERT_TRUE(resident.resident_low) << resident.resident_fallback;
    EXPECT_EQ(resident.resident_check_samples, uint64_t{24 * 18 * 4});
    EXPECT_EQ(resident.resident_check_mismatches, 0u);

    MeshMapsSettings compact = s;
    compact.gpu_compact = 1;
    struct Path {
        const char* name;
        MeshMapsResult result;
        bool gpu;  // the secondary rays on the resident bands' kernels
    };
    const Path paths[] = {
        {"cpu", cpu_scene.bake(s), false},
        {"batched", bake_mesh_maps(low, low, *cpu_scene.tracer, s, batched, {}), true},
        {"batched compact", bake_mesh_maps(low, low, *cpu_scene.tracer, compact, batched, {}), true},
    };
    EXPECT_FALSE(paths[1].result.compact_low);
    EXPECT_TRUE(paths[2].result.compact_low) << paths[2].result.compact_fallback;
    for (const Path& p : paths) {
        SCOPED_TRACE(p.name);
        const MeshMapsResult& r = p.result;
        EXPECT_EQ(r.hit, resident.hit);
        EXPECT_EQ(r.id_map.codes, resident.id_map.codes);
        EXPECT_EQ(r.position_map.codes, resident.position_map.codes);
        EXPECT_EQ(r.world_normal_map.codes, resident.world_normal_map.codes);
        EXPECT_EQ(r.secondary_jobs, resident.secondary_jobs);
        EXPECT_EQ(r.bent_jobs, resident.bent_jobs);
        if (p.gpu) {
            EXPECT_EQ(r.ao_raw, resident.ao_raw);
            EXPECT_EQ(r.bent_normals_raw, resident.bent_normals_raw);
            continue;
        }
        // The CPU's rays as the GPU is held to them elsewhere: within one ray in sixteen.
        size_t hits = 0;
        for (size_t t = 0; t < r.hit.size(); ++t) {
            if (!resident.hit[t]) continue;
            ++hits;
            EXPECT_NEAR(r.ao_raw[t], resident.ao_raw[t], 1.0f / 16) << t;
            for (size_t c = 0; c < 3; ++c)
                EXPECT_NEAR(r.bent_normals_raw[3 * t + c], resident.bent_normals_raw[3 * t + c], 1e-4f) << t;
        }
        EXPECT_EQ(hits, 12u * 16);
    }
}

}  // namespace
}  // namespace kr
