#pragma once
// Padding of baked maps: fills the gutter around the texels that hold data so that filtering
// and mip-mapping near island edges never pull in empty texels. Six modes; all but ring and
// passthrough first extend the islands by one ring of neighbour means and then copy each
// texel's nearest first-ring texel outwards up to the width. Means are taken in linear light
// when the integer codes are sRGB colour. Results do not depend on the thread count.
// Failures are kr::Error (kind 0); nothing is changed before the checks pass.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "image/image.h"
#include "image/map_u16.h"

namespace kr {

enum class PaddingMode : uint8_t {
    ring = 0,         // mean dilation ring by ring up to the width; the rest is left as it is
    passthrough = 1,  // nothing
    infinite = 2,     // first ring of means, then the nearest first-ring texel, without limit
    transparent = 3,  // as infinite up to the width; beyond it every component is 0
    color = 4,        // as infinite up to the width; beyond it `color`
    diffusion = 5,    // as infinite up to the width; beyond it a multi-scale average of the islands
};

struct PaddingSettings {
    PaddingMode mode = PaddingMode::ring;
    int32_t width = 0;                        // padding width in texels, 0 or more
    bool srgb = false;                        // integer codes are sRGB: average in linear light
    std::array<double, 4> color{0, 0, 0, 0};  // per channel, as stored values (codes for integers)
    int32_t threads = 0;                      // 0 or less: all hardware threads
};

// Pads `image` in place from the texels whose `valid` entry (one per texel, t = y * width + x)
// is non-zero. Returns one u8 per texel, 1 where the padding filled the texel within the width.
// Errors: "padding: the valid mask does not match the image", "padding: the width must not be
// negative", the mean dilation's messages in ring mode, and the image record's own.
std::vector<uint8_t> pad_image(tex::ImageData& image, const std::vector<uint8_t>& valid,
                               const PaddingSettings& settings);

// The same for a 16-bit map, which ring mode pads in place through dilate_mean (nothing, and
// an empty mask, below width 1); the other modes pad a copy and store it back. An empty map
// gives an empty mask.
std::vector<uint8_t> pad_map(MapU16& map, const std::vector<uint8_t>& valid, const PaddingSettings& settings);

// "ring", "passthrough", "infinite", "transparent", "color" or "diffusion"; unknown codes read
// as "ring".
const char* padding_mode_name(PaddingMode mode);

// Exact, case-sensitive match of one of the six names; stores nothing and returns false otherwise.
bool parse_padding_mode(std::string_view text, PaddingMode* mode);

}  // namespace kr
