// The cage queries report only a surface their own ray meets: what their second look beside each
// ray finds counts only where the query's ray passes through that triangle, to within a few float
// steps. The pairs here put a surface a few dozen steps beside a ray: a cut corner whose flat
// faces' planes run through the low corner, a hole, the edge of a strip, a ledge beside a vertex
// with a roof above it. Where the ray meets nothing the answer stays "no surface", and where it
// meets a farther surface that one stands.
//
// Every expected figure is exact: data/cage_companion/exact_answers.py works it out in rational
// arithmetic on the meshes' float positions (the files' numbers as the reader rounds them, or the
// floats the helpers below build), with closed triangles, and prints the table quoted here; for
// each "no surface" it also prints how far the ray passes from the nearest triangle (24 to 145
// float steps).
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mesh/mesh_load.h"
#include "service/cage_check.h"
#include "service/cage_fields.h"
#include "service/closed_trace.h"
#include "query_meshes.h"

namespace kr::service {
namespace {

using test::bevelled_crate;
using test::cage;
using test::cube;
using test::fields_within;
using test::moved;
using test::plane;
using test::scene_of;

constexpr float kInf = std::numeric_limits<float>::infinity();
// exact_answers.py: the chamfer's cut from each low corner, and the crate's corner triangle from
// the cube's corner, along the corner's diagonal.
constexpr double kChamferDepth = 0.0057753771914512;
constexpr double kCrateDepth = 0.2307135455532291;

struct Pair {
    Mesh low, high;
};

Pair fixture(const std::string& name) {
    const std::string dir = std::string(KORRIN_SOURCE_DIR) + "/tests/service/data/cage_companion/";
    return {load_mesh(dir + name + "_low.obj", {}), load_mesh(dir + name + "_high.obj", {})};
}

Mesh quads(std::vector<Vec3f> positions) {
    std::vector<std::array<uint32_t, 4>> faces;
    for (uint32_t q = 0; q + 3 < positions.size(); q += 4) faces.push_back({q, q + 1, q + 2, q + 3});
    return test::from_quads(positions, faces);
}

// plane(2, 1, 0) at (1e5, 1e5, 0) under a square at z = 0.5 whose edge lies 0.2265625 (29 float
// steps) beyond the centre vertex (4) along +y, and a roof at z = 1.5 over all of it.
Pair ledge() {
    const Mesh high = quads({{-0.5f, 0.2265625f, 0.5f}, {0.5f, 0.2265625f, 0.5f}, {0.5f, 1, 0.5f}, {-0.5f, 1, 0.5f},
                             {-4, -4, 1.5f}, {4, -4, 1.5f}, {4, 4, 1.5f}, {-4, 4, 1.5f}});
    return {moved(plane(2, 1, 0), 1e5f, 1e5f, 0), moved(high, 1e5f, 1e5f, 0)};
}

// The cube low over the crate bevelled by 0.2, at (1e4, 2e4, 0): the flat faces' planes run
// through the low corners, 0.15 beside the corner triangles there.
Pair far_crate() { return {moved(cube(), 1e4f, 2e4f, 0), moved(bevelled_crate(0.2f), 1e4f, 2e4f, 0)}; }

void expect_distance(float got, double want, const std::string& what) {
    if (std::isinf(want))
        EXPECT_EQ(got, kInf) << what;
    else
        EXPECT_NEAR(got, want, 1e-6) << what;
}

TEST(CageOwnRay, FieldsReportOnlySurfacesTheirRaysMeet) {
    struct Answer {
        uint32_t vertex;
        double out, in;
    };
    struct Case {
        const char* name;
        Pair pair;
        double reach;
        std::vector<Answer> answers;
    };
    std::vector<Answer> chamfer, crate;
    for (uint32_t v = 0; v < 8; ++v) {
        chamfer.push_back({v, kInf, kChamferDepth});
        crate.push_back({v, kInf, kCrateDepth});
    }
    const Case cases[] = {
        {"chamfer at 1000, every corner", fixture("chamfer"), 0.5, chamfer},
        {"hole 24 steps wide at 1e5", fixture("hole"), 4,
         {{0, kInf, kInf}, {1, 1, kInf}, {2, 1, kInf}, {3, 1, kInf}, {4, 1, kInf}}},
        {"strip 82 steps beyond the low's edge at 1000", fixture("strip"), 0.5,
         {{0, kInf, kInf}, {1, kInf, kInf}, {2, 0.0500000007450581, kInf}, {3, 0.0500000007450581, kInf}}},
        {"ledge 29 steps beside a vertex at 1e5, a roof above", ledge(), 2,
         {{4, 1.5, kInf}, {7, 0.5, kInf}, {0, 1.5, kInf}, {8, 1.5, kInf}}},
        {"cube over a bevelled crate at (1e4, 2e4, 0)", far_crate(), 0.5, crate},
    };
    for (const Case& c : cases) {
        const auto high = scene_of({c.pair.high});
        for (const bool backfaces : {true, false}) {
            const FieldsResult r = cage_fields({&c.pair.low}, *high, nullptr, 0, fields_within(c.reach, backfaces), 2);
            ASSERT_EQ(r.low_hits.size(), 2 * c.pair.low.positions.size()) << c.name;
            for (const Answer& a : c.answers) {
                const std::string what = std::string(c.name) + ", vertex " + std::to_string(a.vertex);
                expect_distance(r.low_hits[2 * a.vertex], a.out, what + " out");
                expect_distance(r.low_hits[2 * a.vertex + 1], a.in, what + " in");
            }
        }
    }
}

// cage.check's flags, exact, and the fields' word on every low vertex: reached within front
// outwards or rear inwards exactly where the check's bake ray is not missed.
TEST(CageOwnRay, CheckAgreesWithTheFields) {
    struct Case {
        const char* name;
        Pair pair;
        double front, rear;
        std::vector<uint32_t> missed, outside;
    };
    const std::vector<uint32_t> corners = {0, 1, 2, 3, 4, 5, 6, 7};
    std::vector<uint32_t> hole_all;
    for (uint32_t t = 0; t < 16; ++t) hole_all.push_back(t);
    const Case cases[] = {
        {"chamfer, cage 0.003", fixture("chamfer"), 0.003, 0.003, corners, {12, 13, 14, 15, 16, 17, 18, 19}},
        {"chamfer, cage 0.006", fixture("chamfer"), 0.006, 0.006, {}, {}},
        {"hole, cage 2", fixture("hole"), 2, 2, {0}, hole_all},
        // The strip's second triangle has its centre 27 float steps beyond the low's edge.
        {"strip, cage 0.1", fixture("strip"), 0.1, 0.1, {0, 1}, {1}},
        {"ledge, front 1", ledge(), 1, 0.1, {0, 1, 2, 3, 4, 5, 6, 8}, {2, 3}},
        {"ledge, front 2", ledge(), 2, 0.1, {}, {2, 3}},
        {"crate at (1e4, 2e4, 0), cage 0.2", far_crate(), 0.2, 0.2, corners, {36, 37, 38, 39, 40, 41, 42, 43}},
        {"crate at (1e4, 2e4, 0), cage 0.25", far_crate(), 0.25, 0.25, {}, {}},
    };
    for (const Case& c : cases) {
        const auto high = scene_of({c.pair.high});
        const CageResult check = cage_check({&c.pair.low}, *high, cage(c.front, c.rear), 2);
        std::vector<uint32_t> missed, outside;
        for (uint32_t v = 0; v < check.low_flags.size(); ++v)
            if (check.low_flags[v] != 0) missed.push_back(v);
        for (uint32_t t = 0; t < check.high_flags.size(); ++t)
            if (check.high_flags[t] != 0) outside.push_back(t);
        EXPECT_EQ(missed, c.missed) << c.name;
        EXPECT_EQ(outside, c.outside) << c.name;

        // Any search distance beyond the cage tells the same, a near one or a far one.
        for (const double reach : {1.25 * std::max(c.front, c.rear), 100 * std::max(c.front, c.rear)}) {
            const FieldsResult fields = cage_fields({&c.pair.low}, *high, nullptr, 0, fields_within(reach, true), 2);
            for (uint32_t v = 0; v < check.low_flags.size(); ++v) {
                const bool reached = fields.low_hits[2 * v] < c.front || fields.low_hits[2 * v + 1] < c.rear;
                EXPECT_EQ(reached, check.low_flags[v] == 0) << c.name << ", vertex " << v << ", reach " << reach;
            }
        }
    }
}

// Samples within a float step or two of the high surface touch it, distance 0 both ways
// (exact_answers.py: their distances to the surface in float steps). On vertices of the sample
// sphere's high, looked at askew, their rays run nearly along the triangles around the vertex:
// started a little behind the point and rounded there, they cross those triangles' planes a few
// steps beside the point and miss the fan where the tracer leaks at the vertex, though the
// triangles pass through the point. Over the cut of the monkey pair's high at (1e4, 2e4, 0), along
// the low's own normals, the rays pass a fraction of a step beside the triangles there: a second
// look a hundred steps off lands several triangles away.
TEST(CageOwnRay, SamplesOnTheHighSurfaceTouchIt) {
    struct Case {
        const char* name;
        Mesh high;
        std::vector<float> samples;  // position, direction
    };
    const std::string dir = std::string(KORRIN_SOURCE_DIR) + "/tests/service/data/cage_companion/";
    const Case cases[] = {
        {"on the sphere's vertices, askew",
         load_mesh(std::string(KORRIN_SOURCE_DIR) + "/samples/sphere_high.obj", {}),
         {0.92388f,  0,         0.382683f, 0.5199546f,  1.3469374f,  -1.0159036f,   //
          0.382683f, -0.92388f, 0,         -0.9267561f, -0.347369f,  1.1389107f,    //
          -0.55557f, 0,         -0.83147f, -0.5546864f, 2.7182918f,  -0.20283104f,  //
          0.69352f,  -0.19509f, 0.69352f,  -0.7738652f, 0.50110292f, 1.0432886f}},
        // 0.085, 0.963, 0.938, 1.859 and 1.006 steps from the surface.
        {"over the monkey cut at (1e4, 2e4, 0), along the low's normals", load_mesh(dir + "monkey_cut.obj", {}),
         {10000.2578125f, 20000.126953125f, 0.7513020038604736f, 0.382702768f,  0.556704044f,  0.737305343f,  //
          9999.7421875f,  20000.126953125f, 0.7513020038604736f, -0.382702768f, 0.556704044f,  0.737305343f,  //
          9999.7919921875f, 20000.173828125f, 0.7513020038604736f, -0.640198886f, 0.329199404f, 0.694098771f,  //
          9999.419921875f, 20000.150390625f, 0.5714520215988159f, -0.829540193f, -0.299214482f, 0.471522838f,  //
          10000.3095703125f, 20000.107421875f, 0.7415369749069214f, 0.311393231f, 0.551488042f, 0.773883164f}},
    };
    const Mesh low = plane(1, 1, 0);  // the samples ask on their own
    for (const Case& c : cases) {
        const auto scene = scene_of({c.high});
        const uint64_t count = c.samples.size() / 6;
        for (const bool backfaces : {true, false}) {
            const FieldsResult r =
                cage_fields({&low}, *scene, c.samples.data(), count, fields_within(0.5, backfaces), 2);
            for (size_t i = 0; i < r.sample_hits.size(); ++i)
                EXPECT_EQ(r.sample_hits[i], 0.0f) << c.name << ", sample " << i / 2 << (i % 2 == 0 ? " out" : " in")
                                                  << ", back faces " << (backfaces ? "ignored" : "counted");
        }
    }
}

// The query's own ray against one tilted triangle, A = (m, m, m), B = (m + 1, m, m + 0.5),
// C = (m, m + 1, m), facing up, at m = 1, 1000 and 1e5; dx and dy are some units and some float
// steps of m, beyond the edges at A where they are negative. Straight down from z = m + 0.5 at
// (m + dx, m + dy) the ray meets the plane at z = m + dx / 2, so t = 0.5 - dx / 2 exactly; a
// crossing moved onto the triangle would read 0.5 beyond the edge AC. Along +y, parallel to the
// plane, through a point h float steps above it, the ray never crosses the plane: it meets the
// triangle at its point (t = 0.5) where the triangle passes within a few steps of the point,
// which lies h cos(atan(1/2)) = 0.894 h steps off the plane, or beside the triangle's edge.
TEST(CageOwnRay, TheOwnRayCountsTheClosedTriangleAndAFewStepsAround) {
    struct Case {
        const char* name;
        bool along;  // parallel to the plane through a point beside or on it; else straight down
        double x_units, x_steps, y_units, y_steps;
        double h;    // along: the point's height over the plane, in steps
        bool up;     // straight up from below, meeting the back of the triangle
        bool ignore_backface;
        bool hit;
    };
    const Case cases[] = {
        {"inside", false, 0.25, 0, 0.25, 0, 0, false, true, true},
        {"on the edge AC", false, 0, 0, 0.25, 0, 0, false, true, true},
        {"on the corner A", false, 0, 0, 0, 0, 0, false, true, true},
        {"2 steps beyond the edge AC", false, 0, -2, 0.25, 0, 0, false, true, true},
        {"2 steps beyond the corner A both ways", false, 0, -2, 0, -2, 0, false, true, true},
        {"8 steps beyond the edge AC", false, 0, -8, 0.25, 0, 0, false, true, false},
        {"8 steps beyond the edge AB", false, 0.25, 0, 0, -8, 0, false, true, false},
        {"100 steps beyond the corner A", false, 0, -100, 0, 0, 0, false, true, false},
        {"inside, from behind", false, 0.25, 0, 0.25, 0, 0, true, true, false},
        {"inside, from behind, back faces counted", false, 0.25, 0, 0.25, 0, 0, true, false, true},
        {"along, through a point on it", true, 0.25, 0, 0.25, 0, 0, false, false, true},
        {"along, 2 steps over it", true, 0.25, 0, 0.25, 0, 2, false, false, true},
        {"along, 2 steps under it", true, 0.25, 0, 0.25, 0, -2, false, false, true},
        {"along, 8 steps over it", true, 0.25, 0, 0.25, 0, 8, false, false, false},
        {"along, in its plane 8 steps beyond the edge AC", true, 0, -8, 0.25, 0, 0, false, false, false},
        // Seen edge-on, a face is turned away from the ray, as the tracer takes it.
        {"along, through a point on it, back faces ignored", true, 0.25, 0, 0.25, 0, 0, false, true, false},
    };
    for (const float m : {1.0f, 1000.0f, 1e5f}) {
        const double step = std::ldexp(1.0, std::ilogb(m) - 23);
        Mesh tri;
        tri.objects = {"t"};
        tri.positions = {{m, m, m}, {m + 1, m, m + 0.5f}, {m, m + 1, m}};
        tri.triangles.resize(1);
        for (int k = 0; k < 3; ++k) tri.triangles[0].corners[k].position = static_cast<uint32_t>(k);
        for (const Case& c : cases) {
            const std::string what = std::string(c.name) + " at " + std::to_string(m);
            const double dx = c.x_units + c.x_steps * step, dy = c.y_units + c.y_steps * step;
            RayQuery q;
            if (c.along) {
                q.point = {static_cast<float>(m + dx), static_cast<float>(m + dy),
                           static_cast<float>(m + dx / 2 + c.h * step)};
                ASSERT_EQ(double(q.point.z), m + dx / 2 + c.h * step) << what;
                q.direction = {0, 1, 0};
                q.origin = {q.point.x, static_cast<float>(m + dy - 0.5), q.point.z};
            } else {
                const double height = c.up ? -0.5 : 0.5;
                q.origin = {static_cast<float>(m + dx), static_cast<float>(m + dy), static_cast<float>(m + height)};
                q.direction = {0, 0, c.up ? 1.0f : -1.0f};
                // The query's point a quarter along, over the triangle or under it.
                q.point = {q.origin.x, q.origin.y, static_cast<float>(m + height / 2)};
            }
            ASSERT_EQ(double(q.origin.x), m + dx) << what;
            ASSERT_EQ(double(q.origin.y), m + dy - (c.along ? 0.5 : 0)) << what;
            q.tmax = 2;
            q.normal = {-q.direction.x, -q.direction.y, -q.direction.z};
            q.front = 1;
            q.rear = 2;
            q.ignore_backface = c.ignore_backface ? 1 : 0;
            const RayHit hit = own_ray_hit(tri, q, 0);
            EXPECT_EQ(hit.prim, c.hit ? 0 : -1) << what;
            const double t = c.along ? 0.5 : std::fabs((c.up ? -0.5 : 0.5) - dx / 2);
            if (c.hit && hit.prim == 0) {
                EXPECT_EQ(hit.t, static_cast<float>(t)) << what;
            }
        }
    }
}

}  // namespace
}  // namespace kr::service
