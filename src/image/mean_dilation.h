#pragma once
// Mean dilation, the default ("ring") padding of baked maps: the empty texels around the
// texels that hold data are filled ring by ring, each ring texel taking the mean of its
// neighbours in the ring before, for up to `width` rings. The means of a ring stay unrounded
// and feed the next ring, so every ring builds on exact values and the result does not
// depend on `threads`; a ring is written once its means are no longer needed.
// Masks hold one u8 per texel (t = y * width + x, top row first). Failures are kr::Error
// (kind 0) with messages beginning "padding: ".
#include <cstdint>
#include <vector>

#include "image/image.h"
#include "image/map_u16.h"

namespace kr {

// Pads `map` in place from the texels whose `valid` entry is non-zero; returns a mask with 1
// on every texel it filled. Width 0 (or no texel with data, or no empty texel) changes
// nothing and returns zeros. Integer codes are written rounded half up and clamped.
std::vector<uint8_t> dilate_mean(MapU16& map, const std::vector<uint8_t>& valid, int32_t width, int32_t threads);

// The same for a one-channel map given the opposite mask (non-zero = the texel has no data);
// the Opacity map is padded this way from the bake's empty flags.
void dilate_mean_empty(MapU16& map, const std::vector<uint8_t>& empty, int32_t width, int32_t threads);

// The same for an image of any component type; values are stored through tex::write_texel.
std::vector<uint8_t> dilate_mean_image(tex::ImageData& image, const std::vector<uint8_t>& valid, int32_t width,
                                       int32_t threads);

}  // namespace kr
