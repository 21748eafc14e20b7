// The cage queries where the low and high surfaces touch. A search that starts on the surface it
// looks for finds it at distance 0 for any reach above 0; a cage of zero width holds nothing.
// Lows made by decimating the high, or hard-surface lows whose faces lie on the high's, touch
// it everywhere.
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
using test::plane;
using test::scene_of;
using test::turned;

constexpr float kInf = std::numeric_limits<float>::infinity();

void expect_distance(float got, float want, const char* what) {
    if (want == 0 || std::isinf(want))
        EXPECT_EQ(got, want) << what;
    else
        EXPECT_NEAR(got, want, 2e-6f) << what;
}

FieldsSettings fields_within(double distance, bool ignore_backface) {
    FieldsSettings s;
    s.max_distance = distance;
    s.relative_scale = false;
    s.ignore_backface = ignore_backface;
    return s;
}

CageSettings cage(double front, double rear) {
    CageSettings s;
    s.front = front;
    s.rear = rear;
    s.relative_scale = false;
    return s;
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
