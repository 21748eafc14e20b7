// The Normal bake's admission need against what each phase holds. The tracer a bake builds is
// released once the rays have run, so beside a dense high mesh the need must not add it to the
// padding or the writer: a million-triangle high at 4096 x 4096 into a PNG was refused below a
// limit a third above its real peak when it did.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "bake/cpu_bake_resolve.h"
#include "bake/normal_bake_settings.h"
#include "bake/tracer.h"
#include "gpu/vk_host_memory.h"
#include "pipeline/bake_need.h"

namespace {

using kr::pipeline::normal_bake_need;

// What the maps the rays write hold a texel, from the bake's own record: the Normal's three
// codes and the mask's one, the hit and empty flags.
using Code = decltype(kr::MapU16::codes)::value_type;
constexpr uint64_t kMapBytesPerTexel = (3 + 1) * sizeof(Code) +
                                       sizeof(decltype(kr::NormalBakeResult::hit)::value_type) +
                                       sizeof(decltype(kr::NormalBakeResult::empty)::value_type);

constexpr uint64_t kLowTriangles = 4096;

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
    EXPECT_EQ(normal_bake_need(wide, png, kLowTriangles, kTriangles, true),
              normal_bake_need(wide, png, kLowTriangles, kTriangles, false));

    // 1024 x 1024: the rays' phase holds the tracer and is the largest, so the tracer counts.
    const kr::pipeline::Options small = square(1024);
    const uint64_t built = normal_bake_need(small, png, kLowTriangles, kTriangles, true);
    const uint64_t given = normal_bake_need(small, png, kLowTriangles, kTriangles, false);
    EXPECT_GT(built, given + 64 * kMiB);
}

// A GPU set-up's scene is built before the maps exist and held beside them while the rays run:
// its building is a phase of its own, its tracing comes on top of the maps.
TEST(NormalBakeNeed, AGpuSceneIsBuiltBeforeTheMapsAndHeldBesideThem) {
    kr::pipeline::Outputs exr;
    exr.out_normal = "n.exr";
    constexpr uint64_t kMiB = uint64_t(1) << 20, kScene = 400 * kMiB;
    const kr::pipeline::Options o = square(1024);
    const uint64_t none = normal_bake_need(o, exr, kLowTriangles, kr::pipeline::TracerNeed{});
    // A small building hides in the phases that hold the maps.
    EXPECT_EQ(normal_bake_need(o, exr, kLowTriangles, {kMiB, 0}), none);
    const uint64_t built = normal_bake_need(o, exr, kLowTriangles, {kScene, 0});
    const uint64_t held = normal_bake_need(o, exr, kLowTriangles, {0, kScene});
    EXPECT_GT(built, kScene);
    EXPECT_EQ(held - built, kMapBytesPerTexel * 1024 * 1024);
}

// The first check asks what the smallest way the run may take needs: the CPU under cpu and
// auto, where Embree is the last way; under gpu the batched tracer, of which the host holds
// only the driver's start-up before the device is known. A dense high mesh's BVH outweighs
// that start-up, a small one's does not.
TEST(NormalBakeNeed, TheFirstCheckCountsTheSmallestWayTheRunMayTake) {
    kr::pipeline::Outputs exr;
    exr.out_normal = "n.exr";
    constexpr uint64_t kMiB = uint64_t(1) << 20;
    struct Case {
        const char* backend;
        uint64_t high_triangles;
        bool embree;          // else the driver's start-up
        bool more_than_cpu;   // than the same bake under cpu asks
    };
    const Case cases[] = {
        {"cpu", 1'000'000, true, false}, {"auto", 1'000'000, true, false}, {"gpu", 1'000'000, false, false},
        {"cpu", 1'000, true, false},     {"auto", 1'000, true, false},     {"gpu", 1'000, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.backend) + ", " + std::to_string(c.high_triangles) + " high triangles");
        kr::pipeline::Options o = square(1024);
        const uint64_t cpu = kr::pipeline::smallest_way_need(o, exr, kLowTriangles, c.high_triangles);
        o.backend = c.backend;
        const uint64_t bake = normal_bake_need(o, exr, kLowTriangles, kr::pipeline::TracerNeed{});
        const uint64_t first = kr::pipeline::smallest_way_need(o, exr, kLowTriangles, c.high_triangles);
        if (c.embree) {
            EXPECT_EQ(first, normal_bake_need(o, exr, kLowTriangles, c.high_triangles, true));
        } else {
            EXPECT_EQ(first, bake + kr::vk::kHostContextBytes);
            // lavapipe's start-up was measured at 21 to 24 MiB.
            EXPECT_GE(first, bake + 24 * kMiB);
        }
        EXPECT_EQ(first > cpu, c.more_than_cpu);
    }
}

// Beside every phase the bake holds its low mesh's preparation, whose build was measured at
// 430 to 455 bytes a low triangle, and its bands, which shrink to fit what is left but never
// below one row of sub-samples, each with its record, query and hit.
TEST(NormalBakeNeed, TheLowMeshsPreparationAndTheSmallestBandCountBesideEveryPhase) {
    for (const char* output : {"n.exr", "n.png"}) {
        SCOPED_TRACE(output);
        kr::pipeline::Outputs outputs;
        outputs.out_normal = output;
        kr::pipeline::Options o = square(2048);
        constexpr uint64_t kLows = 100'000;
        const uint64_t none = normal_bake_need(o, outputs, 0, kr::pipeline::TracerNeed{});
        const uint64_t one = normal_bake_need(o, outputs, kLows, kr::pipeline::TracerNeed{});
        EXPECT_EQ(normal_bake_need(o, outputs, 2 * kLows, kr::pipeline::TracerNeed{}) - one, one - none);
        EXPECT_GE(one - none, 455 * kLows);

        constexpr uint64_t kSample = sizeof(kr::SubSample) + sizeof(kr::RayQuery) + sizeof(kr::RayHit);
        o.settings.aa = 8;
        const uint64_t row_of_64 = normal_bake_need(o, outputs, 0, kr::pipeline::TracerNeed{});
        EXPECT_GE(row_of_64 - none, 2048 * (64 - 1) * kSample);
    }
}

}  // namespace
