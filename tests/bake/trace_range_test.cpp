#include "bake/trace_range.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/error.h"

namespace kr {
namespace {

// A unit triangle with one extra vertex, as a mutated file may carry far from everything else.
Mesh with_vertex(Vec3f extra) {
    Mesh m;
    m.objects = {"o"};
    m.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, extra};
    Triangle t;
    for (int k = 0; k < 3; ++k) t.corners[k].position = static_cast<uint32_t>(k);
    m.triangles = {t};
    return m;
}

std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

TEST(TraceRange, MeshesWithCoordinatesBeyondTheRangeAreRefused) {
    const std::string limit = "; the tracer supports coordinates up to 5.76460752e+17";
    struct Case {
        Vec3f extra;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{0x1p59f, -0x1p59f, 0}, ""},
        {{1e38f, 0, 0}, "the high mesh has a coordinate of 9.99999968e+37 (position 3)" + limit},
        {{0, -1.2e18f, 0}, "the high mesh has a coordinate of -1.19999998e+18 (position 3)" + limit},
        {{0, 0, std::nextafter(0x1p59f, 1e30f)}, "the high mesh has a coordinate of 5.76460821e+17 (position 3)" + limit},
        {{std::numeric_limits<float>::infinity(), 0, 0}, "the high mesh has a coordinate of inf (position 3)" + limit},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { check_mesh_trace_range(with_vertex(c.extra), "high"); }), c.expected);
    }
}

// The reproducer of the abort: a far vertex that is not part of any triangle still sets the
// bounding box, and relative distances scale with it.
TEST(TraceRange, DistancesInUseAreCheckedAfterScaling) {
    NormalBakeSettings s;
    const Mesh near = with_vertex({2, 0, 0});
    const Mesh far = with_vertex({1e17f, 0, 0});  // inside the range; its 0.01 scale is not
    s.front = 10.0f;
    EXPECT_EQ(error_of([&] { check_trace_range(near, far, s); }),
              "the ray distances in use (front 9.99999984e+17, rear 9.99999987e+14: the settings times the scale "
              "9.99999984e+16) pass "
              "5.76460752e+17, the largest the tracer supports");
    s.front = 0.01f;
    EXPECT_EQ(error_of([&] { check_trace_range(near, far, s); }), "");
    EXPECT_NE(error_of([&] { check_trace_range(with_vertex({0, 0, -1e30f}), near, s); }).find("the low mesh has a coordinate"),
              std::string::npos);

    // Absolute distances need no mesh to be refused.
    s.relative_scale = 0;
    s.front = 1e19f;
    const std::string absolute = "ray distances must be at most 5.76460752e+17 when they are absolute";
    EXPECT_EQ(error_of([&] { check_distance_settings_range(s); }), absolute);
    EXPECT_EQ(error_of([&] { validate_normal_bake_numbers(s); }), absolute);
    s.front = 1;
    s.rear = 0x1p59f;
    EXPECT_EQ(error_of([&] { validate_normal_bake_numbers(s); }), "");
    s.relative_scale = 1;
    s.rear = 1e19f;  // relative: depends on the mesh, judged by check_trace_range
    EXPECT_EQ(error_of([&] { check_distance_settings_range(s); }), "");
    EXPECT_NE(error_of([&] { check_trace_range(near, near, s); }), "");
}

// Every ray a bake makes from meshes and distances within the range keeps its origin within
// the tracer's limit.
TEST(TraceRange, RaysOfAcceptedBakesStayWithinTheTracersLimit) {
    RayQuery q;
    q.direction = {0, 0, -1};
    q.tmax = 2 * kTraceRange;
    const float corner = kTraceRange + kTraceRange;  // a point at the edge plus the largest front
    q.origin = {corner, -corner, corner};
    EXPECT_TRUE(ray_within_trace_limits(q));
    q.origin.y = -kTraceRayLimit;
    EXPECT_TRUE(ray_within_trace_limits(q));
    q.origin.y = std::nextafter(-kTraceRayLimit, -1e30f);
    EXPECT_FALSE(ray_within_trace_limits(q));
    q.origin.y = 0;
    q.tmax = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(ray_within_trace_limits(q));
}

}  // namespace
}  // namespace kr
