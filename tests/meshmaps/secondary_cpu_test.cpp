// The CPU secondary evaluator over job lists: which normal, name group and excluded triangle
// each map's rays get, low-surface records and their index map, the block split, cancellation,
// errors, and values that do not depend on the thread count.
#include "meshmaps/secondary_cpu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <random>

#include "analytic_scenes.h"
#include "bake/embree_tracer.h"
#include "core/error.h"
#include "meshmaps/directions.h"
#include "meshmaps/hit_frames.h"

namespace kr::meshmaps {
namespace {

using test::add_horizontal;

// Counts its traces and throws on every one when asked to.
class CountingTracer final : public Tracer {
public:
    explicit CountingTracer(bool fail) : fail_(fail) {}
    std::string describe() const override { return "counting"; }
    RayHit trace(const RayQuery&) const override {
        ++traces;
        if (fail_) throw Error("tracer failed");
        return RayHit{};
    }
    RayHit trace_excluding(const RayQuery& q, int32_t) const override { return trace(q); }
    bool is_gpu() const override { return false; }
    bool verify_hit(const RayQuery&, RayHit&) const override { return false; }
    bool has_name_groups() const override { return false; }
    TracerStats stats() const override { return {}; }
    mutable std::atomic<uint64_t> traces{0};

private:
    bool fail_;
};

MeshMapsJob job_at(Vec3f p, Vec3f n, uint32_t triangle, uint32_t x, uint32_t y) {
    return MeshMapsJob{{p.x, p.y, p.z}, pack_texel(x, y), {n.x, n.y, n.z}, triangle};
}

MeshMapsSettings all_maps(int rays) {
    MeshMapsSettings s;
    s.ao_enabled = s.thickness_enabled = s.curvature_enabled = 1;
    s.ao_rays = s.thickness_rays = s.curvature_rays = static_cast<uint32_t>(rays);
    s.ao_attenuation = 0;
    return s;
}

Prepared all_prepared(int rays) {
    Prepared p;
    p.ao_min = p.thickness_min = p.bent_min = 1e-4f;
    p.ao_max = p.thickness_max = 1.0f;
    p.ao_cos = cos_half_angle(180);
    p.thickness_dirs = direction_set(rays, cos_half_angle(180), 1);
    p.curvature_radius = 0.05f;
    p.curvature_dirs = direction_set(rays, cos_half_angle(90), 0);
    return p;
}

TEST(EvaluateSecondaryCpu, EmptyListTouchesNothing) {
    const CountingTracer tracer(true);
    const Mesh none;
    const MeshMapsSecondaryOutput out =
        evaluate_secondary_cpu(tracer, none, all_maps(8), all_prepared(8), {}, 4, nullptr, {}, {}, nullptr);
    EXPECT_TRUE(out.values.empty());
    EXPECT_EQ(out.rays, 0u);
    EXPECT_EQ(tracer.traces.load(), 0u);
}

TEST(EvaluateSecondaryCpu, CancelAndErrors) {
    Mesh m;
    add_horizontal(m, 0, 1, true);
    const std::vector<MeshMapsJob> jobs(5000, job_at({0, 0, 0}, {0, 1, 0}, 0, 1, 1));
    const std::atomic<bool> cancel{true};
    const CountingTracer quiet(false);
    EXPECT_THROW(evaluate_secondary_cpu(quiet, m, all_maps(8), all_prepared(8), jobs, 4, &cancel, {}, {}, nullptr),
                 Cancelled);
    EXPECT_EQ(quiet.traces.load(), 0u);
    const CountingTracer failing(true);
    try {
        evaluate_secondary_cpu(failing, m, all_maps(8), all_prepared(8), jobs, 4, nullptr, {}, {}, nullptr);
        ADD_FAILURE() << "the tracer's error was lost";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "tracer failed");
    }
    // Secondary rays pass the tracer's range check like every other ray: a job far out, or one
    // whose normal is not a number, ends the call with the tracer's error, never reaches Embree.
    const EmbreeTracer tracer(m, {}, EmbreeOptions{});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const MeshMapsJob bad_jobs[] = {job_at({3e18f, 0, 0}, {0, 1, 0}, 0, 0, 0), job_at({0, 0, 0}, {nan, nan, nan}, 0, 0, 0)};
    for (const MeshMapsJob& bad : bad_jobs) {
        std::vector<MeshMapsJob> list(100, job_at({0, 0, 0}, {0, 1, 0}, 0, 1, 1));
        list[57] = bad;
        try {
            evaluate_secondary_cpu(tracer, m, all_maps(8), all_prepared(8), list, 4, nullptr, {}, {}, nullptr);
            ADD_FAILURE() << "a ray outside the tracer's range was traced";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("a ray outside the range the tracer supports", 0), 0u) << e.what();
        }
    }
}

// A floor (object 0) under a ceiling (object 1) at 0.3: AO, thickness and curvature groups
// follow their own same-name rule.
TEST(EvaluateSecondaryCpu, SameNameRulesPerMap) {
    Mesh m;
    add_horizontal(m, 0, 5, true, 0);
    add_horizontal(m, 0.3f, 5, false, 1);
    const std::vector<int32_t> triangle_groups = {0, 0, 1, 1};
    const EmbreeTracer tracer(m, triangle_groups, EmbreeOptions{});
    NameGroups groups;
    groups.high_triangle_groups = triangle_groups;
    // The second job, on the floor's name between the two, looks up at the ceiling for its
    // thickness.
    const std::vector<MeshMapsJob> jobs = {job_at({0, 0, 0}, {0, 1, 0}, 0, 3, 4),
                                           job_at({0, 0.15f, 0}, {0, -1, 0}, 1, 3, 4)};
    for (const uint32_t rule : {0u, 1u}) {
        MeshMapsSettings s = all_maps(16);
        s.curvature_enabled = 0;
        s.ao_self_occlusion = s.thickness_self_occlusion = rule;
        const MeshMapsSecondaryOutput out =
            evaluate_secondary_cpu(tracer, m, s, all_prepared(16), jobs, 2, nullptr, groups, {}, nullptr);
        ASSERT_EQ(out.values.size(), 8u);
        if (rule == 1) {
            EXPECT_EQ(out.values[0], 1.0f);  // the ceiling is another object
            EXPECT_EQ(out.values[5], 1.0f);
        } else {
            EXPECT_LT(out.values[0], 0.5f);
            EXPECT_LT(out.values[5], 0.5f);
        }
        EXPECT_EQ(out.values[2], 0.0f);  // curvature off
        EXPECT_EQ(out.values[3], 0.0f);
        EXPECT_EQ(out.rays, 2u * 32u);
    }
}

// Under low-as-high a job carries a low-surface record: its normal steers thickness (and
// weighted AO), and the rays never find the job's own triangle again.
TEST(EvaluateSecondaryCpu, LowSurfacesSteerAndExclude) {
    // One large triangle at y = 0 facing up.
    Mesh m;
    m.objects = {"floor"};
    m.positions = {{-10, 0, 10}, {10, 0, 10}, {0, 0, -20}};
    Triangle tri;
    for (int k = 0; k < 3; ++k) tri.corners[k].position = static_cast<uint32_t>(k);
    m.triangles = {tri};
    const EmbreeTracer tracer(m, {}, EmbreeOptions{});
    MeshMapsSettings s = all_maps(8);
    s.ao_enabled = s.curvature_enabled = 0;
    const Prepared p = all_prepared(8);
    // A point just under the floor whose low surface faces down: thickness looks up through
    // the floor triangle 0.
    const MeshMapsJob job = job_at({0, -0.01f, 0}, {0, -1, 0}, 0, 0, 0);
    LowSurface down;
    down.normal[1] = -1;
    LowSurface up;
    up.normal[1] = 1;
    const MeshMapsSecondaryOutput plain =
        evaluate_secondary_cpu(tracer, m, s, p, {job}, 1, nullptr, {}, {}, nullptr);
    EXPECT_LT(plain.values[1], 0.1f);  // without a record the floor above counts
    const MeshMapsSecondaryOutput own =
        evaluate_secondary_cpu(tracer, m, s, p, {job}, 1, nullptr, {}, {down}, nullptr);
    EXPECT_EQ(own.values[1], 1.0f);  // its own triangle is excluded
    // The index map picks each job's record.
    const std::vector<uint64_t> index = {1, 0, 1};
    const MeshMapsSecondaryOutput mapped =
        evaluate_secondary_cpu(tracer, m, s, p, {job, job, job}, 1, nullptr, {}, {down, up}, &index);
    EXPECT_EQ(mapped.values[1], 1.0f);  // up: looks down into open space
    EXPECT_EQ(mapped.values[5], 1.0f);  // down: looks up, its own triangle excluded
    EXPECT_EQ(mapped.values[9], 1.0f);
    // With a second triangle the "up" record would find under the point, the map matters.
    Mesh two = m;
    add_horizontal(two, -0.05f, 50, true);
    const EmbreeTracer tracer2(two, {}, EmbreeOptions{});
    const MeshMapsSecondaryOutput seen =
        evaluate_secondary_cpu(tracer2, two, s, p, {job, job}, 1, nullptr, {}, {down, up}, &index);
    EXPECT_LT(seen.values[1], 0.2f);   // job 0 -> record 1 (up): the lower floor lies behind it
    EXPECT_EQ(seen.values[5], 1.0f);   // job 1 -> record 0 (down): own triangle excluded
}

TEST(EvaluateSecondaryCpu, NormalMapCurvatureIsLeftToTheField) {
    Mesh m;
    add_horizontal(m, 0, 5, true);
    const EmbreeTracer tracer(m, {}, EmbreeOptions{});
    MeshMapsSettings s = all_maps(8);
    s.ao_enabled = s.thickness_enabled = 0;
    s.curvature_from_normal_map = 1;
    LowSurface ls;
    ls.normal[1] = 1;
    const MeshMapsSecondaryOutput out = evaluate_secondary_cpu(tracer, m, s, all_prepared(8), {job_at({0, 0, 0}, {0, 1, 0}, 0, 0, 0)},
                                                               1, nullptr, {}, {ls}, nullptr);
    EXPECT_EQ(out.values, std::vector<float>(4, 0.0f));
    EXPECT_EQ(out.rays, 0u);
}

// 4097 jobs and more make several blocks; every value and the ray total are the same on one
// thread and on eight, also with self exclusion (low-surface records) and name groups, where
// every ray goes through the tracer's filter from many threads at once.
TEST(EvaluateSecondaryCpu, ThreadCountDoesNotMatter) {
    Mesh m = test::uv_sphere(0.5f, 24, 48, false);
    for (auto& p : m.positions) p.y += 0.5f;
    const size_t sphere_triangles = m.triangles.size();
    add_horizontal(m, 0, 3, true, 1);
    std::vector<int32_t> triangle_groups(m.triangles.size(), 0);
    for (size_t t = sphere_triangles; t < triangle_groups.size(); ++t) triangle_groups[t] = 1;
    const EmbreeTracer tracer(m, triangle_groups, EmbreeOptions{});
    NameGroups groups;
    groups.high_triangle_groups = triangle_groups;
    std::mt19937 random(17);
    std::uniform_int_distribution<uint32_t> pick(0, static_cast<uint32_t>(m.triangles.size() - 1));
    std::uniform_real_distribution<float> weight(0.05f, 0.45f);
    std::vector<MeshMapsJob> jobs;
    std::vector<LowSurface> surfaces;
    while (jobs.size() < 9000) {
        const uint32_t t = pick(random);
        const float u = weight(random), v = weight(random);
        Vec3f n;
        if (!interpolate_corner_vec3(m, t, u, v, n)) continue;
        const Triangle& tri = m.triangles[t];
        const Vec3f& a = m.positions[tri.corners[0].position];
        const Vec3f& b = m.positions[tri.corners[1].position];
        const Vec3f& c = m.positions[tri.corners[2].position];
        const float w = 1 - u - v;
        const Vec3f p{w * a.x + u * b.x + v * c.x, w * a.y + u * b.y + v * c.y, w * a.z + u * b.z + v * c.z};
        const auto i = static_cast<uint32_t>(jobs.size());
        jobs.push_back(job_at(p, n, t, i % 256, i / 256));
        LowSurface ls;
        ls.normal[0] = n.x;
        ls.normal[1] = n.y;
        ls.normal[2] = n.z;
        ls.b1 = u;
        ls.b2 = v;
        surfaces.push_back(ls);
    }
    const Prepared p = all_prepared(12);
    for (int config = 0; config < 3; ++config) {
        MeshMapsSettings s = all_maps(12);
        if (config == 2) s.ao_self_occlusion = s.thickness_self_occlusion = s.curvature_self_intersection = 1;
        const std::vector<LowSurface> none;
        const std::vector<LowSurface>& ls = config == 1 ? surfaces : none;
        const MeshMapsSecondaryOutput one = evaluate_secondary_cpu(tracer, m, s, p, jobs, 1, nullptr, groups, ls, nullptr);
        const MeshMapsSecondaryOutput eight =
            evaluate_secondary_cpu(tracer, m, s, p, jobs, 8, nullptr, groups, ls, nullptr);
        ASSERT_EQ(one.values.size(), jobs.size() * 4);
        ASSERT_EQ(eight.values.size(), one.values.size());
        EXPECT_EQ(std::memcmp(one.values.data(), eight.values.data(), one.values.size() * sizeof(float)), 0) << config;
        EXPECT_EQ(one.rays, eight.rays);
        EXPECT_GT(one.rays, jobs.size() * 24);
        // Every value is where its map says; curvature is mostly about 1 / 0.5 on the sphere.
        size_t sphere_jobs = 0, near_two = 0;
        for (size_t i = 0; i < jobs.size(); ++i) {
            EXPECT_GE(one.values[4 * i], 0.0f);
            EXPECT_LE(one.values[4 * i], 1.0f);
            EXPECT_GE(one.values[4 * i + 1], 0.0f);
            EXPECT_LE(one.values[4 * i + 1], 1.0f);
            EXPECT_EQ(one.values[4 * i + 3], 0.0f);
            if (jobs[i].triangle < sphere_triangles) {
                ++sphere_jobs;
                if (std::fabs(one.values[4 * i + 2] - 2.0f) < 0.2f) ++near_two;
            }
        }
        EXPECT_GT(near_two, sphere_jobs * 8 / 10) << config;
    }
}

}  // namespace
}  // namespace kr::meshmaps
