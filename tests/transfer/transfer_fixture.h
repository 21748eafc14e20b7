#pragma once
// Small scenes whose transfers are known by construction: unit squares in the z = 0 plane with
// chosen UV layouts, textures of arbitrary bits, and the settings the tests start from.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "image/image.h"
#include "mesh/mesh.h"
#include "transfer/records.h"
#include "transfer/settings.h"

namespace kr::test {

using UvOf = std::function<Vec2d(double x, double y)>;

inline Vec2d same_uv(double x, double y) { return {x, y}; }

// The square [x0, x1] x [y0, y1] at height z, facing +z (or -z when flipped), as triangles
// (0, 1, 2) and (0, 2, 3) of corners (x0, y0), (x1, y0), (x1, y1), (x0, y1), all in object
// `object`. Every corner's UV is uv(x, y) of its position.
inline void add_square(Mesh& mesh, double x0, double y0, double x1, double y1, float z, const UvOf& uv,
                       uint32_t object, bool flip = false) {
    const uint32_t p = static_cast<uint32_t>(mesh.positions.size());
    const int32_t t = static_cast<int32_t>(mesh.uvs.size());
    const double xs[4] = {x0, x1, x1, x0}, ys[4] = {y0, y0, y1, y1};
    for (int k = 0; k < 4; ++k) {
        mesh.positions.push_back({static_cast<float>(xs[k]), static_cast<float>(ys[k]), z});
        mesh.uvs.push_back(uv(xs[k], ys[k]));
    }
    const int order[2][3] = {{0, 1, 2}, {0, 2, 3}};
    for (const auto& tri : order) {
        Triangle triangle;
        for (int k = 0; k < 3; ++k) {
            const int c = flip ? tri[2 - k] : tri[k];
            triangle.corners[k] = Corner{p + static_cast<uint32_t>(c), t + c, -1};
        }
        triangle.object = object;
        mesh.triangles.push_back(triangle);
    }
}

// The unit square as one object "quad".
inline Mesh unit_quad(const UvOf& uv = same_uv, float z = 0, bool flip = false) {
    Mesh mesh;
    mesh.objects = {"quad"};
    add_square(mesh, 0, 0, 1, 1, z, uv, 0, flip);
    return mesh;
}

// Arbitrary component bits from a fixed generator; float types never get NaNs (a signalling
// NaN comes out of a transfer quieted, and two that differ blend to the quiet NaN) but do get
// infinities, subnormals, zeros of both signs and negatives.
inline tex::ImageData random_texture(int w, int h, int channels, tex::ComponentType type, uint32_t seed) {
    tex::ImageData image(w, h, channels, type);
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    const auto next = [&state]() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 32);
    };
    const size_t count = image.bytes.size() / tex::component_bytes(type);
    for (size_t i = 0; i < count; ++i) {
        uint32_t bits = next();
        if (type == tex::ComponentType::f32) {
            if (i % 7 == 3) bits &= 0x807FFFFFu;  // subnormal
            if (i % 11 == 5) bits &= 0x80000000u;  // +0 or -0
            if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0) bits &= 0xFF800000u;
            std::memcpy(&image.bytes[i * 4], &bits, 4);
        } else if (type == tex::ComponentType::f16) {
            uint16_t half = static_cast<uint16_t>(bits);
            if (i % 7 == 3) half &= 0x83FF;
            if (i % 11 == 5) half &= 0x8000;
            if ((half & 0x7C00) == 0x7C00 && (half & 0x03FF) != 0) half &= 0xFC00;
            std::memcpy(&image.bytes[i * 2], &half, 2);
        } else if (type == tex::ComponentType::u16) {
            const uint16_t v = static_cast<uint16_t>(bits);
            std::memcpy(&image.bytes[i * 2], &v, 2);
        } else {
            image.bytes[i] = static_cast<uint8_t>(bits);
        }
    }
    return image;
}

// A u8 texture filled with one colour.
inline tex::ImageData solid_texture(int w, int h, std::vector<uint8_t> colour) {
    tex::ImageData image(w, h, static_cast<int>(colour.size()), tex::ComponentType::u8);
    for (size_t i = 0; i < image.bytes.size(); ++i) image.bytes[i] = colour[i % colour.size()];
    return image;
}

// One output reading `texture` over the whole source.
inline transfer::OutputSpec whole_output(int32_t texture, bool mask = false) {
    transfer::OutputSpec spec;
    transfer::Binding b;
    b.texture = texture;
    spec.bindings.push_back(b);
    spec.mask = mask;
    return spec;
}

inline transfer::Settings settings_of(uint32_t w, uint32_t h, uint32_t aa = 1) {
    transfer::Settings s;
    s.width = w;
    s.height = h;
    s.aa = aa;
    return s;
}

}  // namespace kr::test
