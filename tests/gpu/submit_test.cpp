/*
 * Runs real work on a Vulkan device and checks its results, its timing and the state left behind.
 * Work goes in as a callback that records commands, either through the context, which waits for
 * the end, or through a lane, which splits submit from wait. Results are read from mapped host
 * buffers, and that is valid only after the wait. The later tests cause a cancellation or an
 * exception and then submit again, to show that the queue still works.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "core/error.h"
#include "gpu/vk_context.h"
#include "shaders/test_mul_add.h"
#include "vulkan_fixture.h"

namespace {

using kr::vk::Buffer;
using kr::vk::MemoryKind;

// TRANSFER_SRC lets a buffer be the source of a copy. Copy targets add TRANSFER_DST where they are
// created.
constexpr uint32_t kStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;

std::span<const std::byte> as_bytes(const std::vector<float>& v) { return std::as_bytes(std::span(v)); }

// Inputs where a fused multiply-add gives other bits than a rounded product plus a rounded
// sum, so that any contraction on the device shows.
struct Inputs {
    // unfused holds the expected results on the host, computed as a rounded product plus a rounded
    // sum.
    std::vector<float> a, b, c, unfused;
    size_t fused_differs = 0;
    explicit Inputs(uint32_t n) {
        // The fixed seed gives the same inputs on every run with the same standard library.
        std::mt19937 rng(1234);
        std::uniform_real_distribution<float> d(-4.0f, 4.0f);
        for (uint32_t i = 0; i < n; ++i) {
            a.push_back(d(rng));
            b.push_back(d(rng));
            c.push_back(d(rng));
            const float product = a[i] * b[i];
            unfused.push_back(product + c[i]);
            // Counts the inputs that can reveal a fused operation. If the host compiler fused the
            // two lines above as well, this count would stay at 0 and the test's assertion on it
            // would fail.
            fused_differs += std::fma(a[i], b[i], c[i]) != unfused[i];
        }
    }
};

TEST(VulkanSubmission, AnEmbeddedExactShaderRunsBitForBitAndIsTimed) {
    const auto ctx = kr::test::vulkan_context();
    ASSERT_TRUE(ctx);
    kr::vk::Context& c = *ctx;
    constexpr uint32_t kCount = 10000;
    const Inputs in(kCount);
    // More than 1000 of the 10000 inputs must tell the two ways of rounding apart; otherwise a
    // contracting shader could pass unnoticed.
    ASSERT_GT(in.fused_differs, kCount / 10u);

    const VkDescriptorType types[] = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                                      VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
    // Four storage buffers at bindings 0 to 3, and a 4-byte push constant for the element count.
    kr::vk::Pipeline p = c.compute_pipeline(kr::shaders::test_mul_add(), types, sizeof(uint32_t));
    const Buffer a = c.device_buffer(as_bytes(in.a), kStorage);
    const Buffer b = c.device_buffer(as_bytes(in.b), kStorage);
    const Buffer cc = c.device_buffer(as_bytes(in.c), kStorage);
    // The CPU reads this buffer back through its mapping, hence a memory kind that prefers cached
    // memory.
    const Buffer result = c.create_buffer(kCount * sizeof(float), kStorage, MemoryKind::host_prefer_cached);
    c.bind_storage_buffer(p, 0, a);
    c.bind_storage_buffer(p, 1, b);
    c.bind_storage_buffer(p, 2, cc);
    c.bind_storage_buffer(p, 3, result);
    kr::vk::QueryPool timer = c.query_pool(2);
    ASSERT_NE(timer.pool, VK_NULL_HANDLE);

    double times[4] = {0, 0, 0, 0};
    c.submit_and_wait(
        [&](VkCommandBuffer cmd) {
            // Vulkan requires a query to be reset before it is written, so the reset is recorded
            // ahead of both timestamps.
            c.fns.vkCmdResetQueryPool(cmd, timer.pool, 0, 2);
            c.fns.vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, timer.pool, 0);
            c.fns.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.pipeline);
            c.fns.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.layout, 0, 1, &p.set, 0, nullptr);
            c.fns.vkCmdPushConstants(cmd, p.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof kCount, &kCount);
            // Rounds up to whole groups of 64: (10000 + 63) / 64 = 157. Plain division gives 156,
            // which would leave out the last 16 elements.
            c.fns.vkCmdDispatch(cmd, (kCount + 63) / 64, 1, 1);
            c.fns.vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, timer.pool, 1);
        },
        times);
    std::vector<float> got(kCount);
    std::memcpy(got.data(), result.mapped, kCount * sizeof(float));
    // Compares bit patterns, so 0.0 and -0.0 count as different. Counting first gives one failure
    // message instead of thousands.
    size_t differ = 0;
    for (uint32_t i = 0; i < kCount; ++i)
        differ += std::bit_cast<uint32_t>(got[i]) != std::bit_cast<uint32_t>(in.unfused[i]);
    EXPECT_EQ(differ, 0u);

    for (double t : times) EXPECT_GE(t, 0.0);
    EXPECT_GT(times[3], 0.0) << "the fence wait is measured";
    const double gpu = timer.elapsed_seconds(0);
    EXPECT_GT(gpu, 0.0);
    // A wide upper bound that still catches a wrong unit or an unmasked counter.
    EXPECT_LT(gpu, 60.0);
    uint64_t stamps[2] = {0, 0};
    // Reads the same two stamps raw and converts them by hand; the result has to agree with
    // elapsed_seconds.
    c.wait_query_results(timer.pool, 0, 2, sizeof stamps, stamps, sizeof(uint64_t),
                         VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT, "timestamps");
    EXPECT_DOUBLE_EQ(kr::vk::timestamp_seconds(stamps[0], stamps[1], timer.valid_bits, timer.period_ns), gpu);
    // Asking for no queries yields a null pool whose elapsed time is 0, so callers can leave
    // timing out without a special case.
    EXPECT_EQ(c.query_pool(0).pool, VK_NULL_HANDLE);
    EXPECT_EQ(c.query_pool(0).elapsed_seconds(0), 0.0);
}

TEST(VulkanSubmission, LanesKeepSeveralSubmissionsInFlight) {
    const auto ctx = kr::test::vulkan_context();
    ASSERT_TRUE(ctx);
    kr::vk::Context& c = *ctx;
    const std::vector<std::byte> bytes(4096, std::byte{0x33});
    const Buffer source = c.device_buffer(bytes, kStorage);
    Buffer targets[3];
    kr::vk::Lane lanes[3];
    for (int i = 0; i < 3; ++i) {
        targets[i] = c.create_buffer(bytes.size(), kStorage | VK_BUFFER_USAGE_TRANSFER_DST_BIT, MemoryKind::host);
        lanes[i] = kr::vk::Lane(c);
        EXPECT_EQ(lanes[i].epoch, c.epoch);
    }
    // The three submissions go out before the first wait. They share a source but write to
    // separate targets, so a mix-up between lanes would show in the bytes.
    for (int i = 0; i < 3; ++i)
        lanes[i].submit(kr::test::copy_recording(c, source, 0, targets[i], 0, bytes.size()), nullptr);
    try {
        // The refusal must leave the pending copy alone: lane 0 is still waited for below and its
        // target compared.
        lanes[0].submit([](VkCommandBuffer) {}, nullptr);
        ADD_FAILURE() << "a lane in flight took a second submission";
    } catch (const kr::Error& e) {
        EXPECT_STREQ(e.what(), "Vulkan: lane submitted twice without a wait");
    }
    // Waits in reverse order, so a lane's wait must not depend on the earlier lanes having been
    // waited for.
    for (int i = 2; i >= 0; --i) {
        double times[4] = {0, 0, 0, 0};
        lanes[i].wait(times);
        EXPECT_EQ(lanes[i].submitted, 0);
        EXPECT_EQ(std::memcmp(targets[i].mapped, bytes.data(), bytes.size()), 0) << i;
        // Waiting again on an idle lane returns at once and measures nothing.
        double idle[4] = {0, 0, 0, 0};
        lanes[i].wait(idle);
        EXPECT_EQ(idle[3], 0.0);
    }
    // The first lane is usable again after its wait.
    lanes[0].submit([](VkCommandBuffer) {}, nullptr);
    lanes[0].wait(nullptr);

    kr::vk::Lane empty;
    // Joins the error kind and the message into one string, so a single comparison checks both.
    const auto error_of = [](auto operation) -> std::string {
        try {
            operation();
        } catch (const kr::Error& e) {
            return std::to_string(e.kind) + " " + e.what();
        }
        return "no error";
    };
    EXPECT_EQ(error_of([&] { empty.submit([](VkCommandBuffer) {}, nullptr); }), "0 Vulkan: submit on an empty lane");
    // Lane 1 is idle by now, so the changed epoch is what makes the submit fail and not a pending
    // submission.
    lanes[1].epoch = c.epoch - 1;
    EXPECT_EQ(error_of([&] { lanes[1].submit([](VkCommandBuffer) {}, nullptr); }),
              "4 Vulkan: a lane of an earlier device epoch is not used again");
}

TEST(VulkanSubmission, ACancelledJobSeesItAfterTheWorkHasFinished) {
    const auto ctx = kr::test::vulkan_context();
    ASSERT_TRUE(ctx);
    kr::vk::Context& c = *ctx;
    const std::vector<std::byte> bytes(256, std::byte{0x7E});
    const Buffer source = c.device_buffer(bytes, kStorage);
    const Buffer target = c.create_buffer(bytes.size(), kStorage | VK_BUFFER_USAGE_TRANSFER_DST_BIT, MemoryKind::host);
    // The flag is set before the submit, yet the bytes must arrive: cancellation is reported after
    // the work, not instead of it. The context keeps the address of this local, which is why the
    // pointer is cleared further down.
    std::atomic<bool> cancel{true};
    c.cancel_flag.store(&cancel);
    EXPECT_THROW(c.submit(kr::test::copy_recording(c, source, 0, target, 0, bytes.size())), kr::Cancelled);
    EXPECT_EQ(std::memcmp(target.mapped, bytes.data(), bytes.size()), 0) << "the work ran to its end";
    kr::vk::Lane lane(c);
    // On a lane the submit goes through, and the wait is what throws. The lane must count as idle
    // afterwards even though its wait ended in an exception.
    lane.submit([](VkCommandBuffer) {}, nullptr);
    EXPECT_THROW(lane.wait(nullptr), kr::Cancelled);
    EXPECT_EQ(lane.submitted, 0);
    // The queue mutex was released and the fence reset: the next job runs normally.
    c.cancel_flag.store(nullptr);
    c.submit([](VkCommandBuffer) {});
    EXPECT_FALSE(c.lost.load());
}

TEST(VulkanSubmission, ARecordingThatThrowsLeavesTheQueueUsable) {
    const auto ctx = kr::test::vulkan_context();
    ASSERT_TRUE(ctx);
    // The exception starts inside the callback, while commands are being recorded, and has to come
    // out of submit unchanged in type. The empty job after it would fail or hang if a lock or a
    // half-recorded command buffer were left behind.
    EXPECT_THROW(ctx->submit([](VkCommandBuffer) { throw kr::Error("recording failed"); }), kr::Error);
    ctx->submit([](VkCommandBuffer) {});
    EXPECT_FALSE(ctx->lost.load());
}

}  // namespace
