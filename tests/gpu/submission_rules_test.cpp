/*
 * Feeds tables of inputs to small helper functions of the Vulkan layer and compares what they
 * return or throw. No context or device is created, so these rules can be checked on a machine
 * without a GPU. A loop runs over the rows of a table, and a row depends on no other, so a new
 * case needs just a new row.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "gpu/vk_context.h"

namespace {

TEST(VulkanCheck, EveryResultMapsToItsErrorKind) {
    const struct {
        int32_t result;
        int32_t kind;  // -1: no error
        const char* message;
    } cases[] = {
        {0, -1, ""},
        {-1, kr::kErrorHostOutOfMemory, "Vulkan: vkAllocateMemory failed (VkResult -1)"},
        {-2, kr::kErrorGpuOutOfMemory, "Vulkan: vkAllocateMemory failed (VkResult -2)"},
        {-4, kr::kErrorDeviceLost, "Vulkan: vkAllocateMemory failed: the graphics device was lost (VkResult -4)"},
        {-3, kr::kErrorGeneral, "Vulkan: vkAllocateMemory failed (VkResult -3)"},
        {2, kr::kErrorGeneral, "Vulkan: vkAllocateMemory failed (VkResult 2)"},  // positive results fail too
        {-1000069000, kr::kErrorGeneral, "Vulkan: vkAllocateMemory failed (VkResult -1000069000)"},
    };
    for (const auto& c : cases) {
        try {
            // A success must return and reach the next line, where the row's kind has to be -1. A
            // failing code that returned by mistake would stop there too, because its kind is not
            // -1.
            kr::vk::check(static_cast<VkResult>(c.result), "vkAllocateMemory");
            EXPECT_EQ(c.kind, -1) << c.result;
        } catch (const kr::OutOfMemory& e) {
            EXPECT_EQ(e.kind, c.kind) << c.result;
            // Running out of device memory (-2) is marked with where = 1 and host memory (-1) with
            // 0. The byte counts stay 0, since check gets just a result code and a call name.
            EXPECT_EQ(e.where, c.result == -2 ? 1 : 0);
            EXPECT_EQ(e.needed_bytes, 0u);
            EXPECT_EQ(e.limit_bytes, 0u);
            EXPECT_STREQ(e.what(), c.message);
        } catch (const kr::Error& e) {
            EXPECT_EQ(e.kind, c.kind) << c.result;
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(VulkanWaits, TimeoutMessageShowsTheLimitWithOneTruncatedDecimal) {
    // Tenths are cut off, not rounded: 1599 ms is 15 whole tenths and gives "1.5", and 99 ms gives
    // "0.0".
    const struct {
        uint64_t limit_ms;
        const char* seconds;
    } cases[] = {{600000, "600.0"}, {1550, "1.5"}, {1599, "1.5"}, {500, "0.5"}, {1000, "1.0"}, {99, "0.0"}};
    for (const auto& c : cases)
        EXPECT_EQ(kr::vk::gpu_timeout_message(c.limit_ms),
                  std::string("Vulkan: the graphics device did not finish its work within ") + c.seconds +
                      " s (the GPU wait limit); it is treated as lost");
}

TEST(VulkanTimers, TimestampDifferencesAreMaskedToTheValidBits) {
    // The expected time is ((t1 - t0) mod 2^bits) * period_ns. In the third row 0x10 - 0xFFFFFFF0
    // leaves 0x20 = 32 ticks in 32 bits, and 32 * 2.5 ns = 80 ns. A width of 100 acts like 64.
    const struct {
        uint64_t t0, t1;
        uint32_t bits;
        double period_ns;
        double seconds;
    } cases[] = {
        {10, 30, 64, 1.0, 20e-9},
        {0xFFFFFFF0u, 0x10u, 32, 1.0, 32e-9},          // wrapped once below the valid bits
        {0xABCDFFFFFFF0u, 0x10u, 32, 2.5, 80e-9},      // bits above the valid ones are noise
        {0xFFFFFFFFFFFFFFFFu, 4, 64, 1.0, 5e-9},      // a full 64-bit counter wraps too
        {0xFFFFFFFFFFFFFFFFu, 4, 100, 1.0, 5e-9},
        {5, 1000, 0, 1.0, 0.0},                       // no valid bits: nothing to measure
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(kr::vk::timestamp_seconds(c.t0, c.t1, c.bits, c.period_ns), c.seconds) << c.t0;
}

TEST(VulkanPipelines, PoolSizesCountEachDescriptorTypeInOrderOfFirstUse) {
    constexpr VkDescriptorType S = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    constexpr VkDescriptorType A = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
    constexpr VkDescriptorType U = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    // The pairs are compared by position, so a result with the right counts in another order
    // fails.
    const struct {
        std::vector<VkDescriptorType> bindings;
        std::vector<std::pair<VkDescriptorType, uint32_t>> sizes;
    } cases[] = {
        {{S, S, A, S}, {{S, 3}, {A, 1}}},
        {{A, S}, {{A, 1}, {S, 1}}},
        {{U, S, U}, {{U, 2}, {S, 1}}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        const std::vector<VkDescriptorPoolSize> sizes = kr::vk::descriptor_pool_sizes(c.bindings);
        // Stops the test on a wrong length, as the loop below indexes both lists with one counter.
        ASSERT_EQ(sizes.size(), c.sizes.size());
        for (size_t i = 0; i < sizes.size(); ++i) {
            EXPECT_EQ(sizes[i].type, c.sizes[i].first);
            EXPECT_EQ(sizes[i].descriptorCount, c.sizes[i].second);
        }
    }
}

}  // namespace
