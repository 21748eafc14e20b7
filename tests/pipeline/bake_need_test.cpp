// The Normal bake's admission need against what each phase holds. The tracer a bake builds is
// released once the rays have run, so beside a dense high mesh the need must not add it to the
// padding or the writer: a million-triangle high at 4096 x 4096 into a PNG was refused below a
// limit a third above its real peak when it did.
#include <gtest/gtest.h>

#include <cstdint>

#include "bake/normal_bake_settings.h"
#include "pipeline/bake_need.h"

namespace {

using kr::pipeline::normal_bake_need;

// What the maps the rays write hold a texel, from the bake's own record: the Normal's three
// codes and the mask's one, the hit and empty flags.
using Code = decltype(kr::MapU16::codes)::value_type;
constexpr uint64_t kMapBytesPerTexel = (3 + 1) * sizeof(Code) +
                                       sizeof(decltype(kr::NormalBakeResult::hit)::value_type) +
                                       sizeof(decltype(kr::NormalBakeResult::empty)::value_type);

kr::pipeline::Options square(int32_t side) {
    kr::pipeline::Options o;
    o.settings.width = o.settings.height = side;
    o.settings.threads = 4;
    return o;
}

TEST(NormalBakeNeed, ATracerTheBakeBuildsCountsOnlyWhileTheRaysRun) {
    kr::pipeline::Outputs png;
    png.out_normal = "n.png";
    constexpr uint64_t kTriangles = 1'000'000, kMiB = uint64_t(1) << 20;

    // 4096 x 4096: the PNG writer's phase (the maps and the file-order samples) outweighs the
    // rays' maps with a million-triangle tracer beside them.
    const kr::pipeline::Options wide = square(4096);
    EXPECT_EQ(normal_bake_need(wide, png, kTriangles, true), normal_bake_need(wide, png, kTriangles, false));

    // 1024 x 1024: the rays' phase holds the tracer and is the largest, so the tracer counts.
    const kr::pipeline::Options small = square(1024);
    const uint64_t built = normal_bake_need(small, png, kTriangles, true);
    const uint64_t given = normal_bake_need(small, png, kTriangles, false);
    EXPECT_GT(built, given + 64 * kMiB);
}

// A GPU set-up's scene is built before the maps exist and held beside them while the rays run:
// its building is a phase of its own, its tracing comes on top of the maps.
TEST(NormalBakeNeed, AGpuSceneIsBuiltBeforeTheMapsAndHeldBesideThem) {
    kr::pipeline::Outputs exr;
    exr.out_normal = "n.exr";
    constexpr uint64_t kMiB = uint64_t(1) << 20, kScene = 400 * kMiB;
    const kr::pipeline::Options o = square(1024);
    const uint64_t none = normal_bake_need(o, exr, kr::pipeline::TracerNeed{});
    // A small building hides in the phases that hold the maps.
    EXPECT_EQ(normal_bake_need(o, exr, {kMiB, 0}), none);
    const uint64_t built = normal_bake_need(o, exr, {kScene, 0});
    const uint64_t held = normal_bake_need(o, exr, {0, kScene});
    EXPECT_GT(built, kScene);
    EXPECT_EQ(held - built, kMapBytesPerTexel * 1024 * 1024);
}

}  // namespace
