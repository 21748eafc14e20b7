/*
 * These tests pin down the in-memory image record: which shapes it accepts, where a component's
 * bytes lie, and how values convert on their way in and out. Small helpers store one value in a 1
 * x 1 image, then look at the raw bytes or read the value back. Checking raw bytes keeps write
 * errors apart from read errors that could cancel them out. The conversion tables concentrate on
 * ties, range ends and special values.
 */
#include "image/image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/error.h"

namespace {

using kr::tex::ComponentType;
using kr::tex::ImageData;

// Returns the message of the error, or an empty string for an accepted shape. The raw number is
// cast to the enum so that values outside it can be tried.
std::string shape_error(int w, int h, int c, uint32_t type) {
    try {
        kr::tex::check_shape(w, h, c, static_cast<ComponentType>(type));
    } catch (const kr::Error& e) {
        return e.what();
    }
    return "";
}

// Reads the two stored bytes directly, low byte first, so the result does not depend on
// read_texel.
uint16_t stored_half(double value) {
    ImageData image(1, 1, 1, ComponentType::f16);
    kr::tex::write_texel(image, 0, 0, value);
    return static_cast<uint16_t>(image.bytes[0] | (image.bytes[1] << 8));
}

// Goes through both write_texel and read_texel, so the value returned is the stored integer as a
// double, after rounding and clamping.
double stored_integer(ComponentType type, double value) {
    ImageData image(1, 1, 1, type);
    kr::tex::write_texel(image, 0, 0, value);
    return kr::tex::read_texel(image.view(), 0, 0);
}

TEST(ImageRecord, ShapeChecksRunInOrderWithTheirMessages) {
    struct Case { int w, h, c; uint32_t type; const char* message; };
    // Entries with several faults fix the order of the checks. The first has a bad side, channel
    // count and type, and must report the side; 4 x 4 with 5 channels and type 0 must report the
    // channels.
    const Case cases[] = {
        {0, 5, 9, 7, "texture: each side must be 1 to 16384 texels"},
        {16385, 1, 1, 1, "texture: each side must be 1 to 16384 texels"},
        {1, 16385, 1, 1, "texture: each side must be 1 to 16384 texels"},
        {4, -1, 1, 1, "texture: each side must be 1 to 16384 texels"},
        {4, 4, 0, 1, "texture: 1 to 4 channels"},
        {4, 4, 5, 0, "texture: 1 to 4 channels"},
        {4, 4, 4, 0, "texture: unknown component type"},
        {4, 4, 4, 5, "texture: unknown component type"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shape_error(c.w, c.h, c.c, c.type), c.message) << c.w << " " << c.h << " " << c.c << " " << c.type;
        try {
            // The constructor has to refuse the same shapes with the same text as check_shape.
            ImageData image(c.w, c.h, c.c, static_cast<ComponentType>(c.type));
            ADD_FAILURE() << "constructor accepted " << c.w << " x " << c.h;
        } catch (const kr::Error& e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.kind, 0);
        }
    }
    // The largest shape takes 2^28 texels * 4 channels * 4 bytes = 2^32 bytes, one more than 32
    // bits can hold, so the size must be computed in 64 bits.
    EXPECT_EQ(kr::tex::check_shape(16384, 16384, 4, ComponentType::f32), 4294967296ull);
    EXPECT_EQ(kr::tex::check_shape(3, 2, 3, ComponentType::u16), 36u);
}

TEST(ImageRecord, NewImageIsZeroAndLaidOutRowMajor) {
    ImageData image(3, 2, 3, ComponentType::f16);
    ASSERT_EQ(image.bytes.size(), 36u);
    for (uint64_t t = 0; t < 6; ++t)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(kr::tex::read_texel(image.view(), t, c), 0.0);
    // texel (2, 1) is t = 5; its channel 1 lies at byte (3 * 5 + 1) * 2
    EXPECT_EQ(kr::tex::texel_offset(image.view(), 5, 1), 32u);
    kr::tex::write_texel(image, 5, 1, 1.0);
    EXPECT_EQ(image.bytes[32], 0x00);
    EXPECT_EQ(image.bytes[33], 0x3C);  // little-endian 0x3C00
    EXPECT_EQ(kr::tex::read_texel(image.view(), 5, 1), 1.0);
    // The neighbours at bytes 30 and 34 must still be zero, which shows that the write touched two
    // bytes and no more.
    EXPECT_EQ(kr::tex::read_texel(image.view(), 5, 0), 0.0);
    EXPECT_EQ(kr::tex::read_texel(image.view(), 5, 2), 0.0);
}

TEST(ImageRecord, TypeNamesSizesAndKinds) {
    EXPECT_STREQ(kr::tex::component_type_name(ComponentType::u8), "u8");
    EXPECT_STREQ(kr::tex::component_type_name(ComponentType::u16), "u16");
    EXPECT_STREQ(kr::tex::component_type_name(ComponentType::f16), "f16");
    EXPECT_STREQ(kr::tex::component_type_name(ComponentType::f32), "f32");
    EXPECT_STREQ(kr::tex::component_type_name(static_cast<ComponentType>(9)), "unknown");
    EXPECT_EQ(kr::tex::component_bytes(ComponentType::f16), 2u);
    EXPECT_EQ(kr::tex::component_bytes(ComponentType::f32), 4u);
    EXPECT_THROW(kr::tex::component_bytes(static_cast<ComponentType>(0)), kr::Error);
    EXPECT_TRUE(kr::tex::is_integer_type(ComponentType::u16));
    EXPECT_FALSE(kr::tex::is_integer_type(ComponentType::f16));
    // The view has no pixel data at all, so the unknown type must be rejected before the pointer
    // is used.
    kr::tex::ImageView bad{1, 1, 1, static_cast<ComponentType>(7), nullptr};
    EXPECT_THROW(kr::tex::read_texel(bad, 0, 0), kr::Error);
    EXPECT_THROW(kr::tex::texel_offset(bad, 0, 0), kr::Error);
}

TEST(ImageRecord, IntegerWritesRoundHalfUpAndClamp) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case { ComponentType type; double in, out; };
    // 254.5 and 65534.5 tell the rounding rules apart: half up gives 255 and 65535, half to even
    // would give 254 and 65534. NaN and infinity have no integer value, so they must be dealt with
    // before the conversion; NaN becomes 0.
    const Case cases[] = {
        {ComponentType::u8, 254.5, 255}, {ComponentType::u8, 0.49, 0}, {ComponentType::u8, -3, 0},
        {ComponentType::u8, nan, 0}, {ComponentType::u8, 300, 255}, {ComponentType::u8, 127.5, 128},
        {ComponentType::u16, 65534.5, 65535}, {ComponentType::u16, 1e9, 65535},
        {ComponentType::u16, 65535, 65535}, {ComponentType::u16, 1234.49, 1234},
        {ComponentType::u16, -std::numeric_limits<double>::infinity(), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(stored_integer(c.type, c.in), c.out) << c.in;
}

TEST(ImageRecord, F32WriteRoundsToNearestFloat) {
    ImageData image(1, 1, 1, ComponentType::f32);
    kr::tex::write_texel(image, 0, 0, 0.1);
    EXPECT_EQ(kr::tex::read_texel(image.view(), 0, 0), static_cast<double>(0.1f));
    // Float images keep infinity as it is, where integer images clamp it.
    kr::tex::write_texel(image, 0, 0, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(kr::tex::read_texel(image.view(), 0, 0), -std::numeric_limits<double>::infinity());
}

TEST(ImageRecord, HalfWritesRoundTheDoubleOnce) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case { double in; uint16_t bits; };
    // Ties go to the even code: 1.5 and 2.5 units of 2^-24 both become 2. From 65520 upward the
    // result is infinity, not an error, and a NaN keeps its sign.
    const Case cases[] = {
        {1.0, 0x3C00}, {65504.0, 0x7BFF}, {65519.99, 0x7BFF}, {65520.0, 0x7C00},
        {-0.0, 0x8000}, {0x1p-24, 0x0001}, {1.5 * 0x1p-24, 0x0002}, {2.5 * 0x1p-24, 0x0002},
        {1023.5 * 0x1p-24, 0x0400}, {1.0 + 0x1p-11, 0x3C00}, {1.0 + 3 * 0x1p-11, 0x3C02},
        {nan, 0x7E00}, {-nan, 0xFE00}, {std::numeric_limits<double>::infinity(), 0x7C00},
        {-2.0, 0xC000}, {0x1p-25, 0x0000}, {0x1p-14, 0x0400},
        // Just above the half-way point between 1 and its successor: a conversion through
        // float would round 1 + 2^-11 + 2^-40 to the tie and then down to 1.0.
        {1.0 + 0x1p-11 + 0x1p-40, 0x3C01},
    };
    for (const Case& c : cases) EXPECT_EQ(stored_half(c.in), c.bits) << c.in;
}

TEST(ImageRecord, HalfToFloatIsExact) {
    EXPECT_EQ(kr::tex::half_to_float(0x7BFF), 65504.0);
    EXPECT_EQ(kr::tex::half_to_float(0x0001), 0x1p-24);
    EXPECT_EQ(kr::tex::half_to_float(0x03FF), 1023 * 0x1p-24);
    // The bits 0x3555 hold exponent 13, which means 2^(13 - 15) = 2^-2, and fraction 0x155 of
    // 1024, hence 0x1.554p-2.
    EXPECT_EQ(kr::tex::half_to_float(0x3555), 0x1.554p-2);
    const double negative_zero = kr::tex::half_to_float(0x8000);
    EXPECT_EQ(negative_zero, 0.0);
    // Negative zero compares equal to zero, so the sign needs its own check.
    EXPECT_TRUE(std::signbit(negative_zero));
    EXPECT_EQ(kr::tex::half_to_float(0xFC00), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(kr::tex::half_to_float(0x7C01)));
    EXPECT_TRUE(std::signbit(kr::tex::half_to_float(0xFE00)));
    // Every finite half survives a write after a read.
    for (uint32_t bits = 0; bits < 0x10000; ++bits) {
        // An exponent field of 31 marks infinities and NaNs. NaNs are stored in a fixed form, so
        // their bits need not survive the round trip.
        if (((bits >> 10) & 0x1F) == 31) continue;
        ASSERT_EQ(stored_half(kr::tex::half_to_float(static_cast<uint16_t>(bits))), bits);
    }
}

TEST(ImageRecord, ReadsAreUnnormalised) {
    ImageData image(2, 1, 1, ComponentType::u16);
    kr::tex::write_texel(image, 1, 0, 65535.0);
    // A full-scale code reads back as 65535, not as 1.0. Texel 1 of this one-channel image
    // occupies bytes 2 and 3.
    EXPECT_EQ(kr::tex::read_texel(image.view(), 1, 0), 65535.0);
    EXPECT_EQ(image.bytes[2], 0xFF);
    EXPECT_EQ(image.bytes[3], 0xFF);
}

}  // namespace
