/*
 * Checks pad_image in its modes, the names of those modes, and the nearest-feature search on its
 * own. The first ring around the data gets weighted means; what lies beyond is copied, cleared,
 * coloured, diffused or left, depending on mode and width. Small images have their texels and
 * returned mask spelled out, and larger ones are compared across thread counts or with a
 * brute-force search. The mask and the texels are checked separately because a texel can be
 * rewritten without being reported as padded.
 */
#include "image/padding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/error.h"
#include "image/distance_transform.h"

namespace {

using kr::PaddingMode;
using kr::tex::ComponentType;
using kr::tex::ImageData;

// The values must not outnumber the w * h texels, as the loop has no bound of its own. Each value
// is cut to its low 8 bits.
ImageData u8_image(int w, int h, const std::vector<int>& values) {
    ImageData image(w, h, 1, ComponentType::u8);
    for (size_t t = 0; t < values.size(); ++t) image.bytes[t] = static_cast<uint8_t>(values[t]);
    return image;
}

std::vector<int> u8_values(const ImageData& image) { return std::vector<int>(image.bytes.begin(), image.bytes.end()); }

// Puts one colour value in all four channels, so a test can change mode or width without caring
// about the channel count.
kr::PaddingSettings settings_of(PaddingMode mode, int width, double color = 0, int threads = 1) {
    kr::PaddingSettings s;
    s.mode = mode;
    s.width = width;
    s.color = {color, color, color, color};
    s.threads = threads;
    return s;
}

// A 5 x 1 strip with data 100 at x = 0 and stale values 55 elsewhere: the first ring is x = 1,
// and x = 2, 3, 4 lie at squared distances 1, 4 and 9 from it.
TEST(Padding, StripModesByHand) {
    struct Case { const char* name; PaddingMode mode; int width; std::vector<int> texels; std::vector<uint8_t> padded; };
    // In the transparent and colour cases the first ring counts as one texel of the width, so the
    // rest reaches squared distance (width - 1)^2: width 3 takes x = 3 at 4 but not x = 4 at 9.
    // The stale 55 shows who writes beyond that: ring and passthrough leave it, transparent writes
    // 0, colour writes 7. Diffusion changes x = 3 and 4 too, but reports only the texels within
    // the width.
    const Case cases[] = {
        {"passthrough", PaddingMode::passthrough, 3, {100, 55, 55, 55, 55}, {0, 0, 0, 0, 0}},
        {"ring width 0", PaddingMode::ring, 0, {100, 55, 55, 55, 55}, {0, 0, 0, 0, 0}},
        {"ring width 2", PaddingMode::ring, 2, {100, 100, 100, 55, 55}, {0, 1, 1, 0, 0}},
        {"unknown code 9 at width 0", static_cast<PaddingMode>(9), 0, {100, 55, 55, 55, 55}, {0, 0, 0, 0, 0}},
        {"infinite", PaddingMode::infinite, 0, {100, 100, 100, 100, 100}, {0, 1, 1, 1, 1}},
        {"transparent width 0", PaddingMode::transparent, 0, {100, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
        {"transparent width 1", PaddingMode::transparent, 1, {100, 100, 0, 0, 0}, {0, 1, 0, 0, 0}},
        {"transparent width 2", PaddingMode::transparent, 2, {100, 100, 100, 0, 0}, {0, 1, 1, 0, 0}},
        {"transparent width 3", PaddingMode::transparent, 3, {100, 100, 100, 100, 0}, {0, 1, 1, 1, 0}},
        {"color width 2", PaddingMode::color, 2, {100, 100, 100, 7, 7}, {0, 1, 1, 0, 0}},
        {"color width 0", PaddingMode::color, 0, {100, 7, 7, 7, 7}, {0, 0, 0, 0, 0}},
        {"diffusion width 2", PaddingMode::diffusion, 2, {100, 100, 100, 100, 100}, {0, 1, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        ImageData image = u8_image(5, 1, {100, 55, 55, 55, 55});
        // The colour 7 is given to every mode, so a mode that used it by mistake would show a 7 in
        // its texels.
        EXPECT_EQ(kr::pad_image(image, {1, 0, 0, 0, 0}, settings_of(c.mode, c.width, 7)), c.padded) << c.name;
        EXPECT_EQ(u8_values(image), c.texels) << c.name;
    }
}

// Data in the centre of 5 x 5: the first ring is the 3 x 3 block around it; the outer edge
// midpoints lie at squared distance 1 from it, the corners at 2.
TEST(Padding, WidthTwoStopsShortOfDiagonals) {
    ImageData image(5, 5, 1, ComponentType::u8);
    std::vector<uint8_t> valid(25, 0);
    valid[12] = 1;
    image.bytes[12] = 90;
    const std::vector<uint8_t> padded = kr::pad_image(image, valid, settings_of(PaddingMode::transparent, 2));
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 5; ++x) {
            const int t = y * 5 + x;
            const bool corner = (x == 0 || x == 4) && (y == 0 || y == 4);
            // The centre is 0 because it is data, not padding. A corner is one step away from the
            // 3 x 3 block in both directions, squared distance 2, which exceeds the 1 that width 2
            // allows.
            EXPECT_EQ(padded[t], t == 12 || corner ? 0 : 1) << x << "," << y;
            EXPECT_EQ(image.bytes[t], corner ? 0 : 90) << x << "," << y;
        }
    }
}

TEST(Padding, FirstRingWeighsDiagonalsLess) {
    ImageData image(2, 2, 1, ComponentType::f32);
    kr::tex::write_texel(image, 0, 0, 1.0);  // side neighbour of (0,1)
    kr::tex::write_texel(image, 1, 0, 3.0);  // diagonal neighbour of (0,1)
    kr::pad_image(image, {1, 1, 0, 0}, settings_of(PaddingMode::infinite, 0));
    const double diagonal = 0.7071067811865476;
    // The diagonal weight is 1 / sqrt(2), so (0,1) gets about 3.1213 / 1.7071 = 1.828. Each
    // neighbour counts once here: positions outside the image add nothing, unlike the clamped ones
    // of the mean dilation.
    EXPECT_EQ(kr::tex::read_texel(image.view(), 2, 0), static_cast<float>((1.0 + diagonal * 3.0) / (1.0 + diagonal)));
    EXPECT_EQ(kr::tex::read_texel(image.view(), 3, 0), static_cast<float>((diagonal * 1.0 + 3.0) / (1.0 + diagonal)));
}

TEST(Padding, ColorWritesStoredCodesPerChannel) {
    ImageData image(4, 1, 3, ComponentType::u16);
    kr::tex::write_texel(image, 0, 0, 1000);
    kr::PaddingSettings s = settings_of(PaddingMode::color, 1);
    // The colour is given in stored codes, so 32768 must arrive as 32768 without scaling. The
    // image has three channels, so the fourth value goes unused.
    s.color = {32768, 32768, 65535, 0};
    kr::pad_image(image, {1, 0, 0, 0}, s);
    for (int t = 2; t < 4; ++t) {
        EXPECT_EQ(kr::tex::read_texel(image.view(), t, 0), 32768);
        EXPECT_EQ(kr::tex::read_texel(image.view(), t, 1), 32768);
        EXPECT_EQ(kr::tex::read_texel(image.view(), t, 2), 65535);
    }
    EXPECT_EQ(kr::tex::read_texel(image.view(), 1, 0), 1000);  // the first ring
}

TEST(Padding, ImageWithoutDataGetsOnlyTheBeyondTreatment) {
    struct Case { PaddingMode mode; int expected; };
    // Without data there is no first ring and nothing to copy or diffuse, so the width of 4 has no
    // effect. Only the modes that write a fixed value change the stale 55, and the mask stays 0
    // even for them.
    const Case cases[] = {
        {PaddingMode::infinite, 55}, {PaddingMode::transparent, 0}, {PaddingMode::color, 9}, {PaddingMode::diffusion, 55},
    };
    for (const Case& c : cases) {
        ImageData image = u8_image(3, 2, {55, 55, 55, 55, 55, 55});
        EXPECT_EQ(kr::pad_image(image, std::vector<uint8_t>(6, 0), settings_of(c.mode, 4, 9)), std::vector<uint8_t>(6, 0));
        EXPECT_EQ(u8_values(image), std::vector<int>(6, c.expected)) << kr::padding_mode_name(c.mode);
    }
}

TEST(Padding, SrgbMeansAreTakenInLinearLight) {
    // Two-channel u8: grey is decoded, alpha is not. Linear mean of 0 and 255 is 0.5, which
    // encodes to 0.7354 x 255 = 187.5 -> 188; alpha averages plainly to 127.5 -> 128.
    ImageData grey_alpha(3, 1, 2, ComponentType::u8);
    grey_alpha.bytes = {0, 0, 77, 77, 255, 255};
    kr::PaddingSettings s = settings_of(PaddingMode::infinite, 0);
    s.srgb = true;
    kr::pad_image(grey_alpha, {1, 0, 1}, s);
    EXPECT_EQ(grey_alpha.bytes[2], 188);
    EXPECT_EQ(grey_alpha.bytes[3], 128);
    s.srgb = false;
    // The first call overwrote the stale 77s, so the strip is set up again before the same padding
    // runs without decoding.
    grey_alpha.bytes = {0, 0, 77, 77, 255, 255};
    kr::pad_image(grey_alpha, {1, 0, 1}, s);
    EXPECT_EQ(grey_alpha.bytes[2], 128);

    // Float images are never decoded.
    ImageData a(3, 1, 3, ComponentType::f32), b(3, 1, 3, ComponentType::f32);
    for (int c = 0; c < 3; ++c) {
        kr::tex::write_texel(a, 0, c, 0.2 * c);
        kr::tex::write_texel(a, 2, c, 0.9);
    }
    // The copy has to be made before a is padded; afterwards the two images differ only in the
    // srgb flag they were padded with.
    b.bytes = a.bytes;
    s.srgb = true;
    kr::pad_image(a, {1, 0, 1}, s);
    s.srgb = false;
    kr::pad_image(b, {1, 0, 1}, s);
    EXPECT_EQ(a.bytes, b.bytes);
}

TEST(Padding, DiffusionBlendsTheIslandsBeyondTheWidth) {
    // Islands of 0 (left) and 100 (right) on a 32 x 8 float image; beyond the first ring the
    // texels take multi-scale averages that stay between the islands and lean to the nearer one.
    const int w = 32, h = 8;
    ImageData image(w, h, 1, ComponentType::f32);
    std::vector<uint8_t> valid(w * h, 0);
    for (int y = 0; y < h; ++y) {
        valid[y * w] = 1;
        valid[y * w + w - 1] = 1;
        kr::tex::write_texel(image, y * w + w - 1, 0, 100.0);
    }
    kr::pad_image(image, valid, settings_of(PaddingMode::diffusion, 1));
    // Skips the data columns 0 and 31 and the first rings at 1 and 30, which copy their island
    // exactly and so would fail the strict bounds.
    for (int x = 2; x < w - 2; ++x) {
        const double v = kr::tex::read_texel(image.view(), 3 * w + x, 0);
        EXPECT_GT(v, 0.0) << x;
        EXPECT_LT(v, 100.0) << x;
    }
    // Columns 3 and 28 mirror each other, each 3 texels from its own island, so the left one must
    // be the smaller.
    EXPECT_LT(kr::tex::read_texel(image.view(), 3 * w + 3, 0), kr::tex::read_texel(image.view(), 3 * w + w - 4, 0));
    // A single-valued island diffuses to exactly its value.
    ImageData flat = u8_image(7, 5, std::vector<int>(35, 0));
    std::vector<uint8_t> one(35, 0);
    // Texel 8 is (1,1) in the 7-wide image. Averages of one value must give back that value, so
    // weights that do not sum to 1 would show here.
    one[8] = 1;
    flat.bytes[8] = 200;
    kr::pad_image(flat, one, settings_of(PaddingMode::diffusion, 1));
    EXPECT_EQ(u8_values(flat), std::vector<int>(35, 200));
}

TEST(Padding, RefusesBadInputBeforeChangingAnything) {
    ImageData image = u8_image(3, 1, {1, 2, 3});
    // All calls share one image, so the single comparison at the end covers every refusal
    // together.
    const auto failure = [&](const std::vector<uint8_t>& valid, const kr::PaddingSettings& s) -> std::string {
        try {
            kr::pad_image(image, valid, s);
        } catch (const kr::Error& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(failure({1, 0}, settings_of(PaddingMode::infinite, 1)), "padding: the valid mask does not match the image");
    EXPECT_EQ(failure({1, 0, 0}, settings_of(PaddingMode::color, -1)), "padding: the width must not be negative");
    EXPECT_EQ(failure({1, 0, 0}, settings_of(PaddingMode::ring, -1)), "padding: the width must not be negative");
    image.type = static_cast<ComponentType>(9);
    EXPECT_EQ(failure({1, 0, 0}, settings_of(PaddingMode::transparent, 1)), "texture: unknown component type");
    // The type is restored before the values are compared; the byte vector itself was never edited
    // by the test.
    image.type = ComponentType::u8;
    EXPECT_EQ(u8_values(image), (std::vector<int>{1, 2, 3}));
}

TEST(Padding, ModeNames) {
    // The position in this list is the numeric code, so reordering the enum or the names breaks
    // the pairing.
    const char* names[] = {"ring", "passthrough", "infinite", "transparent", "color", "diffusion"};
    for (uint8_t code = 0; code < 6; ++code) {
        EXPECT_STREQ(kr::padding_mode_name(static_cast<PaddingMode>(code)), names[code]);
        PaddingMode parsed = PaddingMode::ring;
        EXPECT_TRUE(kr::parse_padding_mode(names[code], &parsed));
        EXPECT_EQ(parsed, static_cast<PaddingMode>(code));
    }
    // Code 6 is the first past the last mode and falls back to "ring".
    EXPECT_STREQ(kr::padding_mode_name(static_cast<PaddingMode>(6)), "ring");
    // Matching is exact: another case, another spelling, an empty string, a trailing space and a
    // mere prefix all fail. A failed parse leaves the output as it was, so a default set
    // beforehand survives.
    for (const char* bad : {"Color", "colour", "", "color ", "rin"}) {
        PaddingMode untouched = PaddingMode::diffusion;
        EXPECT_FALSE(kr::parse_padding_mode(bad, &untouched)) << bad;
        EXPECT_EQ(untouched, PaddingMode::diffusion);
    }
}

// Unknown codes read as "ring" in names and summaries, so they must pad as ring as well. Two
// islands of different values make the ring means differ from the nearest-texel copies.
TEST(Padding, UnknownModeCodesPadAsRing) {
    const std::vector<int> values = {10, 10, 0, 0, 0, 0, 0, 0,  //
                                     10, 10, 0, 0, 0, 0, 0, 0,  //
                                     0,  0,  0, 0, 0, 0, 0, 0,  //
                                     0,  0,  0, 0, 0, 0, 0, 0,  //
                                     0,  0,  0, 0, 0, 0, 250, 250};
    std::vector<uint8_t> valid(values.size(), 0);
    // Non-zero values are the data, so the islands are the 10s at the top left and the 250s at the
    // bottom right.
    for (size_t t = 0; t < values.size(); ++t) valid[t] = values[t] != 0;
    const auto pad = [&](PaddingMode mode) {
        ImageData image = u8_image(8, 5, values);
        const std::vector<uint8_t> padded = kr::pad_image(image, valid, settings_of(mode, 3));
        // Mask and texels are returned as a pair, so one comparison covers both.
        return std::make_pair(padded, u8_values(image));
    };
    const auto ring = pad(PaddingMode::ring);
    ASSERT_NE(ring.second, pad(PaddingMode::infinite).second) << "the fixture must tell ring from copying";
    EXPECT_EQ(pad(static_cast<PaddingMode>(9)), ring);
    EXPECT_EQ(pad(static_cast<PaddingMode>(255)), ring);
}

TEST(Padding, EveryModeIsThreadCountIndependent) {
    std::mt19937 random(5);
    const int w = 203, h = 150;
    ImageData base(w, h, 3, ComponentType::u16);
    std::vector<uint8_t> valid(w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Blocky islands with random values.
            valid[y * w + x] = ((x / 17) + (y / 13)) % 3 == 0;
            // The empty texels get random values as well, so reading one as if it were data would
            // change the result.
            for (int c = 0; c < 3; ++c) kr::tex::write_texel(base, y * w + x, c, random() % 65536);
        }
    for (uint8_t code = 0; code < 6; ++code) {
        ImageData one = base, many = base;
        kr::PaddingSettings s = settings_of(static_cast<PaddingMode>(code), 4, 1234, 1);
        s.srgb = true;
        const std::vector<uint8_t> mask_one = kr::pad_image(one, valid, s);
        // Only the thread count changes between the two runs; the results must agree to the bit,
        // including those averaged in linear light.
        s.threads = 8;
        EXPECT_EQ(kr::pad_image(many, valid, s), mask_one) << int(code);
        EXPECT_EQ(one.bytes, many.bytes) << int(code);
    }
}

TEST(DistanceTransform, MatchesBruteForce) {
    std::mt19937 random(9);
    for (int round = 0; round < 4; ++round) {
        const int w = 1 + static_cast<int>(random() % 70), h = 1 + static_cast<int>(random() % 50);
        std::vector<uint8_t> features(w * h);
        // Round 0 sets about 1 texel in 400, so small images may have no feature at all; the other
        // rounds set about 1 in 30.
        for (auto& f : features) f = random() % (round == 0 ? 400 : 30) == 0;
        std::vector<int64_t> distance(w * h);
        std::vector<uint32_t> index(w * h);
        // The callback receives one row at a time and writes only to that row's part of the two
        // vectors, so calls for different rows do not touch the same elements.
        kr::nearest_feature_rows(w, h, features, 4, [&](int y, const int64_t* d, const uint32_t* i) {
            std::copy(d, d + w, distance.begin() + y * w);
            std::copy(i, i + w, index.begin() + y * w);
        });
        for (int t = 0; t < w * h; ++t) {
            // The maximum stands for "no feature found", and the transform must return the same
            // value in that case, together with kNoFeature as the index.
            int64_t best = std::numeric_limits<int64_t>::max();
            for (int f = 0; f < w * h; ++f) {
                if (!features[f]) continue;
                const int64_t dx = t % w - f % w, dy = t / w - f / w;
                best = std::min(best, dx * dx + dy * dy);
            }
            ASSERT_EQ(distance[t], best) << w << "x" << h << " texel " << t;
            if (best == std::numeric_limits<int64_t>::max()) {
                EXPECT_EQ(index[t], kr::kNoFeature);
                continue;
            }
            ASSERT_TRUE(features[index[t]]);
            // Only the distance to the returned feature is compared, because equally near features
            // are all correct answers. The index is cast to int since an unsigned subtraction
            // would wrap when the feature lies to the right or below.
            const int64_t dx = t % w - int(index[t]) % w, dy = t / w - int(index[t]) / w;
            ASSERT_EQ(dx * dx + dy * dy, best);
        }
    }
}

}  // namespace
