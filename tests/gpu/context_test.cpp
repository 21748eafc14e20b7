#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/error.h"
#include "gpu/vk_context.h"
#include "gpu/vk_device.h"
#include "gpu/vk_probe.h"
#include "vulkan_fixture.h"

namespace {

using kr::test::vulkan_context;

TEST(VulkanContext, EachContextTakesTheNextEpoch) {
    const auto first = vulkan_context();
    const auto second = vulkan_context();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->epoch, first->epoch + 1);
    EXPECT_FALSE(first->lost.load());
    EXPECT_FALSE(second->lost.load());
}

TEST(VulkanContext, DescribesTheDeviceItOpenedAsTheProbeDoes) {
    const auto c = vulkan_context();
    ASSERT_TRUE(c);
    const kr::vk::DeviceInfo probed = kr::vk::probe();
    const kr::vk::DeviceInfo& info = c->info;
    EXPECT_TRUE(info.available);
    EXPECT_EQ(info.device, probed.device);
    EXPECT_EQ(info.device, c->properties.deviceName);
    EXPECT_EQ(info.driver, probed.driver);
    EXPECT_EQ(info.api_version, c->properties.apiVersion);
    EXPECT_GE(info.api_version, VK_API_VERSION_1_2);
    EXPECT_TRUE(info.ray_query && info.acceleration_structure && info.buffer_device_address);
    EXPECT_EQ(info.subgroup_size, probed.subgroup_size);
    // The driver text ends with the version text the context gives on its own.
    const std::string tail = " (" + c->driver_version() + ")";
    ASSERT_GE(info.driver.size(), tail.size());
    EXPECT_EQ(info.driver.substr(info.driver.size() - tail.size()), tail);
    EXPECT_DOUBLE_EQ(c->timestamp_period_ns, info.timestamp_period_ns);
    EXPECT_GT(c->timestamp_bits, 0u);
    EXPECT_EQ(c->memory_budget_enabled != 0, info.vram_budget > 0);
    if (c->memory_budget_enabled) {
        EXPECT_GT(c->vram_budget(), 0u);
    }
}

TEST(VulkanContext, OptionsDecideWhatIsEnabled) {
    const struct {
        kr::vk::ContextOptions options;
    } cases[] = {
        {{1, 1, 1, 1, 600000}},
        {{1, 0, 0, 0, 1000}},
        {{0, 1, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const kr::vk::ContextOptions& o = c.options;
        const auto ctx = vulkan_context(o);
        ASSERT_TRUE(ctx);
        EXPECT_EQ(ctx->float64_enabled != 0, o.shader_float64 && ctx->info.float64);
        EXPECT_EQ(ctx->int64_enabled != 0, o.shader_int64 && ctx->info.int64);
        const bool offers_priority =
            kr::vk::has_device_extension(ctx->fns, ctx->physical_device, VK_KHR_GLOBAL_PRIORITY_EXTENSION_NAME) ||
            kr::vk::has_device_extension(ctx->fns, ctx->physical_device, VK_EXT_GLOBAL_PRIORITY_EXTENSION_NAME);
        EXPECT_EQ(ctx->global_priority_enabled != 0, o.low_priority && offers_priority);
        EXPECT_EQ(ctx->wait_limit_ms.load(), o.wait_limit_ms);
        // Without ray queries the acceleration-structure calls stay unloaded, while the
        // description still tells whether the device could trace rays.
        EXPECT_EQ(ctx->fns.vkCmdBuildAccelerationStructuresKHR.get() != nullptr, o.ray_queries != 0);
        EXPECT_EQ(ctx->fns.vkCmdCopyAccelerationStructureKHR.get() != nullptr, o.ray_queries != 0);
        EXPECT_TRUE(ctx->info.available);
        EXPECT_NE(ctx->fns.vkGetQueryPoolResults.get(), nullptr);
    }
}

TEST(VulkanContext, ALostContextRefusesEveryOperation) {
    const auto c = vulkan_context();
    ASSERT_TRUE(c);
    c->mark_lost();
    const char* lost = "Vulkan: this graphics device was lost or stopped responding earlier; it is not used again";
    const auto expect_lost = [&](const char* what, auto operation) {
        try {
            operation();
            ADD_FAILURE() << what << " was not refused";
        } catch (const kr::DeviceLost& e) {
            EXPECT_STREQ(e.what(), lost) << what;
        }
    };
    expect_lost("ensure_alive", [&] { c->ensure_alive(); });
    expect_lost("create_buffer", [&] { c->create_buffer(64, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kr::vk::MemoryKind::host); });
    const std::byte bytes[4] = {};
    expect_lost("device_buffer", [&] { c->device_buffer(bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT); });
    expect_lost("lane", [&] { kr::vk::Lane lane(*c); });
    expect_lost("submit", [&] { c->submit([](VkCommandBuffer) {}); });
    expect_lost("query results", [&] {
        uint64_t t[2];
        c->wait_query_results(VK_NULL_HANDLE, 0, 2, sizeof t, t, 8, VK_QUERY_RESULT_64_BIT, "timestamps");
    });
}

}  // namespace
