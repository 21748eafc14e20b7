#pragma once
// Two 8 x 8 normal maps for the tests of what a low-as-high bake hands its GPU evaluators: one
// whose normals lean a little differently in every pixel, and a flat one of floats, of which the
// bake builds no normal field.
#include <cstring>

#include "image/image.h"

namespace kr::test {

inline tex::ImageData tilted_map() {
    tex::ImageData map(8, 8, 3, tex::ComponentType::u8);
    for (size_t p = 0; p < 64; ++p) {
        map.bytes[3 * p] = static_cast<uint8_t>(120 + p % 8);
        map.bytes[3 * p + 1] = static_cast<uint8_t>(120 + p / 8);
        map.bytes[3 * p + 2] = 250;
    }
    return map;
}

// (0.5, 0.5, 1.0) everywhere: no detail.
inline tex::ImageData flat_map() {
    tex::ImageData map(8, 8, 3, tex::ComponentType::f32);
    const float texel[3] = {0.5f, 0.5f, 1.0f};
    for (size_t p = 0; p < 64; ++p) std::memcpy(&map.bytes[12 * p], texel, sizeof texel);
    return map;
}

}  // namespace kr::test
