// The GPU secondary evaluator on low-as-high jobs (lavapipe): every job carries its low
// surface, the rays never find the job's own triangle, AO may turn about the low surface and
// weigh its rays by the job normal, and jobs the GPU cannot settle exactly come back marked
// uncertain for the CPU to evaluate again, as the band evaluation does with exact GPU bakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "bake/low_prep.h"
#include "meshmaps/cv_image.h"
#include "meshmaps/normal_map_input.h"
#include "meshmaps/uv_gradients.h"
#include "gpu_evaluator_fixture.h"

namespace kr {
namespace {

using test::GpuBake;

// A tilted unit normal: the low surface of a normal map that leans every job a little.
Vec3f leaned(const Vec3f& n, uint32_t k) {
    const float a = 0.15f * std::sin(0.7f * static_cast<float>(k));
    const float c = 0.15f * std::cos(1.3f * static_cast<float>(k));
    Vec3f out;
    return normalize(Vec3f{n.x + a, n.y + c, n.z - a}, out) ? out : n;
}

// Jobs on every triangle of the mesh at barycentrics (b1, b2), their low surfaces leaned.
struct LahJobs {
    std::vector<MeshMapsJob> jobs;
    std::vector<LowSurface> lows;
};

LahJobs lah_jobs(const Mesh& mesh, float b1, float b2, uint32_t first_index) {
    LahJobs out;
    for (size_t t = 0; t < mesh.triangles.size(); ++t) {
        Vec3f n;
        if (!meshmaps::interpolate_corner_vec3(mesh, t, b1, b2, n)) continue;
        const auto index = static_cast<uint32_t>(first_index + t);
        out.jobs.push_back(
            test::job_at(meshmaps::triangle_point(mesh, t, b1, b2), n, static_cast<uint32_t>(t), index));
        LowSurface ls;
        const Vec3f g = leaned(n, index);
        ls.normal[0] = g.x;
        ls.normal[1] = g.y;
        ls.normal[2] = g.z;
        ls.b1 = b1;
        ls.b2 = b2;
        out.lows.push_back(ls);
    }
    return out;
}

Mesh sphere_over_floor() {
    Mesh mesh = test::uv_sphere(1, 16, 32, false);
    test::add_horizontal(mesh, -1.2f, 3, true);
    return mesh;
}

TEST(MeshMapsVulkanLowAsHigh, AgreesWithTheCpuAfterTheUncertainJobsAreRedone) {
    const GpuBake b(sphere_over_floor());
    ASSERT_TRUE(b.ready());
    const int rays = 32;
    for (const bool weighted : {false, true}) {
        SCOPED_TRACE(weighted ? "weighted" : "perturbed");
        test::Maps m = test::all_maps(rays);
        m.p.lah_weighted = weighted;
        // Centroid jobs, and jobs a hair from an edge of their low triangle.
        LahJobs all = lah_jobs(b.mesh, 1.0f / 3, 1.0f / 3, 0);
        const LahJobs edge = lah_jobs(b.mesh, 0.004f, 0.5f, 4096);
        const size_t centroids = all.jobs.size();
        all.jobs.insert(all.jobs.end(), edge.jobs.begin(), edge.jobs.end());
        all.lows.insert(all.lows.end(), edge.lows.begin(), edge.lows.end());

        MeshMapsSecondaryInputs in = test::main_inputs(b, m);
        in.low_surfaces = all.lows;
        MeshMapsGpuTimes times;
        MeshMapsSecondaryOutput out = trace_mesh_maps_vulkan(*b.context, *b.scene, all.jobs, in, {}, &times);
        const MeshMapsSecondaryOutput cpu = meshmaps::evaluate_secondary_cpu(
            *b.cpu, b.mesh, m.s, m.p, all.jobs, 2, nullptr, b.name_groups(), all.lows, nullptr);
        ASSERT_EQ(out.values.size(), cpu.values.size());
        EXPECT_EQ(times.upload_bytes >= all.lows.size() * sizeof(LowSurface), true);

        // Every job near its low triangle's edge is uncertain; most centroids are not.
        size_t uncertain_centroids = 0;
        for (size_t j = 0; j < all.jobs.size(); ++j) {
            if (j >= centroids) EXPECT_EQ(out.values[4 * j + 3], 1.0f) << j;
            else uncertain_centroids += out.values[4 * j + 3] > 0.0f ? 1 : 0;
        }
        EXPECT_LT(uncertain_centroids, centroids / 4);

        // The uncertain jobs evaluated again on the CPU, as an exact GPU bake does.
        for (size_t j = 0; j < all.jobs.size(); ++j)
            if (out.values[4 * j + 3] > 0.0f)
                for (int k = 0; k < 3; ++k) out.values[4 * j + k] = cpu.values[4 * j + k];
        size_t ao_close = 0, th_close = 0, cv_close = 0;
        for (size_t j = 0; j < all.jobs.size(); ++j) {
            const float* g = &out.values[4 * j];
            const float* c = &cpu.values[4 * j];
            ao_close += std::abs(g[0] - c[0]) <= 1.0f / rays ? 1 : 0;
            th_close += std::abs(g[1] - c[1]) <= 1.0f / rays ? 1 : 0;
            cv_close += std::abs(g[2] - c[2]) <= 1e-3f + 0.01f * std::abs(c[2]) ? 1 : 0;
        }
        const double n = static_cast<double>(all.jobs.size());
        EXPECT_GE(ao_close / n, 0.99);
        EXPECT_GE(th_close / n, 0.99);
        EXPECT_GE(cv_close / n, 0.97);
        EXPECT_NEAR(static_cast<double>(out.rays), static_cast<double>(cpu.rays), 0.01 * static_cast<double>(cpu.rays));
    }
}

TEST(MeshMapsVulkanLowAsHigh, LowSurfaceAndOwnTriangle) {
    // One triangle at height 0 over one at -0.5, both facing up. Jobs on the upper triangle sit
    // a hair off it, as rounding leaves low-as-high points; distances of 1, no attenuation.
    Mesh mesh;
    test::add_horizontal(mesh, 0, 2, true);
    mesh.triangles.pop_back();
    test::add_horizontal(mesh, -0.5f, 2, true);
    mesh.triangles.pop_back();
    const GpuBake b(std::move(mesh));
    ASSERT_TRUE(b.ready());
    test::Maps m = test::all_maps(16);
    m.s.curvature_enabled = 0;
    m.p.ao_min = m.p.thickness_min = 0.0f;
    const Vec3f up{0, 1, 0}, down{0, -1, 0};
    struct Case {
        const char* name;
        float offset;  // of the job point from the upper triangle
        Vec3f low;     // the low surface's normal; the job normal is up
        float ao, thickness;
    };
    // Above it, thickness looks down past the job's own triangle to the lower one; turned by a
    // low surface that faces down, thickness looks up into the open. Below it, occlusion rays
    // pass through the job's own triangle into the open.
    const Case cases[] = {{"above", 1e-3f, up, 1.0f, 0.5f}, {"turned", 1e-3f, down, 1.0f, 1.0f},
                          {"below", -1e-3f, up, 1.0f, 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<MeshMapsJob> jobs;
        std::vector<LowSurface> lows;
        for (uint32_t k = 0; k < 8; ++k) {
            const float b1 = 0.2f + 0.05f * static_cast<float>(k % 4), b2 = 0.2f + 0.05f * static_cast<float>(k / 4);
            Vec3f p = meshmaps::triangle_point(b.mesh, 0, b1, b2);
            p.y += c.offset;
            jobs.push_back(test::job_at(p, up, 0, k));
            LowSurface ls;
            ls.normal[0] = c.low.x;
            ls.normal[1] = c.low.y;
            ls.normal[2] = c.low.z;
            ls.b1 = b1;
            ls.b2 = b2;
            lows.push_back(ls);
        }
        MeshMapsSecondaryInputs in = test::main_inputs(b, m);
        in.low_surfaces = lows;
        const MeshMapsSecondaryOutput out = trace_mesh_maps_vulkan(*b.context, *b.scene, jobs, in, {}, nullptr);
        const MeshMapsSecondaryOutput cpu = meshmaps::evaluate_secondary_cpu(*b.cpu, b.mesh, m.s, m.p, jobs, 2,
                                                                             nullptr, b.name_groups(), lows, nullptr);
        ASSERT_EQ(out.values.size(), 4 * jobs.size());
        for (size_t k = 0; k < jobs.size(); ++k) {
            EXPECT_EQ(out.values[4 * k], c.ao);
            EXPECT_NEAR(out.values[4 * k], cpu.values[4 * k], 1.0 / 16);
            EXPECT_NEAR(out.values[4 * k + 1], cpu.values[4 * k + 1], 1.0 / 16);
            if (c.thickness == 1.0f) {
                EXPECT_EQ(out.values[4 * k + 1], 1.0f);
            } else if (c.thickness > 0.0f) {
                EXPECT_GT(out.values[4 * k + 1], c.thickness);
            }
        }
        EXPECT_EQ(out.rays, jobs.size() * 32);
    }
}

// A normal map over the sphere's UV layout: a gentle pattern of leaned directions, 8-bit.
tex::ImageData bumpy_map(int side) {
    tex::ImageData image(side, side, 3, tex::ComponentType::u8);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const size_t at = 3 * (static_cast<size_t>(y) * side + x);
            image.bytes[at] = static_cast<uint8_t>(128 + 40 * std::sin(0.9 * x));
            image.bytes[at + 1] = static_cast<uint8_t>(128 + 40 * std::cos(0.7 * y));
            image.bytes[at + 2] = 230;
        }
    return image;
}

// Low-surface mesh curvature read through the low normal field and the normal map: the
// normal-field kernels against the CPU evaluator, with and without the map's detail only, on
// a sphere of radius 1 and of radius 1e-10 (whose face normals square below the float range),
// where both give the unit sphere's curvatures times 1e10.
TEST(MeshMapsVulkanLowAsHigh, NormalFieldCurvatureAgreesWithTheCpu) {
    const tex::ImageData map = bumpy_map(32);
    const int rays = 32;
    std::vector<float> unit_values[2];
    for (const float scale : {1.0f, 1e-10f}) {
        const GpuBake b(test::uv_sphere(scale, 12, 24, false), {}, GpuBake::exact_options());
        ASSERT_TRUE(b.ready());
        uint64_t without_normal = 0;
        const std::vector<CornerFrame> frames = compute_corner_tangents(b.mesh, without_normal);
        for (const bool detail : {false, true}) {
            SCOPED_TRACE(testing::Message() << scale << (detail ? " detail" : " full"));
            test::Maps m = test::all_maps(rays);
            m.s.ao_enabled = m.s.thickness_enabled = 0;
            m.s.low_as_high = 1;
            m.s.links.normal_map = &map;
            m.p.curvature_radius *= scale;
            m.p.normal_map = &map;
            m.p.normal_field = build_tangent_frames(b.mesh, frames);
            m.p.field_detail = detail;
            LahJobs all = lah_jobs(b.mesh, 1.0f / 3, 1.0f / 3, 0);
            const LahJobs off = lah_jobs(b.mesh, 0.2f, 0.5f, 2048);
            all.jobs.insert(all.jobs.end(), off.jobs.begin(), off.jobs.end());
            all.lows.insert(all.lows.end(), off.lows.begin(), off.lows.end());

            MeshMapsSecondaryInputs in = test::main_inputs(b, m);
            in.low_surfaces = all.lows;
            MeshMapsSecondaryOutput out = trace_mesh_maps_vulkan(*b.context, *b.scene, all.jobs, in, {}, nullptr);
            const MeshMapsSecondaryOutput cpu = meshmaps::evaluate_secondary_cpu(
                *b.cpu, b.mesh, m.s, m.p, all.jobs, 2, nullptr, b.name_groups(), all.lows, nullptr);
            ASSERT_EQ(out.values.size(), cpu.values.size());
            for (size_t j = 0; j < all.jobs.size(); ++j)
                if (out.values[4 * j + 3] > 0.0f) out.values[4 * j + 2] = cpu.values[4 * j + 2];
            std::vector<float>& unit = unit_values[detail ? 1 : 0];
            if (scale == 1.0f) unit.clear();
            size_t close = 0, as_at_unit_scale = 0;
            for (size_t j = 0; j < all.jobs.size(); ++j) {
                const float g = out.values[4 * j + 2] * scale, c = cpu.values[4 * j + 2] * scale;
                close += std::abs(g - c) <= 1e-3f + 0.01f * std::abs(c) ? 1 : 0;
                if (scale == 1.0f)
                    unit.push_back(g);
                else if (j < unit.size())
                    as_at_unit_scale += std::abs(g - unit[j]) <= 1e-3f + 0.01f * std::abs(unit[j]) ? 1 : 0;
            }
            const double n = static_cast<double>(all.jobs.size());
            EXPECT_GE(close / n, 0.97);
            if (scale != 1.0f) {
                EXPECT_GE(as_at_unit_scale / n, 0.97);
            }
            EXPECT_NEAR(static_cast<double>(out.rays), static_cast<double>(cpu.rays),
                        0.01 * static_cast<double>(cpu.rays));
        }
    }
}

// Low-surface mesh curvature read through the encoded curvature image, made by the bake's own
// row pass from the normal map: the GPU's image kernels against the CPU evaluator, on jobs made
// as the bake makes them (the normal-mapped normal at the job's UV, in the texel under it).
TEST(MeshMapsVulkanLowAsHigh, EncodedCurvatureImageAgreesWithTheCpu) {
    const GpuBake b(test::uv_sphere(1, 12, 24, false), {}, GpuBake::exact_options());
    ASSERT_TRUE(b.ready());
    const tex::ImageData map = bumpy_map(32);
    const int side = 32, rays = 32;
    test::Maps m = test::all_maps(rays);
    m.s.ao_enabled = m.s.thickness_enabled = 0;
    m.s.low_as_high = 1;
    m.s.width = m.s.height = side;
    m.s.links.normal_map = &map;
    const LowPrep prep(b.mesh, {}, m.s);
    const std::vector<TriangleUvGradient> gradients = triangle_uv_gradients(b.mesh);
    m.p.normal_map = &map;
    m.p.normal_field = build_tangent_frames(b.mesh, prep.corner_frames());
    // A field-only bake's inputs for the same jobs: what the image replaces.
    const MeshMapsSecondaryInputs field_only = test::main_inputs(b, m);
    meshmaps::allocate_cv_image(m.p.cv_image, side, side);
    meshmaps::fill_cv_image(m.p.cv_image, prep, m.s, gradients, m.p, 2);

    const auto texel_of = [&](double f) { return static_cast<uint32_t>(std::clamp(f * side, 0.0, side - 1.0)); };
    std::vector<MeshMapsJob> jobs;
    std::vector<LowSurface> lows;
    for (size_t t = 0; t < b.mesh.triangles.size(); ++t) {
        for (const auto& [b1, b2] : {std::pair{1.0 / 3, 1.0 / 3}, {0.2, 0.5}}) {
            const Triangle& tri = b.mesh.triangles[t];
            double uv[2] = {0, 0};
            for (int k = 0; k < 3; ++k) {
                const double w = k == 0 ? 1.0 - b1 - b2 : k == 1 ? b1 : b2;
                uv[0] += w * b.mesh.uvs[static_cast<size_t>(tri.corners[k].uv)].u;
                uv[1] += w * b.mesh.uvs[static_cast<size_t>(tri.corners[k].uv)].v;
            }
            LowSurface record;
            const Vec3f n = normal_from_normal_map(prep.corner_frames(), gradients[t], t, b1, b2, uv[0], uv[1], &map,
                                                   false, record);
            const Vec3f p = meshmaps::triangle_point(b.mesh, t, static_cast<float>(b1), static_cast<float>(b2));
            jobs.push_back(MeshMapsJob{{p.x, p.y, p.z}, pack_texel(texel_of(uv[0]), texel_of(1.0 - uv[1])),
                                       {n.x, n.y, n.z}, static_cast<uint32_t>(t)});
            lows.push_back(record);
        }
    }

    MeshMapsSecondaryInputs in = test::main_inputs(b, m);
    ASSERT_EQ(in.cv_image.size(), 4u * side * side);
    in.low_surfaces = lows;
    MeshMapsSecondaryOutput out = trace_mesh_maps_vulkan(*b.context, *b.scene, jobs, in, {}, nullptr);
    const MeshMapsSecondaryOutput cpu = meshmaps::evaluate_secondary_cpu(*b.cpu, b.mesh, m.s, m.p, jobs, 2, nullptr,
                                                                         b.name_groups(), lows, nullptr);
    MeshMapsSecondaryInputs without = field_only;
    without.low_surfaces = lows;
    const MeshMapsSecondaryOutput field = trace_mesh_maps_vulkan(*b.context, *b.scene, jobs, without, {}, nullptr);
    ASSERT_EQ(out.values.size(), cpu.values.size());
    // Jobs the GPU marks uncertain are the CPU's to evaluate again, as the bake does.
    for (size_t j = 0; j < jobs.size(); ++j)
        if (out.values[4 * j + 3] > 0.0f) out.values[4 * j + 2] = cpu.values[4 * j + 2];
    // The kernels read the image at f32 UVs where the host reads it at f64 ones: not the same
    // bits, but far closer than the field's curvature is to the image's.
    size_t apart_from_field = 0;
    for (size_t j = 0; j < jobs.size(); ++j) {
        const float g = out.values[4 * j + 2], c = cpu.values[4 * j + 2], f = field.values[4 * j + 2];
        EXPECT_NEAR(g, c, 1e-4f * (1.0f + std::abs(c))) << j;
        apart_from_field += std::abs(g - f) > 1e-3f + 0.01f * std::abs(f) ? 1 : 0;
    }
    EXPECT_GE(static_cast<double>(apart_from_field) / static_cast<double>(jobs.size()), 0.5)
        << "the image does not reach the kernel";
    EXPECT_NEAR(static_cast<double>(out.rays), static_cast<double>(cpu.rays), 0.01 * static_cast<double>(cpu.rays));
}

}  // namespace
}  // namespace kr
