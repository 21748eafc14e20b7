// The geometry of the mesh queries on planes and small meshes whose answers are known: ray
// hits, the high-scene cache, cage directions, the cage check, nearest points and cage fields.
#include <array>
#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "core/error.h"
#include "service/cage_check.h"
#include "service/cage_directions.h"
#include "service/cage_fields.h"
#include "service/high_scene.h"
#include "service/high_scene_cache.h"
#include "service/low_scene.h"
#include "query_meshes.h"

namespace kr::service {
namespace {

// Serves both as invalid input and as the value that stands for "nothing found" in distances.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using test::plane;
using test::scene_of;

TEST(TraceHits, ValidRaysHitWithinTheirDistanceAndInvalidOnesAreSkipped) {
    const auto scene = scene_of({plane(4, 1, 0)});
    // The ray is origin then direction, six floats in a row, as trace_hits reads them.
    struct Case {
        std::array<float, 6> ray;
        float t_max;
        unsigned char hit;
    };
    // Squares of 1e-25 and 1e25 leave the float range at either end, so a length worked out in
    // floats would come out as zero or infinity. With direction -5 and t_max 0.5 the plane is 0.2
    // direction lengths away but at distance 1, so it must be a miss. The last ray travels
    // sqrt(10) = 3.16, within 4, and lands at the plane's centre.
    const Case cases[] = {
        {{0.1f, 0.2f, 1, 0, 0, -1}, 2, 1},
        {{0.1f, 0.2f, 1, 0, 0, -5}, 2, 1},      // the length of the direction does not matter
        {{0.1f, 0.2f, 1, 0, 0, -1e-25f}, 2, 1}, // whose float square underflows
        {{0.1f, 0.2f, 1, 0, 0, -1e25f}, 2, 1},  // or overflows
        {{0.1f, 0.2f, 1, 0, 0, -1e-44f}, 2, 1}, // a subnormal float
        {{0.1f, 0.2f, 1, -1e30f, 0, -1e30f}, 2, 1},  // slanted, 1.41 away along the unit direction
        {{0.1f, 0.2f, 1, -1e30f, 0, -1e30f}, 1.4f, 0},
        {{0.1f, 0.2f, 1, 0, 0, -5}, 0.5f, 0},   // t_max is a distance along the unit direction
        {{0.1f, 0.2f, 1, 0, 0, 1}, 2, 0},       // pointing away
        {{0.1f, 0.2f, 1, 0, 0, 0}, 2, 0},       // no direction
        {{0.1f, 0.2f, 1, kNaN, 0, -1}, 2, 0},
        {{0.1f, 0.2f, 1, 0, 0, -kInf}, 2, 0},
        {{kInf, 0.2f, 1, 0, 0, -1}, 2, 0},
        {{0.1f, kNaN, 1, 0, 0, -1}, 2, 0},
        {{3, 0, 1, 0, 0, -1}, 2, 0},            // beside the plane
        {{3, 0, 1, -3, 0, -1}, 4, 1},           // slanted onto it
    };
    for (const Case& c : cases) {
        // Starts at 7, which is no possible answer, so a ray skipped without writing its byte
        // would fail; an invalid ray must write 0.
        unsigned char out = 7;
        trace_hits(*scene, c.ray.data(), 1, c.t_max, false, &out, 2);
        EXPECT_EQ(out, c.hit) << c.ray[0] << " " << c.ray[1] << " " << c.ray[2] << " " << c.ray[3] << " " << c.ray[4]
                              << " " << c.ray[5] << " t_max " << c.t_max;
    }
    unsigned char out = 0;
    // These refuse the whole call, unlike a bad ray, which is just a miss.
    for (const float t_max : {0.0f, -1.0f, kInf, kNaN}) {
        // The failure line is reached only when nothing was thrown. The form is used here and
        // below because EXPECT_THROW would not compare the message.
        try {
            trace_hits(*scene, cases[0].ray.data(), 1, t_max, false, &out, 1);
            ADD_FAILURE() << t_max;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "t_max must be a positive number");
        }
    }
}

TEST(TraceHits, ManyChunksWriteEveryByte) {
    const auto scene = scene_of({plane(4, 1, 0)});
    // 8199 rays: two chunks of 4096 and seven left over, so that a partly filled last chunk is
    // covered too.
    const uint64_t count = 4097 * 2 + 5;
    std::vector<float> rays;
    for (uint64_t i = 0; i < count; ++i) {
        // Every third ray points down at the plane 0.5 below, within t_max 1; the others point
        // away. A period of three does not line up with the chunks, so bytes written at a wrong
        // chunk offset would show.
        const float dz = i % 3 == 0 ? -1.0f : 1.0f;
        rays.insert(rays.end(), {0.25f, -0.25f, 0.5f, 0, 0, dz});
    }
    std::vector<unsigned char> out(count, 9);
    trace_hits(*scene, rays.data(), count, 1, false, out.data(), 4);
    for (uint64_t i = 0; i < count; ++i) ASSERT_EQ(out[i], i % 3 == 0 ? 1 : 0) << i;
}

TEST(HighScene, MergesInOrderAndRefusesEmptyInput) {
    Mesh a = plane(1, 1, 0), b = plane(2, 1, 1);
    const auto scene = scene_of({a, b});
    // A plane of n x n quads has (n + 1) squared positions: 4 for the first mesh and 9 for the
    // second.
    ASSERT_EQ(scene->mesh.positions.size(), 4u + 9u);
    EXPECT_EQ(scene->mesh.positions[4].z, 1.0f);
    // Triangle 2 is the first of the second mesh, after the two of the first. Its corner 0 must
    // move up by the 4 positions merged before it.
    EXPECT_EQ(scene->mesh.triangles[2].corners[0].position, 4u);
    EXPECT_EQ(scene->mesh.objects, std::vector<std::string>{"default"});
    // Both planes are 2 wide and lie 1 apart in height, so the largest side of the merged box is
    // 2.
    EXPECT_DOUBLE_EQ(scene->largest_side, 2.0);

    try {
        make_high_scene({});
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "no high poly mesh");
    }
    Mesh empty;
    // One position but no triangle: the list of meshes is not empty, so this reaches the second
    // check and its own message.
    empty.positions = {{0, 0, 0}};
    try {
        make_high_scene({&empty});
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "the high poly has no triangles");
    }
}

// Wraps a mesh the way the store takes it; just the mesh itself is filled in.
std::shared_ptr<const StoredMesh> stored(Mesh m) {
    auto s = std::make_shared<StoredMesh>();
    s->mesh = std::move(m);
    return s;
}

TEST(HighSceneCache, SameKeysReuseOtherOrderRebuildsReloadAndReleaseInvalidate) {
    MeshStore store;
    store.insert("a", stored(plane(1, 1, 0)));
    // The id names this one entry, not the key, and is what drop_built_from is given below.
    const uint64_t b_id = store.insert("b", stored(plane(1, 1, 1)));
    HighSceneCache cache;
    const auto first = cache.scene_for(store, {"a", "b"});
    // Compares pointers: the same object must come back, not an equal copy.
    EXPECT_EQ(cache.scene_for(store, {"a", "b"}), first);
    EXPECT_EQ(cache.builds(), 1u);
    EXPECT_TRUE(cache.held());

    // Order is part of what identifies a scene, since it decides how the merged positions and
    // triangles are numbered. The test still holds `first`, so a new scene cannot happen to get
    // its address.
    const auto reversed = cache.scene_for(store, {"b", "a"});
    EXPECT_NE(reversed, first);
    EXPECT_EQ(reversed->mesh.positions[0].z, 1.0f);
    EXPECT_EQ(cache.builds(), 2u);
    // Three planes of two triangles each.
    EXPECT_EQ(cache.scene_for(store, {"b", "a", "a"})->mesh.triangles.size(), 6u);  // named twice, merged twice
    EXPECT_EQ(cache.builds(), 3u);

    // Built anew although the same keys were asked for at the start: the cache keeps one scene,
    // and the other lists have replaced it. This is build four.
    cache.scene_for(store, {"a", "b"});
    store.insert("a", stored(plane(2, 1, 0)));  // loaded again: a new entry
    // The keys are unchanged but `a` is now another entry with 8 triangles, so 8 + 2 = 10 and
    // build five. Comparing key names alone would return the outdated scene.
    EXPECT_EQ(cache.scene_for(store, {"a", "b"})->mesh.triangles.size(), 10u);
    EXPECT_EQ(cache.builds(), 5u);

    // An id the scene was not built from leaves it in place.
    EXPECT_FALSE(cache.drop_built_from({12345}));
    EXPECT_TRUE(cache.held());
    EXPECT_TRUE(cache.drop_built_from({b_id}));
    EXPECT_FALSE(cache.held());
    cache.scene_for(store, {"a", "b"});
    EXPECT_EQ(cache.builds(), 6u);
    // Returns how many scenes were dropped, so a second call gives 0.
    EXPECT_EQ(cache.clear(), 1u);
    EXPECT_EQ(cache.clear(), 0u);

    try {
        cache.scene_for(store, {"a", "nope"});
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "unknown mesh key \"nope\"");
    }
    // A failed build leaves nothing behind.
    store.insert("bare", stored(Mesh{}));
    // The cache was emptied above, so held() being false shows that the failed build stored
    // nothing.
    EXPECT_THROW(cache.scene_for(store, {"bare"}), Error);
    EXPECT_FALSE(cache.held());
}

TEST(CageDirections, DistinctCornerNormalsPerPosition) {
    // Two triangles meeting at a hard edge along x = 0: one flat, one tilted.
    Mesh m;
    // Positions 0 and 1 form the shared edge. The first triangle's normal is +z; the second rises
    // to z = 1 at position 3, and its normal leans towards -x.
    m.positions = {{0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 1}, {5, 5, 5}};
    Triangle t0, t1;
    t0.corners[0].position = 0, t0.corners[1].position = 1, t0.corners[2].position = 2;
    t1.corners[0].position = 1, t1.corners[1].position = 0, t1.corners[2].position = 3;
    m.triangles = {t0, t1};
    m.objects = {"o"};
    // With false each corner takes its own triangle's normal; with true the corners meeting at a
    // position share one. Either way there are three normals per triangle, in triangle order.
    const std::vector<Vec3f> own = cage_corner_normals({&m}, false);
    ASSERT_EQ(own.size(), 6u);
    const CageDirections hard = build_cage_directions(m, own);
    // Position p owns the directions from offsets[p] up to offsets[p + 1], so there is one offset
    // more than positions. The edge positions have 2 each, positions 2 and 3 have 1, and the
    // repeated 6 at the end is an empty range.
    EXPECT_EQ(hard.offsets, (std::vector<uint32_t>{0, 2, 4, 5, 6, 6}));  // position 4 is unused
    // Sharing a normal along the edge leaves one direction for each used position.
    const CageDirections averaged = build_cage_directions(m, cage_corner_normals({&m}, true));
    EXPECT_EQ(averaged.offsets, (std::vector<uint32_t>{0, 1, 2, 3, 4, 4}));

    // Zero normals add nothing.
    const CageDirections none = build_cage_directions(m, std::vector<Vec3f>(6));
    EXPECT_EQ(none.offsets, (std::vector<uint32_t>(6, 0)));
}

TEST(CageDirections, ManyCornersKeepAFarthestFirstSelection) {
    // A fan of 40 triangles around position 0, every corner normal different (a cone).
    Mesh m;
    m.objects = {"o"};
    m.positions.push_back({0, 0, 0});
    std::vector<Vec3f> normals;
    const int fan = 40;
    for (int i = 0; i < fan; ++i) {
        // Steps of 9 degrees round the circle; the rim takes positions 1 to 40.
        const float a = 6.2831853f * i / fan;
        m.positions.push_back({std::cos(a), std::sin(a), 0});
    }
    for (int i = 0; i < fan; ++i) {
        Triangle t;
        t.corners[0].position = 0;
        t.corners[1].position = static_cast<uint32_t>(1 + i);
        // The modulo closes the fan: triangle 39 joins positions 40 and 1. Rim position 1
        // therefore belongs to triangles 0 and 39, whose normals differ, and keeps two directions.
        t.corners[2].position = static_cast<uint32_t>(1 + (i + 1) % fan);
        m.triangles.push_back(t);
        const float a = 6.2831853f * i / fan;
        // The three corners of a triangle get the same normal, which differs from those of the
        // other triangles. Position 0, a corner of each triangle, thus meets 40 different ones.
        for (int k = 0; k < 3; ++k) normals.push_back({0.5f * std::cos(a), 0.5f * std::sin(a), 1});
    }
    const CageDirections d = build_cage_directions(m, normals);
    // The range of position 0 starts at 0, so offsets[1] is its count. The bounds ask that 40
    // candidates be thinned out to 32 or fewer, yet to more than 16.
    const uint32_t kept = d.offsets[1];
    EXPECT_GT(kept, 16u);
    EXPECT_LE(kept, 32u);
    // The first kept is the lexicographically smallest normal.
    Vec3f smallest = normals[0];
    // Orders by x, then y; z is 1 throughout and need not be compared.
    for (const Vec3f& n : normals)
        if (n.x < smallest.x || (n.x == smallest.x && n.y < smallest.y)) smallest = n;
    // Exact equality is meant: a kept direction is one of the normals handed in, at its own length
    // of about 1.12, neither averaged nor normalised.
    EXPECT_EQ(d.directions[0].x, smallest.x);
    EXPECT_EQ(d.directions[0].y, smallest.y);
    // Positions with few corners keep theirs (two each on the rim, both equal here: one).
    EXPECT_EQ(d.offsets[2] - d.offsets[1], 2u);
}

struct CheckCase {
    const char* name;
    // Signed height of the high plane over the low one at z = 0; a negative one is measured
    // against `rear`.
    float height;
    double front, rear;
    bool relative;
    uint64_t missed, outside;
    double scale;
};

TEST(CageCheck, PlanesAtKnownDistances) {
    const Mesh low = plane(4, 1, 0);
    // The relative case scales by the high plane's side, 2 x 1.05 = 2.1. The distance 0.01 becomes
    // 0.021, which covers a height of 0.015 that 0.01 alone would not.
    const CheckCase cases[] = {
        {"within the cage", 0.005f, 0.01, 0.01, false, 0, 0, 1.0},
        {"beyond the front", 0.02f, 0.01, 0.01, false, 25, 50, 1.0},
        {"zero distances", 0.005f, 0, 0, false, 25, 50, 1.0},
        {"relative doubles the distances", 0.015f, 0.01, 0.01, true, 0, 0, 2.1},
        {"below within the rear", -0.005f, 0.01, 0.01, false, 0, 0, 1.0},
    };
    for (const CheckCase& c : cases) {
        // The high plane reaches a little beyond the low one: a ray exactly on the high plane's
        // outer edge may miss it, and every high triangle's centre still lies over the low plane.
        const auto high = scene_of({plane(5, 1.05f, c.height)});
        CageSettings s;
        s.front = c.front;
        s.rear = c.rear;
        s.relative_scale = c.relative;
        const CageResult r = cage_check({&low}, *high, s, 3);
        EXPECT_EQ(r.low_flags.size(), 25u) << c.name;
        EXPECT_EQ(r.high_flags.size(), 50u) << c.name;
        EXPECT_EQ(r.low_missed, c.missed) << c.name;
        EXPECT_EQ(r.high_outside, c.outside) << c.name;
        // Compared with a tolerance because the side comes from 1.05f, which is not exactly 1.05.
        EXPECT_NEAR(r.scale, c.scale, 1e-6) << c.name;
    }
}

TEST(CageCheck, DegenerateHighTrianglesAndUnusedLowPositions) {
    Mesh low = plane(2, 1, 0);
    low.positions.push_back({9, 9, 9});  // referenced by no triangle
    Mesh high = plane(2, 1, 0.5f);
    Triangle flat;
    high.positions.push_back({0, 0, 0.5f});
    // The three corners share one position, so the triangle has no area and no normal to look
    // along.
    for (int k = 0; k < 3; ++k) flat.corners[k].position = static_cast<uint32_t>(high.positions.size() - 1);
    high.triangles.push_back(flat);
    // Triangles far smaller or larger than float squares can hold are not degenerate: centred
    // over the low plane at 0.5, beyond the front distance, both are outside.
    const auto add_triangle = [&high](std::array<Vec3f, 3> corners) {
        Triangle t;
        for (int k = 0; k < 3; ++k) {
            t.corners[k].position = static_cast<uint32_t>(high.positions.size());
            high.positions.push_back(corners[k]);
        }
        high.triangles.push_back(t);
    };
    add_triangle({Vec3f{0, 0, 0.5f}, Vec3f{1e-20f, 0, 0.5f}, Vec3f{0, 1e-20f, 0.5f}});
    // The corners average to x = 0 and y = 0, so the centre lies over the middle of the low plane
    // although the corners are 1e20 away.
    add_triangle({Vec3f{-1e20f, -1e20f, 0.5f}, Vec3f{1e20f, -1e20f, 0.5f}, Vec3f{0, 2e20f, 0.5f}});
    const auto scene = scene_of({high});
    CageSettings s;
    s.relative_scale = false;
    const CageResult r = cage_check({&low}, *scene, s, 2);
    EXPECT_EQ(r.low_flags.size(), 10u);
    // The unreferenced position still has its byte, so that flags keep to position numbers, but it
    // is not counted as missed.
    EXPECT_EQ(r.low_flags[9], 0);
    EXPECT_EQ(r.low_missed, 9u);
    // 8 triangles of the plane plus the three added ones. The flat one is not flagged, which
    // leaves 8 + 2 = 10 outside.
    ASSERT_EQ(r.high_flags.size(), 11u);
    EXPECT_EQ(r.high_flags[8], 0);  // the flat one
    EXPECT_EQ(r.high_flags[9], 1);
    EXPECT_EQ(r.high_flags[10], 1);
    EXPECT_EQ(r.high_outside, 10u);

    // NaN is neither below zero nor at least zero, so a test for negative values alone would let
    // it through.
    s.front = kNaN;
    try {
        cage_check({&low}, *scene, s, 1);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "cage.check: distances must be >= 0");
    }
    EXPECT_THROW(cage_check({}, *scene, CageSettings{}, 1), Error);
}

TEST(ClosestPoint, EveryRegionOfTheTriangle) {
    const Vec3f t0{0, 0, 0}, t1{2, 0, 0}, t2{0, 2, 0};
    struct Case {
        // `p` is the point asked about, `q` the nearest one on the triangle, and `w` the weights
        // of t0, t1 and t2 that add up to q. For the interior case 0.25 * 2 = 0.5 gives both x and
        // y, and t0 takes the remaining 0.5.
        Vec3f p, q;
        float w[3];
    };
    const Case cases[] = {
        {{-1, -1, 3}, {0, 0, 0}, {1, 0, 0}},        // vertex t0
        {{3, -1, 0}, {2, 0, 0}, {0, 1, 0}},         // vertex t1
        {{1, -1, 0}, {1, 0, 0}, {0.5f, 0.5f, 0}},   // edge t0-t1
        {{-1, 3, 0}, {0, 2, 0}, {0, 0, 1}},         // vertex t2
        {{-1, 1, 0}, {0, 1, 0}, {0.5f, 0, 0.5f}},   // edge t0-t2
        {{2, 2, 0}, {1, 1, 0}, {0, 0.5f, 0.5f}},    // edge t1-t2
        {{0.5f, 0.5f, -4}, {0.5f, 0.5f, 0}, {0.5f, 0.25f, 0.25f}},  // interior
    };
    for (const Case& c : cases) {
        float w[3];
        const Vec3f q = closest_point_on_triangle(c.p, t0, t1, t2, w);
        EXPECT_NEAR(q.x, c.q.x, 1e-6f);
        EXPECT_NEAR(q.y, c.q.y, 1e-6f);
        EXPECT_NEAR(q.z, c.q.z, 1e-6f);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(w[k], c.w[k], 1e-6f) << k;
    }
    const Mesh low = plane(3, 1, 0);
    const LowScene scene(low);
    // The point is 0.3 above the plane. The limit is a plain distance while the result is squared,
    // 0.3 * 0.3 = 0.09.
    const ClosestHit hit = scene.closest({0.2f, 0.1f, 0.3f}, 0.5f);
    ASSERT_GE(hit.primitive, 0);
    EXPECT_NEAR(hit.closest.x, 0.2f, 1e-6f);
    EXPECT_NEAR(hit.closest.y, 0.1f, 1e-6f);
    EXPECT_NEAR(hit.best_distance_sq, 0.09f, 1e-6f);
    // 0.25 is less than 0.3, so nothing is found and the primitive is negative. Taken as a squared
    // limit, 0.25 would have let 0.09 pass.
    EXPECT_LT(scene.closest({0.2f, 0.1f, 0.3f}, 0.25f).primitive, 0);
}

// Settings whose distance is used as given, without scaling by the size of a mesh.
FieldsSettings absolute(double max_distance) {
    FieldsSettings s;
    s.max_distance = max_distance;
    s.relative_scale = false;
    return s;
}

TEST(CageFields, AboveAndBelowAPlane) {
    const Mesh low = plane(4, 1, 0);
    for (const float h : {0.01f, -0.01f}) {
        const auto high = scene_of({plane(3, 0.9f, h)});
        // No samples are passed, which is allowed and gives an empty sample_hits.
        const FieldsResult r = cage_fields({&low}, *high, nullptr, 0, absolute(0.1), 2);
        ASSERT_EQ(r.high_offset.size(), 16u);
        for (const float v : r.high_offset) EXPECT_NEAR(v, h, 1e-6f);
        EXPECT_EQ(r.high_far, 0u);
        // Two floats for each of the 25 low positions: outward first, then inward.
        ASSERT_EQ(r.low_hits.size(), 50u);
        // The centre vertex (index 12) lies under the high plane; the rim vertices beside it.
        EXPECT_NEAR(r.low_hits[h > 0 ? 24 : 25], std::abs(h), 1e-6f);
        EXPECT_TRUE(std::isinf(r.low_hits[h > 0 ? 25 : 24]));
        EXPECT_EQ(r.low_missed, 16u);  // the rim lies outside the smaller high plane
        EXPECT_TRUE(r.sample_hits.empty());
        EXPECT_DOUBLE_EQ(r.max_distance, 0.1);
    }
    // At 0.2 the plane is out of reach of the 0.1 search, so the offsets are infinite and the
    // positions are counted as far.
    const auto high = scene_of({plane(3, 0.9f, 0.2f)});
    const FieldsResult far = cage_fields({&low}, *high, nullptr, 0, absolute(0.1), 2);
    EXPECT_EQ(far.high_far, 16u);
    EXPECT_TRUE(std::isinf(far.high_offset[0]));
}

TEST(CageFields, StepsPastBackFacesAndMeasuresSamples) {
    const Mesh low = plane(2, 1, 0);
    // An inward-facing sheet at 0.01 and the outer shell at 0.03.
    const auto high = scene_of({plane(2, 2, 0.01f, false), plane(2, 2, 0.03f)});
    FieldsSettings s = absolute(0.25);
    const std::vector<float> samples = {0.1f, 0.1f, 0, 0, 0, 2,      // normal of any length
                                        0.1f, 0.1f, 0, 0, 0, 0,      // no normal
                                        kNaN, 0.1f, 0, 0, 0, 1,      // no position
                                        0.1f, 0.1f, 0.02f, 0, 0, 1,  // between the sheets
                                        0.1f, 0.1f, 0, 0, 0, 1e-30f,  // a normal whose float square underflows
                                        0.1f, 0.1f, 0, 0, 0, 1e30f};  // or overflows
    const FieldsResult tiny_and_huge = cage_fields({&low}, *high, samples.data(), 6, s, 2);
    ASSERT_EQ(tiny_and_huge.sample_hits.size(), 12u);
    // Samples 4 and 5 have their outward distances at 8 and 10. The length of the normal must not
    // change the distance, even where its square cannot be held in a float.
    for (int i = 8; i < 12; i += 2) EXPECT_NEAR(tiny_and_huge.sample_hits[i], 0.03f, 1e-6f) << i;
    const FieldsResult stepped = cage_fields({&low}, *high, samples.data(), 4, s, 2);
    // The low plane has 3 x 3 positions, so its centre is position 4 and its pair starts at float
    // 8.
    EXPECT_NEAR(stepped.low_hits[8], 0.03f, 1e-6f);  // centre vertex, outward
    ASSERT_EQ(stepped.sample_hits.size(), 8u);
    EXPECT_NEAR(stepped.sample_hits[0], 0.03f, 1e-6f);
    EXPECT_TRUE(std::isinf(stepped.sample_hits[1]));
    // These are the pairs of samples 1 and 2, without a normal and without a position: both
    // directions stay infinite and the call does not fail.
    for (int i = 2; i < 6; ++i) EXPECT_TRUE(std::isinf(stepped.sample_hits[i])) << i;
    // From 0.02 the shell at 0.03 is 0.01 away.
    EXPECT_NEAR(stepped.sample_hits[6], 0.01f, 1e-6f);
    EXPECT_TRUE(std::isinf(stepped.sample_hits[7]));  // inwards the sheet shows its back
    // Now the first surface counts whichever way it faces. From the low plane that is the sheet at
    // 0.01, and from the sample at 0.02 looking down it is the same sheet, again 0.01 away.
    s.ignore_backface = false;
    const FieldsResult first = cage_fields({&low}, *high, samples.data(), 4, s, 2);
    EXPECT_NEAR(first.low_hits[8], 0.01f, 1e-6f);
    EXPECT_NEAR(first.sample_hits[0], 0.01f, 1e-6f);
    EXPECT_NEAR(first.sample_hits[7], 0.01f, 1e-6f);
}

TEST(CageFields, RefusesBadDistancesAndInput) {
    const Mesh low = plane(1, 1, 0);
    const auto high = scene_of({plane(1, 1, 0.1f)});
    struct Case {
        double scale, distance;
        const char* message;
    };
    // The scaled distance has to survive as a float: 1e300 is beyond its largest value, and 1e-60
    // in the next check would become zero.
    EXPECT_THROW(scaled_search_distance(1e300, 1), Error);
    EXPECT_THROW(scaled_search_distance(1, 1e-60), Error);
    EXPECT_EQ(scaled_search_distance(2, 0.5), 1.0f);
    try {
        cage_fields({&low}, *high, nullptr, 0, absolute(0), 1);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "max_distance must be above 0");
    }
    Mesh broken = low;
    // The plane has four positions, so index 99 must be caught before it is used to read one.
    broken.triangles[0].corners[1].position = 99;
    try {
        cage_fields({&broken}, *high, nullptr, 0, absolute(1), 1);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "a low triangle refers to a missing position");
    }
    try {
        cage_fields({}, *high, nullptr, 0, absolute(1), 1);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "cage.fields needs low and high meshes");
    }
}

}  // namespace
}  // namespace kr::service
