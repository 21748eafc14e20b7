// The GPU secondary evaluator running out of GPU memory, through the VRAM cap switch (ctest
// runs this file with KR_MESHMAPS_GPU_VRAM_CAP_MB=2): the batch halves down to its floor, the
// learned capacity carries over to the evaluator's later calls, and a capacity that starts
// below the floor never grows on its retry.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core/error.h"
#include "gpu_evaluator_fixture.h"

namespace kr {
namespace {

constexpr uint64_t kJobs = 65536;

struct Shrinks {
    std::vector<std::pair<uint64_t, uint64_t>> steps;
    MeshMapsGpuOptions options(uint64_t floor, uint64_t start = 0) {
        MeshMapsGpuOptions o;
        o.min_batch_jobs = floor;
        o.start_batch_jobs = start;
        o.on_out_of_memory = [this](uint64_t from, uint64_t to) { steps.emplace_back(from, to); };
        return o;
    }
};

TEST(MeshMapsVulkanOutOfMemory, ShrinksToTheFloorThroughTheVramCap) {
    Mesh plane;
    test::add_horizontal(plane, 0, 5, true);
    const test::GpuBake b(std::move(plane));
    ASSERT_TRUE(b.ready());
    test::Maps m = test::all_maps(1);
    m.s.thickness_enabled = m.s.curvature_enabled = 0;
    const MeshMapsSecondaryInputs in = test::main_inputs(b, m);
    const std::vector<MeshMapsJob> jobs(kJobs, test::job_at({0, 0, 0}, {0, 1, 0}, 0, 3));
    vk::mark_vram_cap_baseline();

    // 2 MiB above the mark: the noise (768 KiB) and 16384 jobs at 48 bytes fit, 32768 do not.
    {
        Shrinks shrinks;
        MeshMapsGpuTimes totals;
        const MeshMapsSecondaryEvaluator evaluate =
            make_mesh_maps_vulkan_evaluator(*b.context, *b.scene, shrinks.options(16384), &totals);
        const MeshMapsSecondaryOutput out = evaluate(jobs, in);
        EXPECT_EQ(out.values[0], 1.0f);
        EXPECT_EQ(out.values[4 * (kJobs - 1)], 1.0f);
        EXPECT_EQ(totals.gpu_oom_events, 2u);
        EXPECT_EQ(totals.gpu_shrink_retries, 2u);
        EXPECT_EQ(totals.min_batch_reached, 0u);
        EXPECT_EQ(totals.last_capacity, 16384u);
        EXPECT_EQ(shrinks.steps, (std::vector<std::pair<uint64_t, uint64_t>>{{65536, 32768}, {32768, 16384}}));
        // The next call starts at the learned capacity and runs out no more.
        evaluate(jobs, in);
        EXPECT_EQ(totals.gpu_oom_events, 2u);
        EXPECT_EQ(totals.last_capacity, 16384u);
        EXPECT_GE(totals.batches, 8u);  // at most 16384 jobs a batch
        EXPECT_FALSE(b.context->lost.load()) << "a refusal is no device loss";
    }
    {
        // A floor that does not fit: one shrink to it, then the error goes to the caller with
        // the figures counted.
        Shrinks shrinks;
        MeshMapsGpuTimes totals;
        const MeshMapsSecondaryEvaluator evaluate =
            make_mesh_maps_vulkan_evaluator(*b.context, *b.scene, shrinks.options(32768), &totals);
        try {
            evaluate(jobs, in);
            ADD_FAILURE() << "no out-of-memory error";
        } catch (const OutOfMemory& e) {
            EXPECT_EQ(e.where, 1);
        }
        EXPECT_EQ(totals.gpu_oom_events, 2u);
        EXPECT_EQ(totals.gpu_shrink_retries, 1u);
        EXPECT_EQ(totals.min_batch_reached, 1u);
        EXPECT_EQ(shrinks.steps, (std::vector<std::pair<uint64_t, uint64_t>>{{65536, 32768}}));
    }
    {
        // Without a floor nothing is absorbed.
        MeshMapsGpuTimes t;
        EXPECT_THROW(trace_mesh_maps_vulkan(*b.context, *b.scene, jobs, in, {}, &t), OutOfMemory);
        EXPECT_EQ(t.gpu_oom_events, 0u);
    }
    {
        // A start below the floor that fails: the retry keeps the failing size (the floor is
        // clamped to it) instead of growing to the floor, and then gives up.
        vk::Buffer filler = b.context->create_buffer(1000 << 10, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                                      vk::MemoryKind::device_local);
        Shrinks shrinks;
        MeshMapsGpuTimes t;
        EXPECT_THROW(trace_mesh_maps_vulkan(*b.context, *b.scene, jobs, in, shrinks.options(16384, 8192), &t),
                     OutOfMemory);
        EXPECT_EQ(shrinks.steps, (std::vector<std::pair<uint64_t, uint64_t>>{{8192, 8192}}));
        EXPECT_EQ(t.last_capacity, 8192u);
        EXPECT_EQ(t.min_batch_reached, 1u);
    }
}

}  // namespace
}  // namespace kr
