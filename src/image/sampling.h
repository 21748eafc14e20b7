#pragma once
// Texture lookups at a UV position for the transfer and the mesh maps. u runs left to right,
// v bottom to top: v = 0 is the bottom edge of the last stored row, v = 1 the top edge of row
// 0. Values come back unnormalised, as kr::tex::read_texel gives them (a u8 texture yields
// 0 to 255).
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "image/image.h"

namespace kr::tex {

struct SampleSettings {
    uint32_t filter = 1;   // 0 nearest; anything else bilinear
    uint32_t address = 0;  // 0 repeat, 1 clamp, 2 window (outside [0, 1] refused, inside wraps)
    uint32_t weights = 0;  // 0 gpu8 (fixed-point steps of 1/256); 1 exact with a snap to texel
                           // centres; any other value exact without the snap
};

// Two texel values added, as the bilinear blend and the transfer's sub-samples add them. Where
// both are NaN, which of the two a plain sum keeps turns on the order of its operands, which the
// compiler may swap and a GPU kernel cannot know: two NaNs that differ (in sign or payload,
// once quieted) give the quiet NaN 0x7FF8000000000000 instead, the same in every build and on
// every device. A NaN among numbers, or met by the same NaN, comes through as itself, quieted,
// as does a value that is only copied.
inline double add_texel_values(double a, double b) {
    const double sum = a + b;
    if (!std::isnan(sum) || !std::isnan(a) || !std::isnan(b)) return sum;
    constexpr uint64_t kQuiet = uint64_t{1} << 51;
    const uint64_t quiet_a = std::bit_cast<uint64_t>(a) | kQuiet;
    if (quiet_a == (std::bit_cast<uint64_t>(b) | kQuiet)) return std::bit_cast<double>(quiet_a);
    return std::numeric_limits<double>::quiet_NaN();
}

// i taken into [0, n): address 1 clamps, every other address wraps (n >= 1).
int wrap_index(int64_t i, int n, uint32_t address);

// The 1/256 bilinear weights w00, w10, w01, w11 for fractions fx, fy in [0, 1); they sum to
// 256. The same weights sample() uses with gpu8, so the mesh maps match it exactly.
std::array<uint32_t, 4> bilinear_weights_256(double fx, double fy);

// Writes view.channels values to `out` and returns true; returns false, writing nothing, for
// a non-finite u or v or, in window mode, a position outside the window. The view's shape is
// not checked (callers check it once with check_shape). Allocation-free; thread-safe.
bool sample(const ImageView& view, double u, double v, const SampleSettings& settings, double* out);

}  // namespace kr::tex
