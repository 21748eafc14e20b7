#pragma once
// Texture lookups at a UV position for the transfer and the mesh maps. u runs left to right,
// v bottom to top: v = 0 is the bottom edge of the last stored row, v = 1 the top edge of row
// 0. Values come back unnormalised, as kr::tex::read_texel gives them (a u8 texture yields
// 0 to 255).
#include <array>
#include <cstdint>

#include "image/image.h"

namespace kr::tex {

struct SampleSettings {
    uint32_t filter = 1;   // 0 nearest; anything else bilinear
    uint32_t address = 0;  // 0 repeat, 1 clamp, 2 window (outside [0, 1] refused, inside wraps)
    uint32_t weights = 0;  // 0 gpu8 (fixed-point steps of 1/256); 1 exact with a snap to texel
                           // centres; any other value exact without the snap
};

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
