// The interpolated corner normal and the tangent-space encoding of a world vector at a hit.
#include "meshmaps/hit_frames.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kr::meshmaps {
namespace {

// Corner frames of one triangle: tangent +x, normal +z, bitangent sign s (all corners), or a
// frame tilted per corner.
std::vector<CornerFrame> flat_frames(float sign) {
    return std::vector<CornerFrame>(3, CornerFrame{{1, 0, 0}, sign, {0, 0, 1}});
}

std::array<double, 3> encode(const std::vector<CornerFrame>& f, Vec3f world, bool per_vertex = false,
                             int format = 0, double u = 0.2, double v = 0.3) {
    const float w[3] = {world.x, world.y, world.z};
    return interpolate_hit_f64(f, 0, u, v, per_vertex, format, w);
}

TEST(InterpolateHitF64, FrameAxes) {
    const struct {
        float sign;
        Vec3f world;
        int format;
        std::array<double, 3> expected;
    } cases[] = {
        {1, {0, 0, 1}, 0, {0, 0, 1}},     // the normal itself
        {1, {1, 0, 0}, 0, {1, 0, 0}},     // the tangent
        {1, {0, 1, 0}, 0, {0, 1, 0}},     // the bitangent (N x T = +y)
        {1, {0, 1, 0}, 1, {0, -1, 0}},    // DirectX: the bitangent coordinate changes sign
        {-1, {0, 1, 0}, 0, {0, -1, 0}},   // a mirrored frame
        {1, {0, 3, 4}, 0, {0, 0.6, 0.8}}, // normalised
    };
    for (const auto& c : cases)
        for (const bool per_vertex : {false, true}) {
            const auto r = encode(flat_frames(c.sign), c.world, per_vertex, c.format);
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(r[k], c.expected[k], 1e-12) << c.sign << " " << c.format << " " << k;
        }
}

// A frame whose tangent lies along the normal cannot be inverted; Gram-Schmidt cannot make a
// tangent from it either, and a zero vector has no direction: (0, 0, 1) in both cases.
TEST(InterpolateHitF64, DegenerateFrames) {
    const std::vector<CornerFrame> parallel(3, CornerFrame{{0, 0, 1}, 1, {0, 0, 1}});
    const auto a = encode(parallel, {1, 0, 0});
    EXPECT_EQ(a, (std::array<double, 3>{0, 0, 1}));
    const auto b = encode(flat_frames(1), {0, 0, 0});
    EXPECT_EQ(b, (std::array<double, 3>{0, 0, 1}));
    // A skewed but regular frame is inverted exactly: encoding its own tangent gives (1, 0, 0).
    const std::vector<CornerFrame> skewed(3, CornerFrame{{1, 0, 0.5f}, 1, {0, 0, 1}});
    const auto c = encode(skewed, {1, 0, 0.5f});
    EXPECT_NEAR(c[0], 1, 1e-12);
    EXPECT_NEAR(c[1], 0, 1e-12);
    EXPECT_NEAR(c[2], 0, 1e-12);
}

// Corner frames tilted differently: the per-vertex bitangent interpolates each corner's own,
// the per-fragment one builds it from the interpolated frame; both invert what they build.
TEST(InterpolateHitF64, InterpolatedFrames) {
    std::vector<CornerFrame> f = {CornerFrame{{1, 0, 0}, 1, {0, 0, 1}}, CornerFrame{{0.8f, 0, -0.6f}, 1, {0.6f, 0, 0.8f}},
                                  CornerFrame{{1, 0, 0}, 1, {0, 0.6f, 0.8f}}};
    const double u = 0.25, v = 0.5, w = 0.25;
    double n[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        const double weight = k == 0 ? w : (k == 1 ? u : v);
        n[0] += weight * f[k].normal.x;
        n[1] += weight * f[k].normal.y;
        n[2] += weight * f[k].normal.z;
    }
    const float world[3] = {float(n[0]), float(n[1]), float(n[2])};
    for (const bool per_vertex : {false, true}) {
        const auto r = interpolate_hit_f64(f, 0, u, v, per_vertex, 0, world);
        EXPECT_NEAR(r[0], 0, 1e-7);
        EXPECT_NEAR(r[1], 0, 1e-7);
        EXPECT_NEAR(r[2], 1, 1e-7);
    }
}

TEST(InterpolateCornerVec3, StoredFaceAndDegenerate) {
    Mesh m;
    m.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {2, 2, 2}};
    m.normals = {{1, 0, 0}, {0, 1, 0}};
    Triangle stored;
    stored.corners[0] = {0, -1, 0};
    stored.corners[1] = {1, -1, 1};
    stored.corners[2] = {2, -1, 1};
    Triangle face;
    for (uint32_t k = 0; k < 3; ++k) face.corners[k] = {k, -1, -1};
    Triangle degenerate;
    for (auto& c : degenerate.corners) c = {3, -1, -1};
    m.triangles = {stored, face, degenerate};
    Vec3f n;
    ASSERT_TRUE(interpolate_corner_vec3(m, 0, 0.5f, 0.0f, n));  // half (1, 0, 0), half (0, 1, 0)
    EXPECT_NEAR(n.x, std::sqrt(0.5f), 1e-6f);
    EXPECT_NEAR(n.y, std::sqrt(0.5f), 1e-6f);
    ASSERT_TRUE(interpolate_corner_vec3(m, 1, 0.2f, 0.3f, n));  // no stored normal: the face's
    EXPECT_EQ(n.z, 1.0f);
    n = Vec3f{7, 7, 7};
    EXPECT_FALSE(interpolate_corner_vec3(m, 2, 0.2f, 0.3f, n));
    EXPECT_EQ(n.x, 7.0f);
    // Opposite normals cancel: no direction.
    m.normals[1] = {-1, 0, 0};
    EXPECT_FALSE(interpolate_corner_vec3(m, 0, 0.5f, 0.0f, n));
}

}  // namespace
}  // namespace kr::meshmaps
