/*
 * Bakes small scenes whose results can be worked out by hand and compares codes, masks, per-texel
 * flags and counters exactly. The usual path is a low square and a high plane just above it, a
 * tracer built from the high mesh, settings from the fixture, then one call to the bake. That call
 * either prepares the low mesh itself or takes a LowPrep made earlier from matching settings.
 * Later tests use a bumpy scene to check threads, tile callbacks and cancelling, then the refusal
 * of bad input and name groups. The last test calls the tangent-space conversion directly.
 */
#include "bake/cpu_bake.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "bake/embree_tracer.h"
#include "bake/low_prep.h"
#include "core/error.h"
#include "normal_bake_fixture.h"

namespace kr {
namespace {

using test::add_unit_square;
using test::bake_settings;
using test::expect_same_bake;
using test::tilted_plane;

// The codes of a texel over a flat low square (tangent +-x, bitangent +y, normal +z) whose
// samples all hit a plane with stored normal n, worked through by hand: the high normal is
// normalised in float, expressed in the frame (ct = +-Hx, cb = Hy, cn = Hz) and normalised in
// double, narrowed, encoded to [0, 1] and back in float, summed over the samples, normalised
// in float and quantised.
std::array<uint16_t, 3> hand_codes(Vec3f n, bool mirrored, bool directx, int samples) {
    // Float sums depend on their grouping, and multiplying by a reciprocal can round differently
    // from dividing. Both are therefore part of the expected value here and in the two
    // normalisations below; rewriting them more simply can move the last bits.
    const float l = std::sqrt((n.x * n.x + n.y * n.y) + n.z * n.z);
    const float inv_l = 1.0f / l;
    const double hx = n.x * inv_l, hy = n.y * inv_l, hz = n.z * inv_l;
    double d[3] = {mirrored ? -hx : hx, hy, hz};
    const double len = std::sqrt((d[1] * d[1] + d[0] * d[0]) + d[2] * d[2]);
    for (double& c : d) c = c * (1.0 / len);
    // The green flip comes after the normalisation and changes only a sign, so it cannot alter the
    // length or the other two channels.
    if (directx) d[1] = -d[1];

    float sum[3] = {0, 0, 0};
    for (int k = 0; k < samples; ++k)
        for (int c = 0; c < 3; ++c) {
            // The trip to [0, 1] and back is not an exact identity in float: adding 0.5 drops low
            // bits of a small component. With 0.28, e is 0.64 and the sum grows by about 0.28 per
            // sample.
            const float e = float(d[c]) * 0.5f + 0.5f;
            sum[c] += (e + e) - 1.0f;
        }
    // The sum grows with the number of samples, 16 times a single one at aa 4. Normalising it
    // removes that factor, so the same normal gives nearly the same code at any aa.
    const float slen = std::sqrt((sum[0] * sum[0] + sum[1] * sum[1]) + sum[2] * sum[2]);
    const float inv = 1.0f / slen;
    std::array<uint16_t, 3> codes{};
    for (int c = 0; c < 3; ++c) {
        const double v = double((inv * sum[c]) * 0.5f + 0.5f);
        // A component of full length maps straight to the top code, and the rounding check below
        // is skipped for it.
        if (v >= 1.0) {
            codes[c] = 65535;
            continue;
        }
        // Adding one half before the floor rounds to the nearest code. For 0.28, v is 0.64, 0.64 *
        // 65535 + 0.5 is about 41942.9, and the code is 41942.
        const double scaled = v * 65535.0 + 0.5;
        // Interpolating the high normal at each hit may move the last bit; keep the expected
        // codes away from a rounding edge so that cannot flip them.
        const double frac = scaled - std::floor(scaled);
        // Components of exactly 0, 1 or -1 are left out because they carry no rounding error to
        // guard against. A zero would even fail the check: 0.5 * 65535 + 0.5 is exactly 32768,
        // with a fraction of 0. A new case whose normal fails here needs a slightly different
        // normal, not a wider margin.
        if (d[c] != 0.0 && std::fabs(d[c]) != 1.0) {
            EXPECT_TRUE(frac > 0.01 && frac < 0.99) << "channel " << c << " too close to a rounding edge";
        }
        codes[c] = static_cast<uint16_t>(std::floor(scaled));
    }
    return codes;
}

// One high normal together with the settings that change how it is encoded. A normal_format of 1
// is the case that flips green, and aa is the number of samples along each side of a texel, so aa
// 4 means 16 samples.
struct PlaneCase {
    const char* name;
    Vec3f high_normal;
    bool mirrored;
    uint32_t normal_format;
    uint32_t tangent_space;
    int32_t aa;
};

// The low square fills the whole map and the plane covers all of it, so a single expected triple
// holds for all 256 texels and the counters can be stated exactly.
TEST(CpuBake, PlaneOverPlaneGivesTheHandWorkedCodes) {
    const PlaneCase cases[] = {
        {"flat", {0, 0, 1}, false, 0, 0, 1},
        {"tilted x", {0.28f, 0, 0.96f}, false, 0, 0, 1},
        {"tilted x, mirrored low flips red", {0.28f, 0, 0.96f}, true, 0, 0, 1},
        {"tilted y", {0, 0.28f, 0.96f}, false, 0, 0, 1},
        {"tilted y, directx flips green", {0, 0.28f, 0.96f}, false, 1, 0, 1},
        {"tilted xy, per-vertex frames, aa 2", {0.3f, -0.4f, 0.866f}, false, 0, 1, 2},
        {"tilted xy, mirrored, directx, aa 4", {0.3f, -0.4f, 0.866f}, true, 1, 0, 4},
    };
    for (const PlaneCase& c : cases) {
        SCOPED_TRACE(c.name);
        Mesh low;
        add_unit_square(low, 0, 0, c.mirrored);
        const Mesh high = tilted_plane(0.05f, c.high_normal);
        const EmbreeTracer tracer(high, {}, EmbreeOptions{});
        NormalBakeSettings s = bake_settings(16, 16, c.aa);
        s.normal_format = c.normal_format;
        s.tangent_space = c.tangent_space;
        const NormalBakeResult r = bake_normal(low, high, tracer, {}, s, {});

        const std::array<uint16_t, 3> want =
            hand_codes(c.high_normal, c.mirrored, c.normal_format == 1, c.aa * c.aa);
        // Every sample lies on the layout and hits the plane, so covered samples, rays and hits
        // must all be this number: 256 at aa 1, 1024 at aa 2 and 4096 at aa 4.
        const uint64_t texels = 256, samples = texels * uint64_t(c.aa * c.aa);
        for (size_t t = 0; t < texels; ++t) {
            ASSERT_EQ(r.normal.codes[3 * t], want[0]) << "texel " << t;
            ASSERT_EQ(r.normal.codes[3 * t + 1], want[1]) << "texel " << t;
            ASSERT_EQ(r.normal.codes[3 * t + 2], want[2]) << "texel " << t;
            ASSERT_EQ(r.mask.codes[t], 65535);
            ASSERT_EQ(r.hit[t], 1);
            ASSERT_EQ(r.empty[t], 0);
        }
        EXPECT_EQ(r.texels_covered, texels);
        EXPECT_EQ(r.texels_valid, texels);
        EXPECT_EQ(r.texels_opaque, texels);
        EXPECT_EQ(r.texels_gutter, 0u);
        EXPECT_EQ(r.samples_covered, samples);
        EXPECT_EQ(r.rays, samples);
        EXPECT_EQ(r.hits, samples);
        // The counters are unsigned, so one check of their sum against zero stands for all three.
        EXPECT_EQ(r.invalid_ray_normals + r.invalid_hit_normals + r.degenerate_frames, 0u);
        EXPECT_EQ(r.band_rows, 0u);
    }
}

// Guards hand_codes itself, since a mistake shared by the helper and the bake would go unnoticed
// in the test above.
TEST(CpuBake, FlatNormalCodesAndDirectionsOfTheFlips) {
    // Independent of the hand computation: the flat code is the quantised 0.5, and a tilt
    // towards +x raises red, which the mirrored layout lowers by the same amount.
    EXPECT_EQ(hand_codes({0, 0, 1}, false, false, 1), (std::array<uint16_t, 3>{32768, 32768, 65535}));
    const auto plain = hand_codes({0.28f, 0, 0.96f}, false, false, 1);
    const auto mirrored = hand_codes({0.28f, 0, 0.96f}, true, false, 1);
    // A red component of 0.28 encodes to 0.28 * 0.5 + 0.5 = 0.64 of the range. The mirrored one
    // encodes to 0.36, which gives 23593, and 41942 + 23593 is exactly 65535.
    EXPECT_NEAR(plain[0], 0.64 * 65535, 2);
    EXPECT_EQ(plain[0] + mirrored[0], 65535);
    EXPECT_EQ(plain[2], mirrored[2]);
}

TEST(CpuBake, RelativeDistancesScaleByTheHighMeshExtent) {
    Mesh low;
    add_unit_square(low, 0, 0, false);
    const Mesh high = tilted_plane(0.05f, {0, 0, 1});  // 5 units wide
    const EmbreeTracer tracer(high, {}, EmbreeOptions{});
    NormalBakeSettings s = bake_settings(4, 4);
    s.relative_scale = 1;
    s.front = 0.02f;  // 0.1 after scaling: the plane at 0.05 is in reach
    s.rear = 0.001f;
    const NormalBakeResult r = bake_normal(low, high, tracer, {}, s, {});
    // The scale is the width of the high mesh and not of the low one, which is 1 unit wide. Exact
    // float comparison works because the expected distances are the same single products.
    EXPECT_EQ(r.scale, 5.0f);
    EXPECT_EQ(r.front, 0.02f * 5.0f);
    EXPECT_EQ(r.rear, 0.001f * 5.0f);
    EXPECT_EQ(r.hits, 16u);

    // The same tracer serves both bakes, so the lost hits can come only from the distance: 0.02
    // units do not reach a plane 0.05 away.
    s.relative_scale = 0;  // 0.02 in front: out of reach
    EXPECT_EQ(bake_normal(low, high, tracer, {}, s, {}).hits, 0u);
}

// The bake reports the rays its tracer turned away at a back face, whichever entry a caller
// takes: the high plane facing the low square, turned away, and turned away but kept.
TEST(CpuBake, BackFaceMissesAreTheBakesOwnCount) {
    struct Case {
        const char* name;
        bool turned;
        uint8_t ignore_backface;
        uint64_t hits, backface_misses;
    };
    const Case cases[] = {
        {"facing the low", false, 1, 16, 0},
        {"turned away", true, 1, 0, 16},
        {"turned away, back faces kept", true, 0, 16, 0},
    };
    Mesh low;
    add_unit_square(low, 0, 0, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mesh high = tilted_plane(0.05f, {0, 0, 1});
        // Swapping two corners reverses the winding and leaves the stored normals as they were, so
        // the winding alone decides what counts as a back face here. It has to happen before the
        // tracer is built from the mesh.
        if (c.turned)
            for (Triangle& t : high.triangles) std::swap(t.corners[1], t.corners[2]);
        const EmbreeTracer tracer(high, {}, EmbreeOptions{});
        NormalBakeSettings s = bake_settings(4, 4);
        s.ignore_backface = c.ignore_backface;
        const LowPrep prep(low, {}, s);
        // Both entries must give the same three counts. The prep was built from the very settings
        // passed with it, which bake_normal_prepared requires. A 4 x 4 map at one sample per texel
        // makes 16 rays.
        for (const NormalBakeResult& r :
             {bake_normal(low, high, tracer, {}, s, {}), bake_normal_prepared(prep, high, tracer, s, {})}) {
            EXPECT_EQ(r.rays, 16u);
            EXPECT_EQ(r.hits, c.hits);
            EXPECT_EQ(r.backface_misses, c.backface_misses);
        }
    }
}

// A low square whose texels are covered by four samples each, under a high patch that only
// the top-left sample of the top-left texel reaches.
TEST(CpuBake, OneHitAmongFourSamplesMakesTheTexel) {
    Mesh low;
    add_unit_square(low, 0, 0, false);
    Mesh high;
    high.normals.push_back({0, 0, 1});
    // At 4 x 4 texels and aa 2 the samples lie 0.125 apart, starting at 0.0625. The patch ends at
    // x = 0.125 and begins at y = 0.875, midway between two samples, so it takes in x = 0.0625 and
    // y = 0.9375 but not the neighbours at 0.1875 and 0.8125.
    const Vec3f p[4] = {{-1, 0.875f, 0.05f}, {0.125f, 0.875f, 0.05f}, {0.125f, 2, 0.05f}, {-1, 2, 0.05f}};
    const Vec2d uv[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    test::add_quad(high, p, uv, 0);
    const EmbreeTracer tracer(high, {}, EmbreeOptions{});
    const NormalBakeResult r = bake_normal(low, high, tracer, {}, bake_settings(4, 4, 2), {});
    EXPECT_EQ(r.samples_covered, 64u);
    EXPECT_EQ(r.rays, 64u);
    EXPECT_EQ(r.hits, 1u);
    EXPECT_EQ(r.texels_opaque, 1u);
    EXPECT_EQ(r.texels_valid, 1u);
    EXPECT_EQ(r.texels_covered, 16u);
    // The mask is not a share of the samples: one hit out of four gives the full value, not a
    // quarter of it.
    EXPECT_EQ(r.mask.codes[0], 65535);
    EXPECT_EQ(r.hit[0], 1);
    // The three samples that missed add nothing to the normal, so the texel keeps the exact flat
    // codes instead of being pulled towards another direction.
    EXPECT_EQ(r.normal.codes[0], 32768);
    EXPECT_EQ(r.normal.codes[1], 32768);
    EXPECT_EQ(r.normal.codes[2], 65535);
    for (size_t t = 1; t < 16; ++t) {
        EXPECT_EQ(r.mask.codes[t], 0) << t;
        EXPECT_EQ(r.hit[t], 0) << t;
        // Blue tells an unwritten texel from a flat one: a flat normal would store 65535 here.
        EXPECT_EQ(r.normal.codes[3 * t + 2], 0) << t;
    }
}

// A strip of UV width 0.2 on a 2 x 2 map with aa 4: the left texels have half their samples on
// the strip but their centres (u = 0.25) beside it.
TEST(CpuBake, TexelWhoseCentreIsOffTheLayoutGetsAMaskButNoNormal) {
    Mesh low;
    low.normals.push_back({0, 0, 1});
    const Vec3f p[4] = {{0, 0, 0}, {0.2f, 0, 0}, {0.2f, 1, 0}, {0, 1, 0}};
    const Vec2d uv[4] = {{0, 0}, {0.2, 0}, {0.2, 1}, {0, 1}};
    test::add_quad(low, p, uv, 0);
    const Mesh high = tilted_plane(0.05f, {0, 0, 1});
    const EmbreeTracer tracer(high, {}, EmbreeOptions{});
    const NormalBakeResult r = bake_normal(low, high, tracer, {}, bake_settings(2, 2, 4), {});
    // The eight sample columns lie at 0.0625, 0.1875, 0.3125 and so on. Only the first two are
    // within the 0.2 strip, and two columns of eight rows make 16 samples.
    EXPECT_EQ(r.samples_covered, 16u);
    EXPECT_EQ(r.hits, 16u);
    // A texel counts as covered by its centre, not by its samples, so this is zero although 16
    // samples lie on the strip and hit.
    EXPECT_EQ(r.texels_covered, 0u);
    EXPECT_EQ(r.texels_valid, 0u);
    EXPECT_EQ(r.texels_opaque, 2u);
    EXPECT_EQ(r.texels_gutter, 2u);
    for (int y = 0; y < 2; ++y) {
        const size_t left = size_t(y) * 2, right = left + 1;
        // The three per-texel results differ on purpose: a left texel is not empty because samples
        // fell on the layout, its mask is full because they hit, and its hit flag stays 0 because
        // it has no normal of its own.
        EXPECT_EQ(r.empty[left], 0);
        EXPECT_EQ(r.mask.codes[left], 65535);
        EXPECT_EQ(r.hit[left], 0);
        EXPECT_EQ(r.normal.codes[3 * left + 2], 0);
        EXPECT_EQ(r.empty[right], 1);
        EXPECT_EQ(r.mask.codes[right], 0);
    }
}

// The triangle has area in UV space but none in 3D, so samples are found on it while no ray
// direction can be derived for them.
TEST(CpuBake, TriangleWithoutUsableNormalCountsItsSamplesAsInvalidRays) {
    // Collinear corners and no stored normals: neither the own nor the averaged normals exist.
    Mesh low;
    low.objects = {"line"};
    low.positions = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    low.uvs = {{0, 0}, {1, 0}, {0, 1}};
    Triangle t;
    // The three indices are position, UV and normal; -1 marks a corner without a stored normal.
    for (int k = 0; k < 3; ++k) t.corners[k] = {uint32_t(k), k, -1};
    low.triangles = {t};
    const Mesh high = tilted_plane(0.05f, {0, 0, 1});
    const EmbreeTracer tracer(high, {}, EmbreeOptions{});
    for (uint8_t average : {uint8_t(0), uint8_t(1)}) {
        SCOPED_TRACE(int(average));
        NormalBakeSettings s = bake_settings(8, 8);
        s.average_normals = average;
        const NormalBakeResult r = bake_normal(low, high, tracer, {}, s, {});
        // The triangle covers half of the 64 texels, about 32. The loose bound only proves that
        // there were samples, since the equalities below would also hold for none.
        EXPECT_GT(r.samples_covered, 20u);
        EXPECT_EQ(r.invalid_ray_normals, r.samples_covered);
        EXPECT_EQ(r.rays, 0u);
        EXPECT_EQ(r.hits, 0u);
        EXPECT_EQ(r.texels_valid, 0u);
        // At one sample per texel the sample is the texel centre, so the two counts agree.
        EXPECT_EQ(r.texels_covered, r.samples_covered);
        EXPECT_EQ(r.corners_without_normal, 3u);
    }
}

TEST(CpuBake, MapsDoNotDependOnTheThreadCount) {
    const test::BumpyScene scene;
    const EmbreeTracer tracer(scene.high, {}, EmbreeOptions{});
    for (int32_t aa : {1, 2}) {
        SCOPED_TRACE(aa);
        // Neither side is a multiple of the 64-texel tile, so the map splits into 2 x 2 tiles with
        // narrow ones at the right and bottom edges, and the threads have uneven work to share.
        NormalBakeSettings s = bake_settings(70, 67, aa);
        s.relative_scale = 1;
        s.front = s.rear = 0.04f;
        s.threads = 1;
        const NormalBakeResult one = bake_normal(scene.low, scene.high, tracer, {}, s, {});
        s.threads = 8;
        const NormalBakeResult eight = bake_normal(scene.low, scene.high, tracer, {}, s, {});
        expect_same_bake(one, eight);
        // A scene that yields many different normals and some misses, or the comparison is weak.
        std::set<uint32_t> distinct;
        // Packs red into the upper and green into the lower 16 bits, so two texels count as one
        // only when both codes agree.
        for (size_t t = 0; t < one.hit.size(); ++t)
            if (one.hit[t]) distinct.insert(uint32_t(one.normal.codes[3 * t]) << 16 | one.normal.codes[3 * t + 1]);
        EXPECT_GT(distinct.size(), 500u);
        EXPECT_LT(one.hits, one.rays);
    }
}

// A width of 65 and a height of 130 leave a last column 1 texel wide and a last row 2 texels high,
// which exercises the cut-off tiles.
TEST(CpuBake, RegionsCoverTheMapOnceWithFinalTexelsAndNeverOverlapInTime) {
    const test::BumpyScene scene;
    const EmbreeTracer tracer(scene.high, {}, EmbreeOptions{});
    NormalBakeSettings s = bake_settings(65, 130);
    s.relative_scale = 1;
    s.front = s.rear = 0.04f;
    s.threads = 8;
    std::atomic<int> inside{0};
    bool overlapped = false;
    std::vector<BakeRegion> regions;
    std::vector<std::vector<uint16_t>> seen;
    const NormalBakeResult r = bake_normal(scene.low, scene.high, tracer, {}, s,
                                           [&](const BakeRegion& g, const NormalBakeResult& res) {
        // The count is raised on entry and lowered on exit, so any value other than 1 here means
        // that another callback is still running.
        if (++inside != 1) overlapped = true;
        regions.push_back(g);
        // Copies the red codes as they are during the callback. They are compared with the
        // finished map further down, so a tile reported before its texels were final would show up
        // as a difference.
        std::vector<uint16_t> codes;
        for (int y = g.y; y < g.y + g.height; ++y)
            for (int x = g.x; x < g.x + g.width; ++x)
                codes.push_back(res.normal.codes[(size_t(y) * 65 + x) * 3]);
        seen.push_back(codes);
        --inside;
    });
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(regions.size(), 6u);  // 2 x 3 tiles
    std::vector<int> covered(65 * 130, 0);
    for (size_t i = 0; i < regions.size(); ++i) {
        const BakeRegion& g = regions[i];
        EXPECT_EQ(g.x % 64, 0);
        EXPECT_EQ(g.y % 64, 0);
        // Eight threads may finish tiles in any order, so the expected size follows from the
        // tile's origin and not from its place in the list.
        EXPECT_EQ(g.width, g.x == 0 ? 64 : 1);
        EXPECT_EQ(g.height, g.y == 128 ? 2 : 64);
        size_t k = 0;
        for (int y = g.y; y < g.y + g.height; ++y)
            for (int x = g.x; x < g.x + g.width; ++x) {
                ++covered[size_t(y) * 65 + x];
                EXPECT_EQ(seen[i][k++], r.normal.codes[(size_t(y) * 65 + x) * 3]);
            }
    }
    for (int c : covered) ASSERT_EQ(c, 1);
}

// The 256 x 64 map has four tiles, and a single thread works through them one at a time, which
// makes the number of callbacks exact.
TEST(CpuBake, CancelFlagStopsBetweenTiles) {
    const test::BumpyScene scene;
    const EmbreeTracer tracer(scene.high, {}, EmbreeOptions{});
    std::atomic<bool> cancel{true};
    NormalBakeSettings s = bake_settings(256, 64);
    // The settings hold a pointer to the flag, so the second bake below sees the changed value
    // without new settings, and the flag must outlive each bake.
    s.cancel = &cancel;
    s.threads = 1;
    int calls = 0;
    const auto count = [&](const BakeRegion&, const NormalBakeResult&) {
        ++calls;
        cancel = true;
    };
    EXPECT_THROW(bake_normal(scene.low, scene.high, tracer, {}, s, count), Cancelled);
    EXPECT_EQ(calls, 0);  // raised before the bake: no tile ran

    cancel = false;  // raised by the first finished tile: the other three never start
    EXPECT_THROW(bake_normal(scene.low, scene.high, tracer, {}, s, count), Cancelled);
    EXPECT_EQ(calls, 1);
}

TEST(CpuBake, EntriesRefuseBadInputBeforeWorking) {
    Mesh low;
    add_unit_square(low, 0, 0, false);
    const Mesh high = tilted_plane(0.05f, {0, 0, 1});
    const EmbreeTracer plain(high, {}, EmbreeOptions{});
    const NormalBakeSettings good = bake_settings(8, 8);
    const LowPrep prep(low, {}, good);
    const LowPrep grouped_prep(low, {0}, good);

    // With the 8 x 8 prep these settings also break the match rule, yet the size message is
    // expected: the size has to be checked before the match.
    NormalBakeSettings huge = good;
    huge.width = 16385;  // a LowPrep this size would take long to build
    NormalBakeSettings other_aa = good;
    other_aa.aa = 2;
    NormalBakeSettings nan_rear = good;
    // A NaN compares false with everything, so a plain test for negative distances would let it
    // through.
    nan_rear.rear = std::numeric_limits<float>::quiet_NaN();

    const std::string size_msg = "output size must be 1 to 16384 texels per side";
    const std::string match_msg =
        "the bake settings do not match the LowPrep (size, UDIM, anti-aliasing, UV snap, average normals or tangent space)";
    const std::string group_msg = "name matching needs a tracer built with the name groups of the high mesh";
    struct Case {
        const char* name;
        std::function<void()> run;
        std::string message;
    };
    const Case cases[] = {
        {"size, own prep", [&] { bake_normal(low, high, plain, {}, huge, {}); }, size_msg},
        {"size, given prep", [&] { bake_normal_prepared(prep, high, plain, huge, {}); }, size_msg},
        {"distances", [&] { bake_normal(low, high, plain, {}, nan_rear, {}); },
         "ray distances must be finite and not negative"},
        {"prep of other settings", [&] { bake_normal_prepared(prep, high, plain, other_aa, {}); }, match_msg},
        {"groups, own prep", [&] { bake_normal(low, high, plain, {0}, good, {}); }, group_msg},
        {"groups, given prep", [&] { bake_normal_prepared(grouped_prep, high, plain, good, {}); }, group_msg},
    };
    // The whole message is compared, so a case that fails for another reason does not pass by
    // accident. An exception of a different type is not caught here and fails the test too.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.run();
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.kind, kErrorGeneral);
        }
    }
}

// One prep with low group 3 meets two tracers that differ only in the group of the high mesh. The
// geometry is within reach both times, so only the group can turn 16 hits into none.
TEST(CpuBake, RaysCarryTheLowObjectsNameGroup) {
    Mesh low;
    add_unit_square(low, 0, 0, false);
    const Mesh high = tilted_plane(0.05f, {0, 0, 1});
    const LowPrep prep(low, {3}, bake_settings(4, 4));
    for (int32_t high_group : {3, 4}) {
        SCOPED_TRACE(high_group);
        const EmbreeTracer tracer(high, {high_group, high_group}, EmbreeOptions{});
        const NormalBakeResult r = bake_normal_prepared(prep, high, tracer, bake_settings(4, 4), {});
        EXPECT_EQ(r.hits, high_group == 3 ? 16u : 0u);
    }
}

TEST(ToTangentSpace, BuildsAnOrthonormalFrameFromTheNormalAndTangent) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        double t[3], n[3], sign, h[3];
        bool ok;
        double out[3];
    };
    const double r = 1.0 / std::sqrt(2.0);
    // In the leaning case the tangent (1, 0, 1) loses its part along the normal and becomes (1, 0,
    // 0), so the high normal (1, 0, 1) comes out as (r, 0, r). The bitangent is the normal crossed
    // with the tangent, times the sign: (0, 1, 0) for the third case, turned to (0, -1, 0), hence
    // the -r.
    const Case cases[] = {
        {"unnormalised frame", {2, 0, 0}, {0, 0, 3}, 1, {0, 0, 1}, true, {0, 0, 1}},
        {"tangent leaning on the normal", {1, 0, 1}, {0, 0, 1}, 1, {1, 0, 1}, true, {r, 0, r}},
        {"bitangent from the sign", {1, 0, 0}, {0, 0, 1}, -1, {0, 1, 1}, true, {0, -r, r}},
        {"rotated frame", {0, 1, 0}, {1, 0, 0}, 1, {0, 0, 2}, true, {0, 1, 0}},
        {"no normal", {1, 0, 0}, {0, 0, 0}, 1, {0, 0, 1}, false, {}},
        {"tangent along the normal", {0, 0, 2}, {0, 0, 1}, 1, {0, 0, 1}, false, {}},
        {"no high normal", {1, 0, 0}, {0, 0, 1}, 1, {0, 0, 0}, false, {}},
        {"NaN normal", {1, 0, 0}, {nan, 0, 1}, 1, {0, 0, 1}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sevens can come from no unit vector, so they show that a refused conversion leaves
        // the output untouched.
        double out[3] = {7, 7, 7};
        ASSERT_EQ(to_tangent_space(c.t, c.n, c.sign, c.h, out), c.ok);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], c.ok ? c.out[k] : 7.0, 1e-15);
    }
}

}  // namespace
}  // namespace kr
