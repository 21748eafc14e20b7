// Ambient occlusion, thickness and bent normals of single points in scenes whose answers are
// known in closed form, through the Embree tracer.
#include "meshmaps/secondary_rays.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "analytic_scenes.h"
#include "bake/embree_tracer.h"
#include "meshmaps/directions.h"

namespace kr::meshmaps {
namespace {

using test::add_horizontal;
using test::add_quad;

constexpr int kRays = 64;
constexpr float kMin = 0x1p-10f;  // exact in every sum below

MeshMapsSettings ao_settings(int distribution, bool ground = false, float offset = 0) {
    MeshMapsSettings s;
    s.ao_enabled = 1;
    s.ao_rays = kRays;
    s.ao_distribution = static_cast<uint32_t>(distribution);
    s.ao_ground_plane = ground ? 1 : 0;
    s.ao_ground_offset = offset;
    return s;
}

Prepared ao_prepared(float max, int attenuation, float spread = 180) {
    Prepared p;
    p.ao_min = kMin;
    p.ao_max = max;
    p.ao_cos = cos_half_angle(spread);
    p.ao_smooth = attenuation == 1 ? 1.0f : 0.0f;
    p.ao_linear = attenuation == 2 ? 1.0f : 0.0f;
    return p;
}

// A floor at y = 0 under a ceiling at y = d, both wide enough for every ray that can reach
// the ceiling within `reach`.
Mesh floor_and_ceiling(float d, float reach) {
    Mesh m;
    add_horizontal(m, 0, 4 * reach, true);
    add_horizontal(m, d, 4 * reach, false);
    return m;
}

const Vec3f kUp{0, 1, 0};
const Vec3f kOrigin{0, 0, 0};

TEST(OcclusionRays, LonePlaneIsOpen) {
    Mesh m;
    add_horizontal(m, 0, 10, true);
    const EmbreeTracer tracer(m, {}, EmbreeOptions{});
    for (const int distribution : {0, 1})
        for (const int attenuation : {0, 1, 2})
            for (const int32_t exclude : {-1, 0}) {
                uint64_t rays = 0;
                const float ao = occlusion_rays_cpu(tracer, ao_settings(distribution), ao_prepared(1, attenuation),
                                                    kOrigin, kUp, 5, 7, rays, -1, nullptr, exclude);
                EXPECT_EQ(ao, 1.0f) << distribution << " " << attenuation;
                EXPECT_EQ(rays, uint64_t(kRays));
            }
}

// Under a ceiling at distance d with maximum M > d, a ray at polar cosine z reaches it at d / z,
// within M exactly when z > d / M.
TEST(OcclusionRays, CeilingGivesTheClosedForms) {
    const float d = 0.3f, max = 1.0f;
    const Mesh m = floor_and_ceiling(d, max);
    const EmbreeTracer tracer(m, {}, EmbreeOptions{});
    const double r = double(d) / max;
    struct Case {
        int distribution, attenuation;
        double expected;
    } cases[] = {
        {0, 0, r},                          // uniform, hits count 0: the share of rays below d / M
        {1, 0, r * r},                      // cosine-weighted
        {0, 2, r * (1 + std::log(1 / r))},  // uniform, a hit at t counts t / M
    };
    for (const Case& c : cases)
        for (uint32_t x = 0; x < 8; ++x) {
            uint64_t rays = 0;
            const float ao = occlusion_rays_cpu(tracer, ao_settings(c.distribution), ao_prepared(max, c.attenuation),
                                                kOrigin, kUp, x, 3 * x, rays, -1, nullptr, -1);
            EXPECT_NEAR(ao, c.expected, 1.0 / kRays + 1e-6) << c.distribution << " " << c.attenuation << " " << x;
        }
    // A maximum below the ceiling's distance sees nothing.
    uint64_t rays = 0;
    EXPECT_EQ(occlusion_rays_cpu(tracer, ao_settings(0), ao_prepared(0.29f, 0), kOrigin, kUp, 1, 1, rays, -1, nullptr,
                                 -1),
              1.0f);
}

TEST(OcclusionRays, EmptyWindowCountsRaysAndTracesNone) {
    const Mesh m = floor_and_ceiling(0.3f, 1);
    const EmbreeTracer tracer(m, {}, EmbreeOptions{});
    Prepared p = ao_prepared(1, 0);
    p.ao_min = p.ao_max;
    uint64_t rays = 0;
    EXPECT_EQ(occlusion_rays_cpu(tracer, ao_settings(1), p, kOrigin, kUp, 0, 0, rays, -1, nullptr, -1), 1.0f);
    EXPECT_EQ(rays, uint64_t(kRays));
}

TEST(OcclusionRays, WeightingNormalWeighsRaysByFacing) {
    const Mesh m = floor_and_ceiling(0.3f, 1);
    const EmbreeTracer tracer(m, {}, EmbreeOptions{});
    uint64_t rays = 0;
    // Every ray leaves the upper hemisphere; none faces down, so nothing weighs: open.
    const Vec3f down{0, -1, 0};
    EXPECT_EQ(occlusion_rays_cpu(tracer, ao_settings(1), ao_prepared(1, 0), kOrigin, kUp, 2, 2, rays, -1, &down, -1),
              1.0f);
    // Weighted by the sampling normal itself, steep rays (which hit) count most: darker than
    // the plain cosine-weighted share.
    const float plain =
        occlusion_rays_cpu(tracer, ao_settings(1), ao_prepared(1, 0), kOrigin, kUp, 2, 2, rays, -1, nullptr, -1);
    const float weighted =
        occlusion_rays_cpu(tracer, ao_settings(1), ao_prepared(1, 0), kOrigin, kUp, 2, 2, rays, -1, &kUp, -1);
    EXPECT_LT(weighted, plain);
    EXPECT_GE(weighted, 0.0f);
}

// The world-Y ground plane. A downward face h above it sees it like a ceiling; a point on or
// under it gets nothing from it (it used to count a hit at distance 0 or below, which with
// linear attenuation made the openness negative).
TEST(OcclusionRays, GroundPlane) {
    const float h = 0.25f, max = 1.0f;
    struct Case {
        const char* name;
        float face_y;       // the face carrying the point, facing down
        Vec3f normal;
        int attenuation;
        double expected;
        double tolerance;
    } cases[] = {
        {"face above the plane", h, {0, -1, 0}, 0, h / max, 1.0 / kRays + 1e-6},
        {"face above, linear", h, {0, -1, 0}, 2, h / max * (1 + std::log(max / h)), 1.0 / kRays + 1e-6},
        {"face under the plane", -0.5f, {0, -1, 0}, 2, 1.0, 0.0},
        {"sideways on the plane", 0.0f, {1, 0, 0}, 2, 1.0, 0.0},
        {"upward face above the plane", h, {0, 1, 0}, 0, 1.0, 0.0},
    };
    for (const Case& c : cases) {
        Mesh m;
        add_horizontal(m, c.face_y, 0.01f, c.normal.y > 0);
        const EmbreeTracer tracer(m, {}, EmbreeOptions{});
        const Vec3f p{0, c.face_y, 0};
        for (uint32_t x = 0; x < 4; ++x) {
            uint64_t rays = 0;
            const float ao = occlusion_rays_cpu(tracer, ao_settings(0, true, 0.0f), ao_prepared(max, c.attenuation), p,
                                                c.normal, x, x, rays, -1, nullptr, 0);
            EXPECT_NEAR(ao, c.expected, c.tolerance) << c.name << " " << x;
            EXPECT_GE(ao, 0.0f) << c.name;
            EXPECT_EQ(rays, uint64_t(kRays)) << c.name;
        }
    }
    // Off, the same face sees nothing below it.
    Mesh m;
    add_horizontal(m, h, 0.01f, false);
    const EmbreeTracer tracer(m, {}, EmbreeOptions{});
    uint64_t rays = 0;
    EXPECT_EQ(occlusion_rays_cpu(tracer, ao_settings(0), ao_prepared(max, 0), {0, h, 0}, {0, -1, 0}, 0, 0, rays, -1,
                                 nullptr, 0),
              1.0f);
}

Prepared thickness_prepared(int count, float spread, float max) {
    Prepared p;
    p.thickness_min = kMin;
    p.thickness_max = max;
    p.thickness_dirs = direction_set(count, cos_half_angle(spread), 1);
    return p;
}

// A closed slab between z = 0 (the front, facing +z) and z = -w (the back, facing -z).
Mesh slab(float w) {
    Mesh m;
    const Vec3f front{0, 0, 1}, back{0, 0, -1};
    add_quad(m, {-5, -5, 0}, {5, -5, 0}, {5, 5, 0}, {-5, 5, 0}, 0, &front);
    add_quad(m, {-5, -5, -w}, {-5, 5, -w}, {5, 5, -w}, {5, -5, -w}, 0, &back);
    return m;
}

TEST(ThicknessRays, SlabAndOpenSpace) {
    const float w = 0.25f, max = 1.0f;
    const Mesh m = slab(w);
    const EmbreeTracer tracer(m, {}, EmbreeOptions{});
    const Vec3f n{0, 0, 1};
    for (uint32_t x = 0; x < 4; ++x) {
        uint64_t rays = 0;
        // Straight through: every ray meets the back at w.
        EXPECT_EQ(thickness_rays_cpu(tracer, thickness_prepared(8, 0, max), {0, 0, 0}, n, x, 0, rays, -1, -1), w / max);
        EXPECT_EQ(rays, 8u);
        // The back beyond the maximum, or nothing behind at all: 1.
        EXPECT_EQ(thickness_rays_cpu(tracer, thickness_prepared(8, 0, 0.125f), {0, 0, 0}, n, x, 0, rays, -1, -1),
                  1.0f);
        EXPECT_EQ(thickness_rays_cpu(tracer, thickness_prepared(8, 180, max), {0, 0, 0}, Vec3f{0, 0, -1}, x, 0, rays,
                                     -1, -1),
                  1.0f);
    }
    // Spread over the hemisphere the distances grow (w / cos), so the value lies above w / M.
    uint64_t rays = 0;
    const float spread =
        thickness_rays_cpu(tracer, thickness_prepared(64, 180, max), {0, 0, 0}, n, 0, 0, rays, -1, -1);
    EXPECT_GT(spread, w / max);
    EXPECT_LE(spread, 1.0f);
}

Prepared bent_prepared(float max) {
    Prepared p;
    p.bent_min = kMin;
    p.bent_max = max;
    p.bent_dirs = direction_set(kRays, cos_half_angle(180), 1);
    return p;
}

TEST(ConeRays, BlockedEverywhereKeepsTheNormal) {
    const Mesh m = floor_and_ceiling(0.1f, 100);
    const EmbreeTracer tracer(m, {}, EmbreeOptions{});
    for (uint32_t x = 0; x < 4; ++x) {
        uint64_t rays = 0;
        const Vec3f b = cone_rays_cpu(tracer, bent_prepared(1000), kOrigin, kUp, x, 1, rays, -1, -1);
        EXPECT_EQ(b.x, 0.0f);
        EXPECT_EQ(b.y, 1.0f);
        EXPECT_EQ(b.z, 0.0f);
        EXPECT_EQ(rays, uint64_t(kRays));
    }
}

TEST(ConeRays, WallOnOneSideTiltsAway) {
    Mesh m;
    add_horizontal(m, 0, 100, true);
    const Vec3f facing{-1, 0, 0};
    add_quad(m, {0.2f, 0, -100}, {0.2f, 0, 100}, {0.2f, 100, 100}, {0.2f, 100, -100}, 0, &facing);
    const EmbreeTracer tracer(m, {}, EmbreeOptions{});
    for (uint32_t x = 0; x < 4; ++x) {
        uint64_t rays = 0;
        const Vec3f b = cone_rays_cpu(tracer, bent_prepared(1000), kOrigin, kUp, x, 1, rays, -1, -1);
        EXPECT_NEAR(b.x * b.x + b.y * b.y + b.z * b.z, 1.0f, 1e-5f);
        EXPECT_LT(b.x, -0.2f) << x;  // away from the wall
        EXPECT_GT(b.y, 0.5f);
        EXPECT_LT(std::fabs(b.z), -b.x);
        // Without the wall in reach the cone stays around the normal.
        const Vec3f open = cone_rays_cpu(tracer, bent_prepared(0.1f), kOrigin, kUp, x, 1, rays, -1, -1);
        EXPECT_GT(open.y, 0.99f);
    }
}

TEST(SecondaryQuery, HasTheSecondaryShape) {
    const RayQuery q = secondary_query({1, 2, 3}, {0, 0, 1}, 4, 7);
    EXPECT_EQ(q.point.x, 1.0f);
    EXPECT_EQ(q.normal.z, 1.0f);
    EXPECT_EQ(q.front, std::numeric_limits<float>::max());
    EXPECT_EQ(q.rear, std::numeric_limits<float>::max());
    EXPECT_EQ(q.group, 7);
    EXPECT_EQ(q.ignore_backface, 0);
}

}  // namespace
}  // namespace kr::meshmaps
