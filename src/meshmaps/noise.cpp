#include "meshmaps/noise.h"

#include <cmath>
#include <utility>

#include "core/error.h"

namespace kr {
namespace {

// A bijection of the 16-bit numbers (xor-shifts and odd multipliers modulo 2^16 each are
// one), different per channel through its starting constant.
constexpr uint32_t scramble16(uint32_t x, uint32_t channel) {
    x = (x ^ (channel == 0 ? 0x5A3Cu : 0xC3A5u)) & 0xFFFFu;
    x ^= x >> 8;
    x = (x * 0x6D2Bu) & 0xFFFFu;
    x ^= x >> 7;
    x = (x * 0x9E35u) & 0xFFFFu;
    x ^= x >> 8;
    x = (x * 0x2C1Bu) & 0xFFFFu;
    x ^= x >> 9;
    return x;
}

// Texel i of a channel holds the low byte of a fixed bijection of i, so every byte value
// appears exactly 256 times per channel and the AO jitter is evenly spread over its range.
// Compilers whose constant-evaluation budget is too small for it fill it at start-up instead.
constexpr std::array<uint8_t, 256 * 256 * 2> make_builtin_noise() {
    std::array<uint8_t, 256 * 256 * 2> table{};
    for (uint32_t i = 0; i < 256 * 256; ++i)
        for (uint32_t channel = 0; channel < 2; ++channel)
            table[2 * i + channel] = static_cast<uint8_t>(scramble16(i, channel) & 0xFFu);
    return table;
}

const std::array<uint8_t, 256 * 256 * 2> kBuiltinNoise = make_builtin_noise();

std::vector<float> g_user_table;
bool g_flip_y = false;
std::vector<uint8_t> g_codes;

}  // namespace

const std::array<uint8_t, 256 * 256 * 2>& builtin_noise() { return kBuiltinNoise; }

void set_mesh_maps_noise(std::vector<float> table, bool flip_y) {
    if (!table.empty() && table.size() != kNoiseUserValues) {
        throw Error("meshmaps: the noise table must hold 256 x 256 x 4 values");
    }
    g_user_table = std::move(table);
    g_flip_y = flip_y;
}

void set_mesh_maps_noise_codes(std::vector<uint8_t> codes) {
    if (!codes.empty() && codes.size() != kNoiseCodeBytes) {
        throw Error("meshmaps: the .x noise must hold 256 x 256 byte codes");
    }
    g_codes = std::move(codes);
}

float noise_value(int x, int y, int channel) {
    const int xw = ((x % 256) + 256) % 256;
    const int yw = ((y % 256) + 256) % 256;
    if (!g_user_table.empty()) {
        const int row = g_flip_y ? 255 - yw : yw;
        return g_user_table[(static_cast<size_t>(row) * 256 + static_cast<size_t>(xw)) * 4 +
                            static_cast<size_t>(channel)];
    }
    if (channel == 1 || channel == 2) {
        return static_cast<float>(kBuiltinNoise[(static_cast<size_t>(yw) * 256 + static_cast<size_t>(xw)) * 2 +
                                                static_cast<size_t>(channel - 1)]) *
               0.00390625f;
    }
    if (!g_codes.empty()) {
        return static_cast<float>(g_codes[static_cast<size_t>(yw) * 256 + static_cast<size_t>(xw)]) * 0.00390625f;
    }
    // Interleaved gradient noise, in single precision as the shaders compute it.
    const float t = 0.06711056f * static_cast<float>(xw) + 0.00583715f * static_cast<float>(yw);
    const float f = 52.982918f * (t - std::floor(t));
    return f - std::floor(f);
}

std::vector<float> noise_table() {
    std::vector<float> table(kNoiseTableValues);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            for (int ch = 0; ch < 3; ++ch) table[(static_cast<size_t>(y) * 256 + static_cast<size_t>(x)) * 3 + ch] =
                noise_value(x, y, ch);
    return table;
}

}  // namespace kr
