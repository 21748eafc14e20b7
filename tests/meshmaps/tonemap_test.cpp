/*
 * Checks how the raw float planes of a mesh-maps result become 16-bit codes. Most tests build a
 * one-row result, switch on the maps they need, run tonemap_mesh_maps on it in place and compare
 * the codes with values worked out by hand or by a second copy of the formula. The expected codes
 * come from scaling 0..1 to 0..65535 and rounding, so the neutral middle 0.5 gives 32767.5 and is
 * stored as 32768. Further tests cover the refusal of bad input, the release of float planes and
 * work split into chunks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/error.h"
#include "image/image.h"
#include "meshmaps/tonemap.h"
#include "support/scoped_env.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A 1-row result whose texels are hit except where `hit` says 0; every scalar plane holds
// `values`, every vector plane zeros.
kr::MeshMapsResult row(const std::vector<float>& values, std::vector<uint8_t> hit = {}) {
    // Every plane gets a size that matches the width, because a plane of an enabled map with
    // another size makes the tone mapping throw.
    kr::MeshMapsResult r;
    r.width = static_cast<int32_t>(values.size());
    r.height = 1;
    // An empty `hit` stands for "all texels hit", which lets most callers leave it out.
    r.hit = hit.empty() ? std::vector<uint8_t>(values.size(), 1) : hit;
    // Zero marks every texel as lying on a low triangle; a test that needs others overwrites this
    // plane.
    r.empty.assign(values.size(), 0);
    r.ao_raw = r.thickness_raw = r.curvature_raw = r.height_raw = values;
    // Vector planes are interleaved with three floats a texel, hence the factor 3.
    r.world_normal_raw = r.position_raw = r.bent_normals_raw = r.id_raw = std::vector<float>(3 * values.size(), 0.0f);
    return r;
}

std::vector<uint16_t> codes(const kr::MapU16& map) { return map.codes; }

// One set of 13 inputs goes through three routes, the occlusion map, the thickness map and
// to_unorm16_single, and all must agree on each code. NaN and negative values have to end at 0,
// and infinity at 65535.
TEST(ToneMapping, QuantiserBoundaries) {
    // The neighbours on either side of a boundary are tested rather than the boundary itself,
    // whose result would hang on how the product happens to round in float.
    const float half = 0.5f / 65535.0f;  // near the first rounding boundary
    // This is 0.5. The float just below scales to about 32767.498 and gives 32767, the one just
    // above to about 32767.504 and gives 32768.
    const float mid = 32767.5f / 65535.0f;
    const struct {
        float v;
        uint16_t code;
    } cases[] = {
        {-1.0f, 0}, {kNaN, 0}, {0.0f, 0}, {-0.0f, 0}, {std::numeric_limits<float>::denorm_min(), 0},
        {std::nextafter(half, 0.0f), 0}, {std::nextafter(half, 1.0f), 1},
        {std::nextafter(mid, 0.0f), 32767}, {std::nextafter(mid, 1.0f), 32768},
        {0.99999994f, 65535}, {1.0f, 65535}, {2.0f, 65535}, {std::numeric_limits<float>::infinity(), 65535},
    };
    std::vector<float> values;
    for (const auto& c : cases) values.push_back(c.v);
    kr::MeshMapsResult r = row(values);
    kr::MeshMapsSettings s;
    s.ao_enabled = 1;          // double quantisation of the clamped value
    s.thickness_enabled = 1;   // ray range: the value itself, clamped
    s.thickness_range = 0;
    kr::tonemap_mesh_maps(r, s);
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(r.ao_map.codes[i], cases[i].code) << i << ": " << values[i];
        EXPECT_EQ(r.thickness_map.codes[i], cases[i].code) << i;
        EXPECT_EQ(kr::to_unorm16_single(values[i]), cases[i].code) << i;
    }
}

// The two texels hold the same raw values and differ just in their hit flag, so any difference in
// the codes comes from the flag. Without a hit, occlusion, thickness, bent normals and ID go to 0,
// while curvature and automatic height go to the neutral 32768.
TEST(ToneMapping, TexelsWithoutAHit) {
    kr::MeshMapsResult r = row({0.7f, 0.7f}, {1, 0});
    r.bent_normals_raw = r.id_raw = {0.2f, 0.3f, 0.4f, 0.2f, 0.3f, 0.4f};
    // The ID map is asked for by linking a colour source; the colours written come from id_raw,
    // not from this vector.
    const std::vector<kr::Vec3f> colours(1);
    kr::MeshMapsSettings s;
    s.ao_enabled = s.thickness_enabled = s.curvature_enabled = s.height_enabled = s.bent_enabled = 1;
    s.links.id_triangle_colours = &colours;
    kr::tonemap_mesh_maps(r, s);
    EXPECT_EQ(codes(r.opacity_map), (std::vector<uint16_t>{65535, 0}));
    EXPECT_EQ(r.ao_map.codes[1], 0);
    EXPECT_EQ(r.thickness_map.codes[1], 0);
    EXPECT_EQ(r.curvature_map.codes[1], 32768);
    EXPECT_EQ(r.height_map.codes[1], 32768);
    // Bent normals are moved from -1..1 to 0..1 first: 0.2 becomes 0.6, and 0.6 x 65535 = 39321.
    EXPECT_EQ(codes(r.bent_normals_map), (std::vector<uint16_t>{39321, 42598, 45875, 0, 0, 0}));
    // ID colours are scaled as they are: 0.2 x 65535 = 13107.
    EXPECT_EQ(codes(r.id_map), (std::vector<uint16_t>{13107, 19661, 26214, 0, 0, 0}));
    s.height_range = 3;  // manual: 0 off the surface
    kr::tonemap_mesh_maps(r, s);
    EXPECT_EQ(r.height_map.codes[1], 0);
}

// Normals are remapped by x 0.5 + 0.5, so (0, 0, 1) gives 32768, 32768, 65535, whereas positions
// are used without that shift. The last texel is both unhit and on no low triangle.
TEST(ToneMapping, VectorMaps) {
    kr::MeshMapsResult r = row({0, 0, 0}, {1, 1, 0});
    r.world_normal_raw = {0, 0, 0, 0, 0, 1, -1, 1, 0};
    r.position_raw = {-0.5f, 0.25f, 1.5f, kNaN, 1, 0.5f, 0.5f, 0.5f, 0.5f};
    r.empty = {0, 0, 1};
    kr::MeshMapsSettings s;
    s.world_normal_enabled = s.position_enabled = 1;
    kr::tonemap_mesh_maps(r, s);
    // (0, 0, 0) keeps its codes; the normal maps off the surface too (only bent normals need a hit).
    EXPECT_EQ(codes(r.world_normal_map), (std::vector<uint16_t>{0, 0, 0, 32768, 32768, 65535, 0, 65535, 32768}));
    // Positions are clamped; texels on no low triangle keep (0, 0, 0).
    EXPECT_EQ(codes(r.position_map), (std::vector<uint16_t>{0, 16384, 65535, 0, 65535, 32768, 0, 0, 0}));
    EXPECT_TRUE(r.id_map.codes.empty());  // no ID source
}

TEST(ToneMapping, ThicknessRanges) {
    const struct {
        uint32_t range;
        float max;
        std::vector<float> values;
        std::vector<uint8_t> hit;
        std::vector<uint16_t> expected;
    } cases[] = {
        // ray: the evaluators' values are already normalised by the ray length, whatever it is.
        {0, 0.1f, {0.05f, 0.5f, 1.0f, 1.5f}, {}, {3277, 32768, 65535, 65535}},
        {0, 0.0f, {0.25f, 0.5f}, {}, {16384, 32768}},
        // minmax over every texel, hit or not.
        {1, 0.1f, {1, 2, 3, 5}, {1, 1, 1, 0}, {0, 16384, 32768, 0}},
        {1, 0.1f, {0.4f, 0.4f}, {}, {0, 0}},
        {2, 0.1f, {0.25f, 1.5f, -1}, {}, {16384, 65535, 0}},
    };
    for (const auto& c : cases) {
        kr::MeshMapsResult r = row(c.values, c.hit);
        kr::MeshMapsSettings s;
        s.thickness_enabled = 1;
        s.thickness_range = c.range;
        s.thickness_max = c.max;
        kr::tonemap_mesh_maps(r, s);
        EXPECT_EQ(codes(r.thickness_map), c.expected) << "range " << c.range;
    }
}

// Range 0 scales positive heights by front and negative ones by rear: with rear 2, -1 gives 0.5 -
// 0.25 = 0.25, and a side whose distance is 0 stays in the middle. Range 1 uses the largest
// magnitude for both sides, so with -2 present 1 gives 0.75. Range 2 stretches minimum to maximum,
// and equal values give the middle, unlike thickness. Range 3 divides by height_divisor, and a
// divisor of 0 gives 0.
TEST(ToneMapping, HeightRanges) {
    const struct {
        uint32_t range;
        float front, rear, divisor;
        std::vector<float> values;
        std::vector<uint16_t> expected;
    } cases[] = {
        {0, 0.0f, 2.0f, 1, {0, 3, -1}, {32768, 32768, 16384}},
        {0, 4.0f, 0.0f, 1, {2, -1}, {49151, 32768}},
        {1, 0, 0, 1, {-2, 1, 0}, {0, 49151, 32768}},
        {1, 0, 0, 1, {0, 0}, {32768, 32768}},
        {2, 0, 0, 1, {-2, 1, 0}, {0, 65535, 43690}},
        {2, 0, 0, 1, {3, 3}, {32768, 32768}},
        {3, 0, 0, 4, {2, 8, -1}, {32768, 65535, 0}},
        {3, 0, 0, 0, {2}, {0}},
    };
    for (const auto& c : cases) {
        kr::MeshMapsResult r = row(c.values);
        r.front = c.front;
        r.rear = c.rear;
        kr::MeshMapsSettings s;
        s.height_enabled = 1;
        s.height_range = c.range;
        s.height_divisor = c.divisor;
        kr::tonemap_mesh_maps(r, s);
        EXPECT_EQ(codes(r.height_map), c.expected) << "range " << c.range;
    }
    kr::MeshMapsResult r = row({1});
    kr::MeshMapsSettings s;
    s.height_enabled = 1;
    // A range outside 0 to 3 raises no error here; the height map is just left without codes.
    s.height_range = 4;
    kr::tonemap_mesh_maps(r, s);
    EXPECT_TRUE(r.height_map.codes.empty());
}

// Expected code of the logarithmic curve: the magnitude is divided by its side's limit, capped at
// 1, bent by log(1 + 20x) / log(21) and laid on either side of 0.5. For t = 1 and side 2 that is
// log(11) / log(21) / 2, about 0.394, so the value is about 0.894. Zero gives exactly 0.5, and t
// at the limit gives 0 or 1.
uint16_t log_code(double t, double side) {
    const double k = std::log1p(20.0 * std::min(std::abs(t) / side, 1.0)) / std::log(21.0) * 0.5;
    return static_cast<uint16_t>(kr::to_unorm16(t > 0 ? 0.5 + k : 0.5 - k));
}

// Positive and negative values are scaled apart, each by its own limit, so 1 against 2 and -1
// against 4 land at different distances from the middle.
TEST(ToneMapping, CurvatureLogCurve) {
    kr::MeshMapsSettings s;
    s.curvature_enabled = 1;
    // Auto range: P = 2 and N = 4 measured over hit texels; the unhit -9 is not.
    kr::MeshMapsResult r = row({2, -4, 0, 1, -1, 5, -9}, {1, 1, 1, 1, 1, 0, 0});
    r.curvature_raw[5] = 5;
    kr::tonemap_mesh_maps(r, s);
    EXPECT_EQ(codes(r.curvature_map),
              (std::vector<uint16_t>{65535, 0, 32768, log_code(1, 2), log_code(-1, 4), 32768, 32768}));

    // Manual range, and values beyond it saturate.
    s.curvature_auto_range = 0;
    // The two manual limits are signed, but the negative one serves as a magnitude: -0.5 reaches
    // code 0, as does everything below it.
    s.curvature_min = -0.5f;
    s.curvature_max = 0.25f;
    r = row({0.25f, 3, -0.5f, -7, 0.1f});
    kr::tonemap_mesh_maps(r, s);
    EXPECT_EQ(codes(r.curvature_map), (std::vector<uint16_t>{65535, 65535, 0, 0, log_code(0.1f, 0.25)}));

    // A side with nothing measured (or only float noise) stays flat.
    s.curvature_auto_range = 1;
    r = row({3, 1e-7f, 0});
    kr::tonemap_mesh_maps(r, s);
    EXPECT_EQ(codes(r.curvature_map), (std::vector<uint16_t>{65535, 32768, 32768}));
    // Here the noise is the largest negative value there is. Scaled by itself it would reach code
    // 0, a full-strength crease, so it has to stay at 32768.
    r = row({3, -1e-7f});
    kr::tonemap_mesh_maps(r, s);
    EXPECT_EQ(r.curvature_map.codes[1], 32768);

    // Curvature from the normal map: t x multiplier x scale / 200 + 0.5.
    s.curvature_from_normal_map = 1;
    s.curvature_multiplier = 0.5f;
    // With multiplier 0.5 and scale 2 the value 50 gives 50 / 200 + 0.5 = 0.75, and 1000
    // saturates. This path is linear and measures no range, although the automatic range is still
    // on.
    r = row({50, -50, 1000});
    r.scale = 2;
    kr::tonemap_mesh_maps(r, s);
    EXPECT_EQ(codes(r.curvature_map), (std::vector<uint16_t>{49151, 16384, 65535}));
}

// Low-as-high curvature with a linked normal map takes its tone from an environment switch. All
// rows share one measured plane whose sides, 0.5 and 0.25, lie below 1: the guard tone leaves them
// partway up the curve, the existing tone stretches them to the ends.
TEST(ToneMapping, CurvatureGuardToneOnTheImagePath) {
    kr::tex::ImageData map(1, 1, 3, kr::tex::ComponentType::u8);  // integer maps are never flat
    kr::MeshMapsSettings s;
    s.curvature_enabled = 1;
    s.low_as_high = 1;
    s.links.normal_map = &map;
    const kr::MeshMapsResult measured = row({0.5f, -0.25f, 1e-7f});
    const struct {
        const char* image;
        const char* tone;
        std::vector<uint16_t> expected;
        const char* error;
    } cases[] = {
        // Guard: sides below 1 are scaled as 1 and there is no dead zone.
        {nullptr, nullptr, {log_code(0.5, 1), log_code(-0.25, 1), log_code(1e-7f, 1)}, ""},
        {nullptr, "guard", {log_code(0.5, 1), log_code(-0.25, 1), log_code(1e-7f, 1)}, ""},
        {nullptr, "existing", {65535, 0, 32768}, ""},
        {"0", "Guard", {65535, 0, 32768}, ""},  // image off: the switch is not read
        {nullptr, "Guard", {}, "KR_EXP_LAH_CV_IMAGE_TONE takes guard or existing"},
    };
    for (const auto& c : cases) {
        // Constructed inside the loop so that one row's variables do not reach the next.
        kr::test::ScopedEnv env;
        env.set("KR_EXP_LAH_CV_IMAGE", c.image);
        env.set("KR_EXP_LAH_CV_IMAGE_TONE", c.tone);
        // Each row works on a copy, because the tone mapping writes into the result it is given.
        kr::MeshMapsResult r = measured;
        std::string error;
        try {
            kr::tonemap_mesh_maps(r, s);
        } catch (const kr::Error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << (c.tone ? c.tone : "(unset)");
        // The switch is matched by exact case, so "Guard" is refused when it is read, and the
        // curvature map then has no codes.
        EXPECT_EQ(codes(r.curvature_map), c.expected) << (c.tone ? c.tone : "(unset)");
        EXPECT_EQ(r.opacity_map.codes.size(), 3u);  // maps before curvature stay
    }
}

// Compact maps are on in both passes, so release_float_planes alone decides whether the planes go.
// A caller that sets both must not read the released planes afterwards; the finished codes remain.
TEST(ToneMapping, PlanesAreReleasedOnlyWhenCompactAndAsked) {
    for (const bool release : {false, true}) {
        kr::MeshMapsResult r = row({0.5f});
        kr::MeshMapsSettings s;
        s.ao_enabled = s.thickness_enabled = s.curvature_enabled = s.height_enabled = 1;
        s.compact_vector_maps = 1;
        s.release_float_planes = release;
        kr::tonemap_mesh_maps(r, s);
        EXPECT_EQ(r.ao_raw.empty(), release);
        EXPECT_EQ(r.curvature_raw.empty(), release);
        EXPECT_EQ(r.height_raw.empty(), release);
        EXPECT_FALSE(r.thickness_raw.empty());  // padding maps thickness again from it
        EXPECT_EQ(r.ao_map.codes.size(), 1u);
    }
}

// The faulty plane belongs to height, which is not the first map written. Empty opacity and
// occlusion maps afterwards show that sizes are checked before any output, so a caller that
// catches the error still has an untouched result.
TEST(ToneMapping, PlanesOfTheWrongSizeAreRefusedBeforeAnyChange) {
    kr::MeshMapsResult r = row({0.5f, 0.5f});
    r.height_raw.pop_back();
    kr::MeshMapsSettings s;
    s.ao_enabled = s.height_enabled = 1;
    try {
        kr::tonemap_mesh_maps(r, s);
        // FAIL returns from the test, so the check after the handler runs just when the expected
        // error was caught.
        FAIL();
    } catch (const kr::Error& e) {
        EXPECT_STREQ(e.what(), "meshmaps: a raw plane does not match the map size");
    }
    EXPECT_TRUE(r.opacity_map.codes.empty() && r.ao_map.codes.empty());
}

TEST(ToneMapping, ChunksCoverLargeMapsExactly) {
    // 300 x 300 spans two chunks of 65,536 texels; the range of a minmax map is found across both.
    kr::MeshMapsResult r;
    r.width = r.height = 300;
    const size_t n = 90000;
    // Only the planes that this bake needs are filled; those of maps that are off may stay empty.
    r.hit.assign(n, 1);
    r.thickness_raw.assign(n, 1.0f);
    // The maximum sits in the second chunk and the 2 in the first. If each chunk used its own
    // range, the 2 would become 65535; with the common range 1 to 3 it is (2 - 1) / 2 = 0.5, code
    // 32768.
    r.thickness_raw[70000] = 3.0f;
    r.thickness_raw[10] = 2.0f;
    kr::MeshMapsSettings s;
    s.thickness_enabled = 1;
    s.threads = 3;
    kr::tonemap_mesh_maps(r, s);
    EXPECT_EQ(r.thickness_map.codes[70000], 65535);
    EXPECT_EQ(r.thickness_map.codes[10], 32768);
    // The very last texel, which shows that the shorter final chunk is processed to its end.
    EXPECT_EQ(r.thickness_map.codes[89999], 0);
    const auto [lo, hi] = kr::plane_range(r.thickness_raw, r.hit, false, 10.0, 0.0, 2);
    EXPECT_EQ(lo, 1.0);
    EXPECT_EQ(hi, 3.0);
}

}  // namespace
