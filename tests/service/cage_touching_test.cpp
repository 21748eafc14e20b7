// The cage queries where the low and high surfaces touch. A search that starts on the surface it
// looks for finds it at distance 0 for any reach above 0; a cage of zero width holds nothing.
// Lows made by decimating the high, or hard-surface lows whose faces lie on the high's, touch
// it everywhere. What touches is judged where the surfaces are: far from the origin a distance
// of a few float steps is still a distance, and a far part of the high changes nothing nearby.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "mesh/mesh_utils.h"
#include "service/cage_check.h"
#include "service/cage_fields.h"
#include "query_meshes.h"

namespace kr::service {
namespace {

using test::bevelled_crate;
using test::cage;
using test::fields_within;
using test::moved;
using test::plane;
using test::scene_of;
using test::turned;

constexpr float kInf = std::numeric_limits<float>::infinity();

void expect_distance(float got, float want, const char* what) {
    if (want == 0 || std::isinf(want))
        EXPECT_EQ(got, want) << what;
    else
        EXPECT_NEAR(got, want, want * 1e-3f) << what;
}

// A lone high triangle at (at, at, at), a unit across.
Mesh far_triangle(float at) {
    Mesh m;
    m.objects = {"far"};
    m.positions = {{at, at, at}, {at + 1, at, at}, {at, at + 1, at}};
    Triangle t;
    for (int k = 0; k < 3; ++k) t.corners[k].position = static_cast<uint32_t>(k);
    m.triangles.push_back(t);
    return m;
}

// The low plane's 25 vertices all lie over the high plane, which reaches a little beyond it.
TEST(CageFieldsTouching, LowVerticesOnAndBesideAHighPlane) {
    struct Case {
        const char* name;
        float height;  // of the high plane over the low one
        bool turn;     // both planes turned off the axes, so "on" holds only to the floats' rounding
        float out, in;
    };
    const Case cases[] = {
        {"on it", 0, false, 0, 0},
        {"0.002 above", 0.002f, false, 0.002f, kInf},
        {"0.002 below", -0.002f, false, kInf, 0.002f},
        {"on it, turned", 0, true, 0, 0},
        {"0.002 above, turned", 0.002f, true, 0.002f, kInf},
        {"0.002 below, turned", -0.002f, true, kInf, 0.002f},
    };
    for (const Case& c : cases) {
        const Mesh low = c.turn ? turned(plane(4, 1, 0)) : plane(4, 1, 0);
        const auto high = scene_of({c.turn ? turned(plane(5, 1.05f, c.height)) : plane(5, 1.05f, c.height)});
        Vec3f up;
        ASSERT_TRUE(unit_face_normal(low, 0, up));
        // A sample at a low vertex along the low plane's normal, of another length.
        const Vec3f p = low.positions[7];
        const float sample[6] = {p.x, p.y, p.z, 3 * up.x, 3 * up.y, 3 * up.z};
        for (const bool backfaces : {true, false}) {
            const FieldsResult r = cage_fields({&low}, *high, sample, 1, fields_within(0.05, backfaces), 2);
            ASSERT_EQ(r.low_hits.size(), 50u) << c.name;
            for (size_t i = 0; i < 25; ++i) {
                expect_distance(r.low_hits[2 * i], c.out, c.name);
                expect_distance(r.low_hits[2 * i + 1], c.in, c.name);
            }
            EXPECT_EQ(r.low_missed, 0u) << c.name;
            expect_distance(r.sample_hits[0], c.out, c.name);
            expect_distance(r.sample_hits[1], c.in, c.name);
        }
    }
}

// The planes moved by (at, at, 0): their heights stay exact, while x and y take float steps of
// 0.0078 at 1e5 and 0.0625 at 1e6. A lone high triangle far away must not change a thing.
TEST(CageFieldsTouching, DistancesAreJudgedWhereTheSurfacesAre) {
    struct Case {
        const char* name;
        float at;
        bool turn;     // both planes turned before they are moved: "on it" holds to the rounding there
        float height;  // of the high plane over the low one
        float far;     // a lone high triangle at (far, far, far); 0: none
        double reach;
        float out, in;
    };
    const Case cases[] = {
        {"at 1e5, 0.05 above", 1e5f, false, 0.05f, 0, 0.25, 0.05f, kInf},
        {"at 1e5, 0.05 below", 1e5f, false, -0.05f, 0, 0.25, kInf, 0.05f},
        {"at 1e5, on it", 1e5f, false, 0, 0, 0.25, 0, 0},
        {"at 1e5, on it, turned", 1e5f, true, 0, 0, 0.25, 0, 0},
        {"at 1e6, 0.5 above", 1e6f, false, 0.5f, 0, 1, 0.5f, kInf},
        {"at 1e6, on it, turned", 1e6f, true, 0, 0, 1, 0, 0},
        {"0.001 above, a triangle at 1e4", 0, false, 0.001f, 1e4f, 0.25, 0.001f, kInf},
        {"0.05 below, a triangle at 1e5", 0, false, -0.05f, 1e5f, 0.25, kInf, 0.05f},
        {"1e-6 above, a triangle at 1e6", 0, false, 1e-6f, 1e6f, 0.25, 1e-6f, kInf},
        {"on it, turned, a triangle at 1e6", 0, true, 0, 1e6f, 0.25, 0, 0},
    };
    for (const Case& c : cases) {
        const auto placed = [&](Mesh m) { return moved(c.turn ? turned(std::move(m)) : std::move(m), c.at, c.at, 0); };
        const Mesh low = placed(plane(4, 1, 0));
        std::vector<Mesh> highs = {placed(plane(5, 1.05f, c.height))};
        if (c.far != 0) highs.push_back(far_triangle(c.far));
        const auto high = scene_of(highs);
        for (const bool backfaces : {true, false}) {
            const FieldsResult r = cage_fields({&low}, *high, nullptr, 0, fields_within(c.reach, backfaces), 2);
            ASSERT_EQ(r.low_hits.size(), 50u) << c.name;
            for (size_t i = 0; i < 25; ++i) {
                expect_distance(r.low_hits[2 * i], c.out, c.name);
                expect_distance(r.low_hits[2 * i + 1], c.in, c.name);
            }
        }
    }
}

TEST(CageCheckTouching, AHighPlaneOnTheLowPlane) {
    struct Case {
        const char* name;
        bool turn;
        double front, rear;
        uint64_t missed, outside;
    };
    const Case cases[] = {
        {"a cage on both sides", false, 0.01, 0.01, 0, 0},
        {"a cage on both sides, turned", true, 0.01, 0.01, 0, 0},
        // A high triangle on the low surface is inside any cage with some width. The low vertices
        // are the bake's own rays, whose window is open at both ends: with no rear (or no front)
        // distance, the bake finds no surface exactly on the low one, and neither does the check.
        {"front only", false, 0.01, 0, 25, 0},
        {"rear only", false, 0, 0.01, 25, 0},
        {"zero width", false, 0, 0, 25, 50},
        {"zero width, turned", true, 0, 0, 25, 50},
    };
    for (const Case& c : cases) {
        const Mesh low = c.turn ? turned(plane(4, 1, 0)) : plane(4, 1, 0);
        const auto high = scene_of({c.turn ? turned(plane(5, 1.05f, 0)) : plane(5, 1.05f, 0)});
        const CageResult r = cage_check({&low}, *high, cage(c.front, c.rear), 2);
        EXPECT_EQ(r.low_missed, c.missed) << c.name;
        EXPECT_EQ(r.high_outside, c.outside) << c.name;
    }
}

// The low vertices take the bake's rays and the high triangles look for the low surface: where the
// bake misses, the high lies outside the cage, near the origin or far from it.
TEST(CageCheckTouching, BothOutputsAgreeFarFromTheOrigin) {
    struct Case {
        const char* name;
        float at;      // both planes moved by (at, at, 0)
        float height;  // of the high plane over the low one
        float far;     // a lone high triangle at (far, far, far); 0: none
        double cage;   // front and rear
        bool apart;    // every low vertex missed and every high plane triangle outside; else none
    };
    const Case cases[] = {
        {"at 1e5, 0.05 above, cage 0.01", 1e5f, 0.05f, 0, 0.01, true},
        {"at 1e5, 0.05 below, cage 0.01", 1e5f, -0.05f, 0, 0.01, true},
        {"at 1e5, 0.05 above, cage 0.06", 1e5f, 0.05f, 0, 0.06, false},
        {"at 1e5, on it, cage 0.01", 1e5f, 0, 0, 0.01, false},
        {"at 1e6, 0.5 above, cage 0.1", 1e6f, 0.5f, 0, 0.1, true},
        {"at 1e6, 0.5 above, cage 0.6", 1e6f, 0.5f, 0, 0.6, false},
        {"0.02 above, a triangle at 1e5, cage 0.01", 0, 0.02f, 1e5f, 0.01, true},
        {"0.005 above, a triangle at 1e5, cage 0.01", 0, 0.005f, 1e5f, 0.01, false},
    };
    for (const Case& c : cases) {
        const Mesh low = moved(plane(4, 1, 0), c.at, c.at, 0);
        std::vector<Mesh> highs = {moved(plane(5, 1.05f, c.height), c.at, c.at, 0)};
        if (c.far != 0) highs.push_back(far_triangle(c.far));
        const auto high = scene_of(highs);
        const CageResult r = cage_check({&low}, *high, cage(c.cage, c.cage), 2);
        EXPECT_EQ(r.low_missed, c.apart ? 25u : 0u) << c.name;
        ASSERT_GE(r.high_flags.size(), 50u) << c.name;
        for (size_t t = 0; t < 50; ++t) EXPECT_EQ(r.high_flags[t], c.apart ? 1 : 0) << c.name << ", triangle " << t;
    }
}

// A bevelled crate checked against itself: every low vertex is a corner of a flat face of the
// high, every high triangle lies on the low. The two queries must tell the same story.
TEST(CageTouching, ABevelledCrateOnItselfIsReachedEverywhere) {
    for (const bool turn : {false, true}) {
        for (const bool average : {true, false}) {
            const Mesh crate = turn ? turned(bevelled_crate(0.2f)) : bevelled_crate(0.2f);
            ASSERT_EQ(crate.positions.size(), 24u);
            ASSERT_EQ(crate.triangles.size(), 44u);
            const auto high = scene_of({crate});
            const std::string name = std::string(turn ? "turned, " : "") + (average ? "averaged" : "own normals");

            FieldsSettings f = fields_within(0.05, true);
            f.average_normals = average;
            const FieldsResult fields = cage_fields({&crate}, *high, nullptr, 0, f, 2);
            EXPECT_EQ(fields.low_missed, 0u) << name;
            for (const float v : fields.low_hits) EXPECT_EQ(v, 0.0f) << name;

            CageSettings s = cage(0.01, 0.01);
            s.average_normals = average;
            const CageResult check = cage_check({&crate}, *high, s, 2);
            EXPECT_EQ(check.low_missed, 0u) << name;
            EXPECT_EQ(check.high_outside, 0u) << name;

            s.front = s.rear = 0;
            const CageResult zero = cage_check({&crate}, *high, s, 2);
            EXPECT_EQ(zero.low_missed, 24u) << name;
            EXPECT_EQ(zero.high_outside, 44u) << name;
        }
    }
}

}  // namespace
}  // namespace kr::service
