#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "mesh/mesh.h"

// The bake rounds doubles through float on purpose. GCC 12's straight-line vectoriser turned
// this exact function into a bare return; the build must keep such rounding intact.
namespace {

__attribute__((noinline)) void round_to_float(kr::Vec2d& uv) {
    uv.u = static_cast<double>(static_cast<float>(uv.u));
    uv.v = static_cast<double>(static_cast<float>(uv.v));
}

__attribute__((noinline)) void round_all_to_float(kr::Vec2d* uvs, int n) {
    for (int i = 0; i < n; ++i) round_to_float(uvs[i]);
}

TEST(FloatRounding, RoundTripsThroughFloatAreKept) {
    kr::Vec2d one{0.1, 0.3};
    round_to_float(one);
    EXPECT_EQ(one.u, static_cast<double>(0.1f));
    EXPECT_EQ(one.v, static_cast<double>(0.3f));

    kr::Vec2d many[7];
    for (int i = 0; i < 7; ++i) many[i] = {0.1 * (i + 1), 0.3 * (i + 1)};
    round_all_to_float(many, 7);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(many[i].u, static_cast<double>(static_cast<float>(0.1 * (i + 1)))) << i;
        EXPECT_EQ(many[i].v, static_cast<double>(static_cast<float>(0.3 * (i + 1)))) << i;
    }
}

}  // namespace
