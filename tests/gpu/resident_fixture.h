#pragma once
// The resident GPU Normal bake's test set-up: a context with the resident bake's options, the
// high mesh's scene on it, and the two bakes the resident one must equal: the batched GPU bake
// (the same device's ray queries, the CPU's resolve) and the Embree bake.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "bake/cpu_bake.h"
#include "bake/embree_tracer.h"
#include "bake/low_prep.h"
#include "gpu/resident_bake.h"
#include "gpu/vulkan_fixture.h"
#include "gpu/vulkan_scene.h"
#include "gpu/vulkan_tracer.h"
#include "mesh/mesh_load.h"
#include "pipeline/tracer_setup.h"
#include "support/sphere_pair.h"
#include "support/temp_path.h"

namespace kr::test {

// The displaced sphere pair (3,072 low, 49,152 high triangles), read once per test program.
struct Spheres {
    Mesh low;
    Mesh high;

    static const Spheres& get() {
        static const Spheres spheres = [] {
            const std::filesystem::path folder = kr::test::process_temp_path("korrin_resident_spheres");
            const SpherePair pair = displaced_sphere_pair(folder);
            Spheres meshes{load_mesh(pair.low, {}), load_mesh(pair.high, {})};
            std::filesystem::remove_all(folder);
            return meshes;
        }();
        return spheres;
    }
};

// A context with the resident bake's options and a scene of `high` on it.
struct ResidentGpu {
    std::unique_ptr<vk::Context> context;
    std::unique_ptr<VulkanScene> scene;

    explicit ResidentGpu(const Mesh& high, std::vector<int32_t> groups = {}) {
        context = vulkan_context(resident_context_options());
        if (context) scene = VulkanScene::build(*context, high, std::move(groups), false);
    }
    explicit operator bool() const { return scene != nullptr; }

    NormalBakeResult bake(const LowPrep& prep, const Mesh& high, const NormalBakeSettings& settings,
                          VulkanBakeOptions options = {}, const NormalRegionCallback& region = {},
                          VulkanBakeTimes* times = nullptr) {
        return bake_normal_vulkan(*context, prep, *scene, high, settings, options, region, times);
    }
};

// The batched GPU bake: the Vulkan tracer's fp64 trace shader, everything else on the CPU.
inline NormalBakeResult batched_bake(const LowPrep& prep, const Mesh& high, const NormalBakeSettings& settings,
                                     std::vector<int32_t> groups = {}) {
    std::unique_ptr<vk::Context> c = vulkan_context(vulkan_tracer_context_options());
    if (!c) return {};
    std::unique_ptr<Tracer> tracer = make_vulkan_tracer_on(std::move(c), high, std::move(groups));
    return bake_normal_prepared(prep, high, *tracer, settings, {});
}

inline NormalBakeResult embree_bake(const LowPrep& prep, const Mesh& high, const NormalBakeSettings& settings) {
    const std::unique_ptr<Tracer> tracer = make_embree_tracer(high, {}, nullptr);
    return bake_normal_prepared(prep, high, *tracer, settings, {});
}

}  // namespace kr::test
