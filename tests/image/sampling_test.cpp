#include "image/sampling.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

using kr::tex::ComponentType;
using kr::tex::ImageData;
using kr::tex::SampleSettings;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A u8 one-channel texture whose texel t holds the value t.
ImageData numbered(int w, int h) {
    ImageData image(w, h, 1, ComponentType::u8);
    for (int t = 0; t < w * h; ++t) image.bytes[t] = static_cast<uint8_t>(t);
    return image;
}

double sample1(const ImageData& image, double u, double v, SampleSettings s) {
    double out = -12345;
    EXPECT_TRUE(kr::tex::sample(image.view(), u, v, s, &out)) << u << "," << v;
    return out;
}

TEST(Sampling, Weights256) {
    using W = std::array<uint32_t, 4>;
    EXPECT_EQ(kr::tex::bilinear_weights_256(0.5, 0.5), (W{64, 64, 64, 64}));
    EXPECT_EQ(kr::tex::bilinear_weights_256(0.25, 0.0), (W{192, 64, 0, 0}));
    EXPECT_EQ(kr::tex::bilinear_weights_256(0.999, 0.999), (W{0, 0, 0, 256}));
    EXPECT_EQ(kr::tex::bilinear_weights_256(0.3, 0.7), (W{54, 23, 125, 54}));
    for (double fx = 0; fx < 1; fx += 0.0371) {
        for (double fy = 0; fy < 1; fy += 0.0413) {
            const W w = kr::tex::bilinear_weights_256(fx, fy);
            ASSERT_EQ(w[0] + w[1] + w[2] + w[3], 256u);
        }
    }
}

TEST(Sampling, WrapIndex) {
    const struct {
        int64_t i;
        int n;
        uint32_t address;
        int expected;
    } cases[] = {{5, 4, 0, 1}, {-1, 4, 0, 3}, {-8, 4, 0, 0}, {-1, 4, 1, 0}, {9, 4, 1, 3}, {-5, 4, 2, 3}, {7, 1, 0, 0}};
    for (const auto& c : cases) EXPECT_EQ(kr::tex::wrap_index(c.i, c.n, c.address), c.expected) << c.i;
}

TEST(Sampling, RefusedPositionsWriteNothing) {
    const ImageData image = numbered(4, 2);
    const struct {
        double u, v;
        uint32_t address;
    } cases[] = {{kNaN, 0.5, 0},    {kInf, 0.5, 1},      {0.5, -kInf, 0},    {-0.00001, 0.5, 2},
                 {1.0000101, 0.5, 2}, {0.5, -0.00001, 2}, {0.5, 1.0000101, 2}};
    for (const auto& c : cases) {
        for (uint32_t filter : {0u, 1u}) {
            double out = 99;
            EXPECT_FALSE(kr::tex::sample(image.view(), c.u, c.v, SampleSettings{filter, c.address, 0}, &out));
            EXPECT_EQ(out, 99);
        }
    }
}

TEST(Sampling, NearestAddressing) {
    const ImageData image = numbered(4, 2);  // row 0 (top): 0..3, row 1 (bottom): 4..7
    const struct {
        double u, v;
        uint32_t address;
        double expected;
    } cases[] = {
        {0.1, 0.1, 0, 4},        {0.1, 0.9, 0, 0},    {1.25, 0.1, 0, 5},  // repeat: 1.25 like 0.25
        {-0.25, 0.1, 0, 7},      {7, 0.1, 1, 7},      {1.25, 0.1, 1, 7},  // clamp: last column
        {-3, 0.9, 1, 0},         {-0.0000099, 0.1, 2, 7},                 // window: wraps like repeat
        {1.00001, 0.1, 2, 4},    {1.0, 0.9, 2, 0},    {0.5, 1.0, 2, 6},
        {1.000010005, 0.1, 2, 4},  // above the decimal 1.00001, below its float value
        {1e300, 0.9, 3, 0},      {-1e300, 0.1, 3, 4},  // unknown address: huge but integral
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sample1(image, c.u, c.v, SampleSettings{0, c.address, 0}), c.expected) << c.u << " " << c.v;
    }
}

TEST(Sampling, BilinearAtTexelCentresReturnsTheTexel) {
    ImageData image(3, 2, 2, ComponentType::f32);
    for (int i = 0; i < 12; ++i) kr::tex::write_texel(image, i / 2, i % 2, 0.1 * i - 0.3);
    for (uint32_t weights : {0u, 1u}) {
        for (uint32_t address : {0u, 1u, 2u}) {
            for (int j = 0; j < 2; ++j) {
                for (int i = 0; i < 3; ++i) {
                    double out[2];
                    ASSERT_TRUE(kr::tex::sample(image.view(), (i + 0.5) / 3, (j + 0.5) / 2,
                                                SampleSettings{1, address, weights}, out));
                    const uint64_t texel = static_cast<uint64_t>((1 - j) * 3 + i);
                    EXPECT_EQ(out[0], kr::tex::read_texel(image.view(), texel, 0));
                    EXPECT_EQ(out[1], kr::tex::read_texel(image.view(), texel, 1));
                }
            }
        }
    }
}

TEST(Sampling, Gpu8Weights) {
    ImageData two(2, 1, 1, ComponentType::u8);
    two.bytes = {0, 255};
    EXPECT_EQ(sample1(two, 0.5, 0.5, SampleSettings{1, 0, 0}), 127.5);
    // u16 sums stay exact multiples of 1/256: (1 x 192 + 2 x 64) / 256.
    ImageData wide(4, 1, 1, ComponentType::u16);
    for (int t = 0; t < 4; ++t) kr::tex::write_texel(wide, t, 0, t + 1);
    EXPECT_EQ(sample1(wide, (0.5 + 0.25) / 4, 0.5, SampleSettings{1, 1, 0}), 320.0 / 256);
    // Float textures: a NaN on a texel of weight 0 does not reach the result.
    ImageData f(2, 2, 1, ComponentType::f16);
    kr::tex::write_texel(f, 0, 0, 1.0);
    kr::tex::write_texel(f, 1, 0, kNaN);
    kr::tex::write_texel(f, 2, 0, 3.0);
    kr::tex::write_texel(f, 3, 0, kInf);
    EXPECT_EQ(sample1(f, 0.25, 0.75, SampleSettings{1, 1, 0}), 1.0);  // centre of texel 0
    EXPECT_EQ(sample1(f, 0.25, 0.5, SampleSettings{1, 1, 0}), 2.0);   // between 0 and 2
    EXPECT_TRUE(std::isnan(sample1(f, 0.5, 0.75, SampleSettings{1, 1, 0})));
    // A lone -0.0 at a texel centre comes back as -0.0: the sum starts at its first term.
    kr::tex::write_texel(f, 0, 0, -0.0);
    const double zero = sample1(f, 0.25, 0.75, SampleSettings{1, 1, 0});
    EXPECT_EQ(zero, 0.0);
    EXPECT_TRUE(std::signbit(zero));
}

TEST(Sampling, ExactWeightsSnapNearCentres) {
    // Texel centres at x = 0.5 and 1.5 of a 2-wide row holding 0 and 100; u = (0.5 + fx) / 2.
    ImageData row(2, 1, 1, ComponentType::u8);
    row.bytes = {0, 100};
    const SampleSettings exact{1, 1, 1};
    EXPECT_EQ(sample1(row, (0.5 + 0.0019) / 2, 0.5, exact), 0.0);
    EXPECT_EQ(sample1(row, (0.5 + 0.9981) / 2, 0.5, exact), 100.0);
    EXPECT_NEAR(sample1(row, (0.5 + 0.002) / 2, 0.5, exact), 0.2, 1e-9);
    // Weights other than 0 and 1 interpolate without snapping.
    EXPECT_NEAR(sample1(row, (0.5 + 0.0019) / 2, 0.5, SampleSettings{1, 1, 7}), 0.19, 1e-9);
    // Exact mode with a zero fraction reads only the texel on the left, so a NaN to its
    // right does not matter.
    ImageData f(2, 1, 1, ComponentType::f32);
    kr::tex::write_texel(f, 0, 0, 5.0);
    kr::tex::write_texel(f, 1, 0, kNaN);
    EXPECT_EQ(sample1(f, 0.25, 0.5, exact), 5.0);
}

TEST(Sampling, RepeatWrapsAcrossTheEdgeBilinearly) {
    ImageData row(4, 1, 1, ComponentType::u8);
    row.bytes = {10, 20, 30, 40};
    // u = 0 lies halfway between the last and the first texel centres.
    EXPECT_EQ(sample1(row, 0.0, 0.5, SampleSettings{1, 0, 0}), 25.0);
    EXPECT_EQ(sample1(row, 0.0, 0.5, SampleSettings{1, 1, 0}), 10.0);  // clamp holds the edge
    EXPECT_EQ(sample1(row, 2.0, 0.5, SampleSettings{1, 0, 1}), 25.0);
}

}  // namespace
