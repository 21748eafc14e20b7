/*
 * Converts single texel components between their stored bytes and double, the common value form
 * for u8, u16, f16 and f32. read_texel and write_texel locate a component by the same index,
 * channels x texel + channel, then branch on the type, with f16 going through half_to_float one
 * way and double_to_half the other. check_shape bounds a shape and yields its byte size, which the
 * ImageData constructor uses to size its buffer. The accessors test no ranges, so they depend on a
 * shape that has passed and on in-range arguments.
 */
#include "image/image.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/error.h"

namespace kr::tex {
namespace {

constexpr int kMaxSide = 16384;

[[noreturn]] void unknown_type() { throw Error("texture: unknown component type"); }

// Both arguments of the f16 rounding are below 2^12 and exact in double, so comparing the
// fraction with one half is exact as well.
double round_half_even(double v) {
    const double r = std::floor(v);
    const double diff = v - r;
    if (diff > 0.5) return r + 1.0;
    if (diff < 0.5) return r;
    // An exact tie goes to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
    return std::fmod(r, 2.0) == 0.0 ? r : r + 1.0;
}

// Builds the binary16 bits straight from the double, with the sign kept aside and the magnitude
// split into NaN, infinity, subnormal and normal cases. For 1.0, e is 0 and m is 1024, giving 15
// << 10 = 0x3C00.
uint16_t double_to_half(double value) {
    const uint16_t s = std::signbit(value) ? 0x8000 : 0;
    if (std::isnan(value)) return static_cast<uint16_t>(0x7E00 | s);
    const double x = std::fabs(value);
    if (x >= 65520.0) return static_cast<uint16_t>(0x7C00 | s);
    // Below 2^-14 a half is a plain count of 2^-24 steps, hence the scaling by 24.
    if (x < 0x1p-14) {
        // A result of 1024 carries into the exponent field: exactly the smallest normal.
        return static_cast<uint16_t>(static_cast<uint16_t>(round_half_even(std::ldexp(x, 24))) | s);
    }
    int exp2 = 0;
    std::frexp(x, &exp2);  // x = f * 2^exp2 with 0.5 <= f < 1
    int e = exp2 - 1;
    double m = round_half_even(std::ldexp(x, 10 - e));
    // Rounding can reach the next power of two: 2047.5 / 1024 gives m = 2048, which must become
    // 1024 with e raised to 1, encoding 2.0. Without this the extra 1024 would be ORed into an
    // exponent bit that is already set, and the result would be 1.0.
    if (m == 2048.0) {
        m = 1024.0;
        ++e;
    }
    return static_cast<uint16_t>(((e + 15) << 10) | (static_cast<int>(m) - 1024) | s);
}

uint16_t clamp_round_unsigned(double value, double top) {
    // Written as a negated test so that NaN, which fails every comparison, also returns 0.
    if (!(value > 0.0)) return 0;
    // Caught before the cast, since converting a double beyond the uint16_t range is undefined.
    if (value >= top) return static_cast<uint16_t>(top);
    return static_cast<uint16_t>(std::floor(value + 0.5));
}

}  // namespace

ImageData::ImageData(int width_, int height_, int channels_, ComponentType type_)
    : width(width_), height(height_), channels(channels_), type(type_),
      bytes(check_shape(width_, height_, channels_, type_), 0) {}

uint64_t component_bytes(ComponentType type) {
    switch (type) {
        case ComponentType::u8: return 1;
        case ComponentType::u16: return 2;
        case ComponentType::f16: return 2;
        case ComponentType::f32: return 4;
    }
    unknown_type();
}

const char* component_type_name(ComponentType type) {
    switch (type) {
        case ComponentType::u8: return "u8";
        case ComponentType::u16: return "u16";
        case ComponentType::f16: return "f16";
        case ComponentType::f32: return "f32";
    }
    return "unknown";
}

bool is_integer_type(ComponentType type) {
    return type == ComponentType::u8 || type == ComponentType::u16;
}

uint64_t check_shape(int width, int height, int channels, ComponentType type) {
    if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide) {
        throw Error("texture: each side must be 1 to 16384 texels");
    }
    if (channels < 1 || channels > 4) throw Error("texture: 1 to 4 channels");
    const uint64_t component = component_bytes(type);
    // Widening each factor first keeps the product out of int, which the largest allowed shape
    // would overflow.
    return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) *
           static_cast<uint64_t>(channels) * component;
}

uint64_t texel_offset(const ImageView& view, uint64_t texel, int channel) {
    return (static_cast<uint64_t>(view.channels) * texel + static_cast<uint64_t>(channel)) *
           component_bytes(view.type);
}

double read_texel(const ImageView& view, uint64_t texel, int channel) {
    // Counts components, not bytes; each case scales it by its own size. Texel 2, channel 1 of a
    // 3-channel image is index 7, so a u16 there occupies bytes 14 and 15.
    const uint64_t index = static_cast<uint64_t>(view.channels) * texel + static_cast<uint64_t>(channel);
    switch (view.type) {
        case ComponentType::u8: return view.data[index];
        case ComponentType::u16: {
            const uint8_t* p = view.data + index * 2;
            return static_cast<uint16_t>(p[0] | (p[1] << 8));
        }
        case ComponentType::f16: {
            const uint8_t* p = view.data + index * 2;
            return half_to_float(static_cast<uint16_t>(p[0] | (p[1] << 8)));
        }
        case ComponentType::f32: {
            float f;
            std::memcpy(&f, view.data + index * 4, 4);  // texels need not be 4-byte aligned
            return f;
        }
    }
    unknown_type();
}

void write_texel(ImageData& image, uint64_t texel, int channel, double value) {
    const uint64_t index = static_cast<uint64_t>(image.channels) * texel + static_cast<uint64_t>(channel);
    uint8_t* base = image.bytes.data();
    switch (image.type) {
        case ComponentType::u8: base[index] = static_cast<uint8_t>(clamp_round_unsigned(value, 255.0)); return;
        case ComponentType::u16: {
            const uint16_t code = clamp_round_unsigned(value, 65535.0);
            base[index * 2] = static_cast<uint8_t>(code);
            base[index * 2 + 1] = static_cast<uint8_t>(code >> 8);
            return;
        }
        case ComponentType::f16: {
            const uint16_t bits = double_to_half(value);
            base[index * 2] = static_cast<uint8_t>(bits);
            base[index * 2 + 1] = static_cast<uint8_t>(bits >> 8);
            return;
        }
        case ComponentType::f32: {
            const float f = static_cast<float>(value);
            std::memcpy(base + index * 4, &f, 4);
            return;
        }
    }
    unknown_type();
}

double half_to_float(uint16_t bits) {
    const int e = (bits >> 10) & 0x1F;
    const int m = bits & 0x3FF;
    double v;
    if (e == 0) {
        // Exponent 0 has no implicit leading bit, so this covers zero as well as subnormals.
        v = std::ldexp(static_cast<double>(m), -24);
    } else if (e == 31) {
        v = m != 0 ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    } else {
        // Adding 1024 restores the implicit bit, and 25 is the bias 15 plus the 10 fraction bits:
        // 0x3C00 gives 1024 x 2^(15 - 25) = 1.
        v = std::ldexp(static_cast<double>(m + 1024), e - 25);
    }
    return (bits & 0x8000) ? -v : v;
}

}  // namespace kr::tex
