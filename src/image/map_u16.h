#pragma once
// The 16-bit map every baked map is held in until it is written, and the one rule by which a
// baked value becomes a code. Header-only: the image writers, padding and every bake share it
// without linking one another.
#include <cmath>
#include <cstdint>
#include <vector>

namespace kr {

// A map of 16-bit codes, row-major from the top row with channels interleaved: texel (x, y),
// channel k is codes[(y * width + x) * channels + k]. A code stands for code / 65535.
struct MapU16 {
    MapU16() = default;
    MapU16(int32_t width_, int32_t height_, int32_t channels_)
        : width(width_), height(height_), channels(channels_),
          codes(static_cast<size_t>(static_cast<uint64_t>(width_ < 0 ? 0 : width_) *
                                    static_cast<uint64_t>(height_ < 0 ? 0 : height_) *
                                    static_cast<uint64_t>(channels_ < 0 ? 0 : channels_)),
                0) {}

    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;
    std::vector<uint16_t> codes;
};

// The one rule by which a baked value in [0, 1] becomes a 16-bit code: not above 0 (NaN
// included) gives 0, 1 or more gives 65535, anything else floor(v * 65535 + 0.5) in double.
inline int32_t to_unorm16(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 1.0) return 65535;
    return static_cast<int32_t>(std::floor(value * 65535.0 + 0.5));
}

}  // namespace kr
