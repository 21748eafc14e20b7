// The banded Normal bake on the batched GPU tracer when the device runs short. ctest runs it
// with a VRAM cap of 4 MiB, which applies only once the test marks its baseline. (The maps of
// GPU and Embree bakes are compared by the command-line tests.)
#include <gtest/gtest.h>

#include <cstdlib>

#include "bake/cpu_bake.h"
#include "bake/normal_bake_fixture.h"
#include "core/memory_budget.h"
#include "gpu/vulkan_fixture.h"
#include "gpu/vulkan_tracer.h"

namespace kr {
namespace {

NormalBakeSettings bumpy_settings() {
    NormalBakeSettings s = test::bake_settings(256, 256, 2);
    s.relative_scale = 1;
    s.front = s.rear = 0.04f;
    s.threads = 4;
    return s;
}

std::unique_ptr<Tracer> gpu_tracer(const Mesh& high) {
    std::unique_ptr<vk::Context> c = test::vulkan_context(vulkan_tracer_context_options());
    return c ? make_vulkan_tracer_on(std::move(c), high, {}) : nullptr;
}

// The first band's ray buffers (12 MiB) pass the cap; the bake halves its bands until they
// fit and gives the maps of the bake without a cap.
TEST(BandedGpuBake, BandsTheDeviceRefusesAreHalvedUntilTheyFit) {
    ASSERT_STREQ(std::getenv("KR_MESHMAPS_GPU_VRAM_CAP_MB"), "4");
    const test::BumpyScene scene;
    NormalBakeSettings s = bumpy_settings();
    std::unique_ptr<Tracer> free_tracer = gpu_tracer(scene.high);
    ASSERT_TRUE(free_tracer);
    const NormalBakeResult free = bake_normal(scene.low, scene.high, *free_tracer, {}, s, {});
    EXPECT_EQ(free.band_retries, 0u);

    std::unique_ptr<Tracer> capped_tracer = gpu_tracer(scene.high);
    ASSERT_TRUE(capped_tracer);
    vk::mark_vram_cap_baseline();
    MemoryBudget notices;  // no limit: only collects the notices
    s.budget = &notices;
    const NormalBakeResult capped = bake_normal(scene.low, scene.high, *capped_tracer, {}, s, {});
    test::expect_same_bake(free, capped);
    EXPECT_GE(capped.band_retries, 1u);
    EXPECT_LT(capped.band_rows, free.band_rows);
    EXPECT_EQ(capped.bands_pipelined, 0);
    for (const MemoryNotice& n : notices.notices()) {
        EXPECT_EQ(n.stage, "normal");
        EXPECT_EQ(n.reason, "gpu_out_of_memory");
    }
    EXPECT_EQ(notices.notices().size(), capped.band_retries);
}

}  // namespace
}  // namespace kr
