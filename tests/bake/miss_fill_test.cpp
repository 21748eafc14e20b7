#include "bake/miss_fill.h"

#include <gtest/gtest.h>

#include <array>

#include "bake/cpu_bake.h"
#include "bake/embree_tracer.h"
#include "bake/low_prep.h"
#include "core/error.h"
#include "normal_bake_fixture.h"

namespace kr {
namespace {

using Codes = std::array<uint16_t, 3>;
constexpr Codes kFlat = {32768, 32768, 65535};

Codes codes_at(const NormalBakeResult& r, int x, int y) {
    const size_t i = (size_t(y) * size_t(r.normal.width) + size_t(x)) * 3;
    return {r.normal.codes[i], r.normal.codes[i + 1], r.normal.codes[i + 2]};
}

void set_codes(NormalBakeResult& r, int x, int y, Codes c) {
    const size_t i = (size_t(y) * size_t(r.normal.width) + size_t(x)) * 3;
    for (int k = 0; k < 3; ++k) r.normal.codes[i + k] = c[k];
}

// Two UV islands on an 8 x 8 map: A (triangles 0, 1) in texel columns 0-2 lies over the high
// plane, B (triangles 2, 3) in columns 5-7 lies far beside it, so no ray of B hits. Columns 3
// and 4 are outside the layout.
struct TwoIslands {
    Mesh low;
    Mesh high = test::tilted_plane(0.05f, {0.28f, 0, 0.96f});
    TwoIslands() {
        low.normals.push_back({0, 0, 1});
        const Vec3f a[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
        const Vec2d a_uv[4] = {{0, 0}, {0.375, 0}, {0.375, 1}, {0, 1}};
        test::add_quad(low, a, a_uv, 0);
        const Vec3f b[4] = {{10, 0, 0}, {11, 0, 0}, {11, 1, 0}, {10, 1, 0}};
        const Vec2d b_uv[4] = {{0.625, 0}, {1, 0}, {1, 1}, {0.625, 1}};
        test::add_quad(low, b, b_uv, 0);
    }
};

TEST(MissFill, FillsOnlyEmptyTexelsInsideTheLayout) {
    const TwoIslands scene;
    const EmbreeTracer tracer(scene.high, {}, EmbreeOptions{});
    const NormalBakeSettings s = test::bake_settings(8, 8);
    const LowPrep prep(scene.low, {}, s);
    NormalBakeResult r = bake_normal_prepared(prep, scene.high, tracer, s, {});
    ASSERT_EQ(r.texels_valid, 24u);
    const Codes a_codes = codes_at(r, 1, 1);
    ASSERT_NE(a_codes, kFlat);

    // What padding might have left: a code beside the layout and one on the missed island.
    set_codes(r, 3, 0, {1, 2, 3});
    set_codes(r, 5, 0, {4, 5, 6});
    const MissFill fill = fill_normal_misses(r, prep);
    EXPECT_EQ(fill.texels, 48u);
    EXPECT_EQ(fill.hits, 24u);
    EXPECT_EQ(fill.filled, 23u);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            SCOPED_TRACE(testing::Message() << x << "," << y);
            if (x <= 2) EXPECT_EQ(codes_at(r, x, y), a_codes);
            else if (x == 3 && y == 0) EXPECT_EQ(codes_at(r, x, y), (Codes{1, 2, 3}));
            else if (x <= 4) EXPECT_EQ(codes_at(r, x, y), (Codes{0, 0, 0}));
            else if (x == 5 && y == 0) EXPECT_EQ(codes_at(r, x, y), (Codes{4, 5, 6}));
            else EXPECT_EQ(codes_at(r, x, y), kFlat);
        }
    }
}

TEST(MissFill, TrianglesLeftOutOfTheRasterAreNotInside) {
    const TwoIslands scene;
    const EmbreeTracer tracer(scene.high, {}, EmbreeOptions{});
    NormalBakeSettings s = test::bake_settings(8, 8);
    s.skip_triangles = {2, 3};
    const LowPrep prep(scene.low, {}, s);
    NormalBakeResult r = bake_normal_prepared(prep, scene.high, tracer, s, {});
    const MissFill fill = fill_normal_misses(r, prep);
    EXPECT_EQ(fill.texels, 24u);
    EXPECT_EQ(fill.hits, 24u);
    EXPECT_EQ(fill.filled, 0u);
    EXPECT_EQ(codes_at(r, 6, 3), (Codes{0, 0, 0}));
}

TEST(MissFill, TexelCoveredAwayFromItsCentreIsNotInside) {
    // A UV strip 0.2 wide on a 2 x 2 map with aa 4: half the samples of the left texels lie on
    // it, their centres (u = 0.25) do not; the rays all miss.
    Mesh low;
    low.normals.push_back({0, 0, 1});
    const Vec3f p[4] = {{10, 0, 0}, {10.2f, 0, 0}, {10.2f, 1, 0}, {10, 1, 0}};
    const Vec2d uv[4] = {{0, 0}, {0.2, 0}, {0.2, 1}, {0, 1}};
    test::add_quad(low, p, uv, 0);
    const Mesh high = test::tilted_plane(0.05f, {0, 0, 1});
    const EmbreeTracer tracer(high, {}, EmbreeOptions{});
    const NormalBakeSettings s = test::bake_settings(2, 2, 4);
    const LowPrep prep(low, {}, s);
    NormalBakeResult r = bake_normal_prepared(prep, high, tracer, s, {});
    ASSERT_EQ(r.samples_covered, 16u);
    const MissFill fill = fill_normal_misses(r, prep);
    EXPECT_EQ(fill.texels, 0u);
    EXPECT_EQ(fill.filled, 0u);
    for (uint16_t c : r.normal.codes) EXPECT_EQ(c, 0);
}

TEST(MissFill, RefusesMapsOfAnotherSize) {
    const TwoIslands scene;
    const LowPrep prep(scene.low, {}, test::bake_settings(8, 8));
    NormalBakeResult r;
    r.normal = MapU16(8, 4, 3);
    r.hit.assign(32, 0);
    EXPECT_THROW(fill_normal_misses(r, prep), Error);
    r.normal = MapU16(8, 8, 3);
    EXPECT_THROW(fill_normal_misses(r, prep), Error);  // hit flags still 8 x 4
}

}  // namespace
}  // namespace kr
