// Mesh-maps bakes whose primary rays go through a GPU primary tracer over the shared scene, on
// lavapipe: where no ray is left undecided every map equals the CPU bake's bit for bit, and
// where some are, the CPU traces them again, the maps still equal the CPU bake's and the
// certification counters account for every primary ray.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bake_fixtures.h"
#include "gpu/scene_primary_tracer.h"
#include "gpu/vulkan_scene.h"
#include "gpu/vulkan_tracer.h"

namespace kr {
namespace {

using test::ObjScene;

// Every map a primary ray feeds, directly or through the secondary jobs at its hit, all on the
// CPU but for the primary rays.
MeshMapsSettings all_maps() {
    MeshMapsSettings s = test::small_settings(8, 8, 2);
    s.front = 0.25f;
    s.rear = 0.25f;
    s.ao_enabled = s.thickness_enabled = s.height_enabled = 1;
    s.position_enabled = s.world_normal_enabled = s.bent_enabled = 1;
    s.ao_rays = s.thickness_rays = s.bent_rays = 8;
    return s;
}

void expect_same_maps(const MeshMapsResult& cpu, const MeshMapsResult& gpu) {
    const struct {
        const char* name;
        const MapU16 MeshMapsResult::*map;
    } maps[] = {{"opacity", &MeshMapsResult::opacity_map},     {"ao", &MeshMapsResult::ao_map},
                {"thickness", &MeshMapsResult::thickness_map}, {"height", &MeshMapsResult::height_map},
                {"position", &MeshMapsResult::position_map},   {"world normal", &MeshMapsResult::world_normal_map},
                {"bent normals", &MeshMapsResult::bent_normals_map}};
    for (const auto& m : maps) {
        SCOPED_TRACE(m.name);
        EXPECT_FALSE((cpu.*m.map).codes.empty());
        EXPECT_EQ((cpu.*m.map).codes, (gpu.*m.map).codes);
    }
    EXPECT_EQ(cpu.primary_rays_actual, gpu.primary_rays_actual);
    EXPECT_EQ(cpu.hit_locations, gpu.hit_locations);
}

struct GpuPrimary {
    const char* name;
    std::function<std::unique_ptr<Tracer>(vk::Context&, const VulkanScene&)> make;
    bool exact;
};

const GpuPrimary kPaths[] = {
    {"plain", make_scene_primary_tracer, false},
    {"exact hybrid", make_exact_scene_primary_tracer, true},
};

struct GpuBake {
    std::unique_ptr<vk::Context> context;
    std::unique_ptr<VulkanScene> scene;

    explicit GpuBake(const Mesh& high) {
        context = vk::Context::create(vulkan_tracer_context_options());
        scene = VulkanScene::build(*context, high, {}, false);
    }

    MeshMapsResult bake(const test::Scene& sc, MeshMapsSettings s, const GpuPrimary& path) {
        const std::unique_ptr<Tracer> primary = path.make(*context, *scene);
        s.gpu_primary = 1;
        s.gpu_primary_exact = path.exact ? 1 : 0;
        s.links.primary_tracer = primary.get();
        return sc.bake(s);
    }
};

// Under the low unit floor a high floor 4 wide, split along its diagonal x + y = -shift, and a
// ceiling over both for the secondary rays. Sub-sample rays fall on odd sixteenths, so the
// diagonal runs through some of them at shift 0 and between all of them at shift 1/16. The
// high floor's sides are powers of two, so every hit is exact in float.
test::Scene floor_pair(float shift) {
    const Mesh low = ObjScene().floor(0, -1, 1, -1, 1).mesh();
    const Mesh high =
        ObjScene().floor(-0.0625f, -2, 2, -2 - shift, 2 - shift).floor(0.5f, -4, 4, -4, 4, false).mesh();
    return test::Scene(low, high);
}

TEST(GpuPrimaryBake, EachPathEqualsTheCpuBakeWhereNoRayIsUndecided) {
    const test::Scene sc = floor_pair(0.0625f);
    const MeshMapsSettings s = all_maps();
    const MeshMapsResult cpu = sc.bake(s);
    EXPECT_FALSE(cpu.primary_gpu);
    GpuBake gpu(sc.high);
    for (const GpuPrimary& path : kPaths) {
        SCOPED_TRACE(path.name);
        const MeshMapsResult r = gpu.bake(sc, s, path);
        EXPECT_TRUE(r.primary_gpu);
        expect_same_maps(cpu, r);
        if (path.exact) {
            EXPECT_EQ(r.primary_ambiguous, 0u);
            EXPECT_EQ(r.primary_certified + r.primary_miss_traced, r.primary_rays_actual);
            EXPECT_EQ(r.primary_refused, 0u);
        } else {
            EXPECT_EQ(r.primary_certified + r.primary_ambiguous + r.primary_miss_traced, 0u);
        }
    }
}

TEST(GpuPrimaryBake, UndecidedRaysAreTracedOnTheCpuAndCounted) {
    // The high floor's diagonal runs through sub-sample rays: the exact hybrid leaves those to
    // the CPU, and with the check on every hit in use is compared with the CPU's too.
    const test::Scene sc = floor_pair(0);
    MeshMapsSettings s = all_maps();
    const MeshMapsResult cpu = sc.bake(s);
    GpuBake gpu(sc.high);
    s.gpu_primary_check = 1;
    const MeshMapsResult r = gpu.bake(sc, s, kPaths[1]);
    expect_same_maps(cpu, r);
    EXPECT_GT(r.primary_ambiguous, 0u);
    EXPECT_GT(r.primary_certified, 0u);
    EXPECT_EQ(r.primary_certified + r.primary_ambiguous + r.primary_refused + r.primary_miss_traced,
              r.primary_rays_actual);
    EXPECT_LE(r.primary_miss_found, r.primary_miss_traced);
    // The check compares the hit in use, certified or traced again, with the CPU's answer.
    EXPECT_EQ(r.primary_check_rays, r.primary_rays_actual);
    EXPECT_EQ(r.primary_check_triangle + r.primary_check_uvt, 0u);
}

}  // namespace
}  // namespace kr
