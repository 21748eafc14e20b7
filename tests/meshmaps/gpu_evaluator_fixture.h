#pragma once
// The GPU secondary evaluator's tests: a mesh with its GPU scene on a lavapipe context and its
// CPU tracer, settings and prepared values as the bake would make them, jobs on the mesh's
// triangles, and the CPU evaluator's answer for the same jobs.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "analytic_scenes.h"
#include "bake/embree_tracer.h"
#include "gpu/vulkan_fixture.h"
#include "gpu/vulkan_scene.h"
#include "meshmaps/directions.h"
#include "meshmaps/gpu/mesh_maps_vulkan.h"
#include "meshmaps/hit_frames.h"
#include "meshmaps/secondary_cpu.h"
#include "meshmaps/secondary_inputs.h"
#include "meshmaps/secondary_rays.h"

namespace kr::test {

struct GpuBake {
    Mesh mesh;
    std::vector<int32_t> groups;  // per triangle; empty: none
    std::unique_ptr<vk::Context> context;
    std::unique_ptr<VulkanScene> scene;
    std::unique_ptr<EmbreeTracer> cpu;

    explicit GpuBake(Mesh m, std::vector<int32_t> triangle_groups = {}, const vk::ContextOptions& options = {})
        : mesh(std::move(m)), groups(std::move(triangle_groups)) {
        context = vulkan_context(options);
        if (context) scene = VulkanScene::build(*context, mesh, {}, false);
        cpu = std::make_unique<EmbreeTracer>(mesh, groups, EmbreeOptions{});
    }
    bool ready() const { return scene != nullptr; }

    // The context the low-as-high kernels need: 64-bit floats and integers.
    static vk::ContextOptions exact_options() {
        vk::ContextOptions o;
        o.shader_float64 = o.shader_int64 = 1;
        return o;
    }

    NameGroups name_groups() const {
        NameGroups g;
        g.high_triangle_groups = groups;
        return g;
    }
};

// AO (cosine, no attenuation), thickness and curvature at `rays` rays each, distances 1.
struct Maps {
    MeshMapsSettings s;
    meshmaps::Prepared p;
};

inline Maps all_maps(int rays, float distance = 1.0f) {
    Maps m;
    m.s.ao_enabled = m.s.thickness_enabled = m.s.curvature_enabled = 1;
    m.s.ao_rays = m.s.thickness_rays = m.s.curvature_rays = static_cast<uint32_t>(rays);
    m.s.ao_attenuation = 0;
    m.s.ao_distribution = 1;
    m.p.ao_min = m.p.thickness_min = m.p.bent_min = 1e-4f;
    m.p.ao_max = m.p.thickness_max = m.p.bent_max = distance;
    m.p.ao_cos = cos_half_angle(180);
    m.p.thickness_dirs = direction_set(rays, cos_half_angle(180), 1);
    m.p.curvature_radius = 0.2f;
    m.p.curvature_dirs = direction_set(rays, cos_half_angle(90), 0);
    m.p.bent_dirs = direction_set(rays, cos_half_angle(180), 1);
    return m;
}

inline MeshMapsSecondaryInputs main_inputs(const GpuBake& b, const Maps& m) {
    return meshmaps::stamp_secondary_inputs(meshmaps::make_secondary_inputs(m.s, m.p, b.name_groups()));
}

inline MeshMapsSecondaryInputs bent_inputs(const GpuBake& b, const Maps& m) {
    return meshmaps::stamp_secondary_inputs(meshmaps::fill_noise_inputs(m.s, m.p, b.name_groups()));
}

inline MeshMapsJob job_at(Vec3f p, Vec3f n, uint32_t triangle, uint32_t index) {
    return MeshMapsJob{{p.x, p.y, p.z}, pack_texel(index % 256, index / 256), {n.x, n.y, n.z}, triangle};
}

// One job at the centroid of each of the first `count` triangles (cycling), with the
// interpolated unit normal there.
inline std::vector<MeshMapsJob> centroid_jobs(const Mesh& mesh, size_t count) {
    std::vector<MeshMapsJob> jobs;
    for (size_t i = 0; i < count; ++i) {
        const size_t t = i % mesh.triangles.size();
        const float third = 1.0f / 3.0f;
        Vec3f n;
        if (!meshmaps::interpolate_corner_vec3(mesh, t, third, third, n)) continue;
        jobs.push_back(job_at(meshmaps::triangle_point(mesh, t, third, third), n, static_cast<uint32_t>(t),
                              static_cast<uint32_t>(i)));
    }
    return jobs;
}

inline MeshMapsSecondaryOutput cpu_values(const GpuBake& b, const Maps& m, const std::vector<MeshMapsJob>& jobs) {
    return meshmaps::evaluate_secondary_cpu(*b.cpu, b.mesh, m.s, m.p, jobs, 2, nullptr, b.name_groups(), {}, nullptr);
}

}  // namespace kr::test
