/*
 * Tests the GPU wait limit with work whose end the test controls. Spin dispatches a shader that
 * runs until the host sets a flag in mapped memory, and time_out submits it under a short limit
 * and returns while it still runs. The tests then look at the lost context and at a teardown with
 * work pending, which must wait for that work, but for a bounded time. The flag has to be set at
 * some point, or the shader goes on spinning.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "core/error.h"
#include "gpu/vk_context.h"
#include "shaders/test_spin.h"
#include "vulkan_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using kr::vk::Buffer;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// GPU work that runs until the test releases it: a spin shader on one invocation.
struct Spin {
    // Held by reference, so the context must outlive the Spin.
    kr::vk::Context& c;
    Buffer release, rounds;
    kr::vk::Pipeline pipeline;

    explicit Spin(kr::vk::Context& context) : c(context) {
        constexpr uint32_t kUsage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        // Both buffers are in host memory and mapped, because the CPU sets the flag and reads the
        // count while the shader is running.
        release = c.create_buffer(4, kUsage, kr::vk::MemoryKind::host);
        rounds = c.create_buffer(4, kUsage, kr::vk::MemoryKind::host);
        *flag() = 0;
        *count() = 0;
        const VkDescriptorType types[] = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
        pipeline = c.compute_pipeline(kr::shaders::test_spin(), types, sizeof(uint32_t));
        c.bind_storage_buffer(pipeline, 0, release);
        c.bind_storage_buffer(pipeline, 1, rounds);
    }
    // Viewing the mapped word as an atomic makes the store a real memory write that the compiler
    // cannot drop or split.
    std::atomic<uint32_t>* flag() const { return static_cast<std::atomic<uint32_t>*>(release.mapped); }
    std::atomic<uint32_t>* count() const { return static_cast<std::atomic<uint32_t>*>(rounds.mapped); }
    kr::vk::Recording recording() {
        // Captures this, so the Spin must still exist when submit calls the recording.
        return [this](VkCommandBuffer cmd) {
            // The largest 32-bit value, so that the flag and not the round limit ends the spin.
            const uint32_t max_rounds = 0xFFFFFFFFu;
            c.fns.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
            c.fns.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout, 0, 1, &pipeline.set, 0,
                                          nullptr);
            c.fns.vkCmdPushConstants(cmd, pipeline.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof max_rounds,
                                     &max_rounds);
            c.fns.vkCmdDispatch(cmd, 1, 1, 1);
        };
    }
};

// Runs the spin under a 0.5 s wait limit, synchronously or on a lane, and returns the
// time-out's message; the work is still running when it returns.
std::string time_out(kr::vk::Context& c, Spin& spin, bool on_lane, std::unique_ptr<kr::vk::Lane>& lane) {
    const Clock::time_point start = Clock::now();
    // Stays as it is when nothing is thrown, so a caller that compares the message sees the
    // missing time-out.
    std::string message = "no time-out";
    try {
        if (on_lane) {
            lane = std::make_unique<kr::vk::Lane>(c);
            lane->submit(spin.recording(), nullptr);
            lane->wait(nullptr);
        } else {
            c.submit(spin.recording());
        }
    } catch (const kr::GpuTimeout& e) {
        EXPECT_EQ(e.kind, kr::kErrorTimeout);
        message = e.what();
    }
    const double waited = seconds_since(start);
    // Not earlier than the 500 ms limit; the upper bound is loose to allow for a slow machine.
    EXPECT_GE(waited, 0.5);
    EXPECT_LT(waited, 5.0);
    return message;
}

TEST(VulkanTimeout, AWaitPastTheLimitLosesTheContextAndTeardownWaitsForTheWork) {
    // Each round needs its own context, since a lost one takes no more work.
    for (const bool on_lane : {false, true}) {
        kr::vk::ContextOptions options;
        options.wait_limit_ms = 500;
        auto c = kr::test::vulkan_context(options);
        ASSERT_TRUE(c);
        auto spin = std::make_unique<Spin>(*c);
        std::unique_ptr<kr::vk::Lane> lane;
        EXPECT_EQ(time_out(*c, *spin, on_lane, lane),
                  "Vulkan: the graphics device did not finish its work within 0.5 s (the GPU wait limit); it is "
                  "treated as lost");
        EXPECT_TRUE(c->lost.load());
        // The count stays 0 until the shader ends, so it serves as the sign of completion here and
        // below.
        EXPECT_EQ(spin->count()->load(), 0u) << "the spin was still running";
        try {
            c->submit([](VkCommandBuffer) {});
            ADD_FAILURE() << "a lost context took more work";
        } catch (const kr::DeviceLost& e) {
            EXPECT_STREQ(e.what(),
                         "Vulkan: this graphics device was lost or stopped responding earlier; it is not used again");
        }

        // Tear everything down while the spin still runs; it ends a second later. Destroying
        // the pipeline or buffers under it would crash the driver.
        std::atomic<int64_t> released_at{0};
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            // The time is taken before the flag is set. In the other order the pipeline could
            // rightly be gone before the recorded time, and the last check would fail by chance.
            released_at = Clock::now().time_since_epoch().count();
            spin->flag()->store(1);
        });
        // Does nothing in the synchronous round, where no lane was made; there the pipeline's
        // reset is the first teardown step.
        lane.reset();
        spin->pipeline.reset();
        const int64_t pipeline_gone_at = Clock::now().time_since_epoch().count();
        EXPECT_GT(spin->count()->load(), 0u) << "the work finished before its pipeline went";
        // A non-zero count means the flag was already set, so the releaser thread is done with
        // spin by now.
        spin.reset();
        c.reset();
        releaser.join();
        EXPECT_GE(pipeline_gone_at, released_at.load()) << (on_lane ? "lane" : "synchronous");
    }
}

TEST(VulkanTimeout, AZeroLimitWaitsAsLongAsTheWorkRuns) {
    kr::vk::ContextOptions options;
    // Zero means no limit, not a limit that expires at once.
    options.wait_limit_ms = 0;
    auto c = kr::test::vulkan_context(options);
    ASSERT_TRUE(c);
    Spin spin(*c);
    // The submit below blocks this thread, so another one has to set the flag.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        spin.flag()->store(1);
    });
    const Clock::time_point start = Clock::now();
    EXPECT_NO_THROW(c->submit(spin.recording()));
    // The clock starts after the thread does, so the measured wait can fall a little short of 700
    // ms.
    EXPECT_GE(seconds_since(start), 0.6);
    releaser.join();
    EXPECT_GT(spin.count()->load(), 0u);
    EXPECT_FALSE(c->lost.load());
}

TEST(VulkanTimeout, WorkThatOutlivesTheTeardownWaitKeepsWhatItUses) {
    kr::vk::ContextOptions options;
    options.wait_limit_ms = 500;
    auto c = kr::test::vulkan_context(options);
    ASSERT_TRUE(c);
    // Limits the wait at teardown, apart from the 500 ms limit on a normal wait.
    c->pending_work_wait_ms = 200;
    auto spin = std::make_unique<Spin>(*c);
    std::unique_ptr<kr::vk::Lane> lane;
    time_out(*c, *spin, false, lane);
    // The memory the work uses stays mapped: the buffers are left to the process.
    std::atomic<uint32_t>* flag = spin->flag();
    // Both pointers are fetched now, because the accessors go through the Spin that is about to be
    // destroyed.
    std::atomic<uint32_t>* count = spin->count();
    const Clock::time_point teardown = Clock::now();
    spin.reset();
    c.reset();
    EXPECT_LT(seconds_since(teardown), 3.0) << "teardown waits a bounded time, not for the work";
    // Still 0 after the teardown: the work really did outlive it.
    EXPECT_EQ(count->load(), 0u);
    flag->store(1);
    // Polls for at most 20 s, so work that never ends becomes a failed check and not a hang.
    const Clock::time_point released = Clock::now();
    while (count->load() == 0 && seconds_since(released) < 20.0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(count->load(), 0u) << "the work went on to its end";
}

}  // namespace
