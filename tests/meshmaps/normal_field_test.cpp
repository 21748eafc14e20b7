// The normal-map samplers of the low-as-high curvature: the raw sample at a record's
// normal-map coordinates and the unit sample through the low normal field.
#include "meshmaps/normal_field.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/error.h"
#include "meshmaps/normal_map_input.h"

namespace kr::meshmaps {
namespace {

using tex::ComponentType;
using tex::ImageData;

TEST(SampleNormalField, RawDecodedSample) {
    ImageData map16(2, 2, 3, ComponentType::u16);
    for (uint64_t t = 0; t < 4; ++t) {
        tex::write_texel(map16, t, 0, 32768);
        tex::write_texel(map16, t, 1, 32768);
        tex::write_texel(map16, t, 2, 65535);
    }
    Prepared p;
    p.normal_map = &map16;
    LowSurface record;
    record.u = 0.3f;
    record.v = 0.7f;
    Vec3f n = sample_normal_field(p, record);
    EXPECT_NEAR(n.x, 0, 2e-5);
    EXPECT_NEAR(n.y, 0, 2e-5);
    EXPECT_EQ(n.z, 1.0f);
    // Not normalised, and DirectX flips green.
    ImageData map8(1, 1, 4, ComponentType::u8);
    for (int c = 0; c < 4; ++c) tex::write_texel(map8, 0, c, c == 1 ? 255 : 127.5);
    p.normal_map = &map8;
    p.normal_map_directx = true;
    n = sample_normal_field(p, record);
    EXPECT_NEAR(n.x, 0.0f, 1e-2f);
    EXPECT_EQ(n.y, -1.0f);
    EXPECT_NEAR(n.z, 0.0f, 1e-2f);
    record.u = std::numeric_limits<float>::infinity();
    try {
        sample_normal_field(p, record);
        ADD_FAILURE() << "an infinite UV was sampled";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "invalid normal field UV");
    }
}

// field_normal_sample reads the map at the UV interpolated from the field's corner records.
TEST(FieldNormalSample, InterpolatesTheCornerUvs) {
    ImageData map(2, 1, 3, ComponentType::f32);  // left texel +x, right texel +z
    const float px[6] = {1, 0.5f, 0.5f, 0.5f, 0.5f, 1};
    for (int i = 0; i < 6; ++i) tex::write_texel(map, static_cast<uint64_t>(i / 3), i % 3, px[i]);
    std::vector<double> field(27, 0.0);
    const double uvs[3][2] = {{0.25, 0.5}, {0.75, 0.5}, {0.25, 0.9}};
    for (int k = 0; k < 3; ++k) {
        field[9 * k] = uvs[k][0];
        field[9 * k + 1] = uvs[k][1];
    }
    const Vec3f left = field_normal_sample(field, 0, 0, 0, map, false);
    EXPECT_EQ(left.x, 1.0f);
    const Vec3f right = field_normal_sample(field, 0, 1, 0, map, false);
    EXPECT_EQ(right.z, 1.0f);
    const Vec3f mid = field_normal_sample(field, 0, 0.5, 0, map, false);
    EXPECT_NEAR(mid.x, std::sqrt(0.5f), 1e-6f);
    EXPECT_NEAR(mid.z, std::sqrt(0.5f), 1e-6f);
}

}  // namespace
}  // namespace kr::meshmaps
