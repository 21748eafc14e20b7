#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "core/error.h"
#include "gpu/vk_context.h"
#include "gpu/vk_probe.h"

// Run by ctest with lavapipe as the only Vulkan device and without KORRIN_VK_ALLOW_CPU_DEVICE.
namespace {

std::string creation_error(const kr::vk::ContextOptions& options) {
    try {
        kr::vk::Context::create(options);
    } catch (const kr::Error& e) {
        EXPECT_EQ(e.kind, kr::kErrorGeneral);
        return e.what();
    }
    return "created";
}

// The refusal names the switch that lifts it and the backend that needs no GPU.
const char* kWaysOn = "; set KORRIN_VK_ALLOW_CPU_DEVICE=1 to use the CPU device, or use --backend cpu";

bool is_empty(const kr::vk::DeviceInfo& i) {
    return !i.available && i.device.empty() && i.driver.empty() && i.api_version == 0 && !i.ray_query &&
           !i.float64 && i.subgroup_size == 0 && i.timestamp_period_ns == 0 && i.vram_budget == 0;
}

TEST(CpuDeviceRefusal, ContextsRefuseTheSoftwareDevice) {
    ASSERT_EQ(std::getenv("KORRIN_VK_ALLOW_CPU_DEVICE"), nullptr);
    kr::vk::ContextOptions without_ray_queries;
    without_ray_queries.ray_queries = 0;
    const struct {
        kr::vk::ContextOptions options;
        const char* pattern;
    } cases[] = {
        {{}, R"(Vulkan: no GPU with ray queries \(llvmpipe [^;]*: CPU device\))"},
        {without_ray_queries, R"(Vulkan: no suitable GPU \(llvmpipe [^;]*: CPU device\))"},
    };
    for (const auto& c : cases) {
        const std::string message = creation_error(c.options);
        EXPECT_TRUE(std::regex_match(message, std::regex(c.pattern + std::string(kWaysOn)))) << message;
    }
    // The probe describes nothing, but says why: the message a context would fail with.
    const kr::vk::DeviceInfo info = kr::vk::probe();
    EXPECT_TRUE(is_empty(info));
    EXPECT_EQ(info.reason, creation_error({}));
}

TEST(CpuDeviceRefusal, OnlyZeroOrOneSwitchesTheRefusal) {
    for (const char* value : {"0", ""}) {
        ::setenv("KORRIN_VK_ALLOW_CPU_DEVICE", value, 1);
        EXPECT_NE(creation_error({}).find(": CPU device)"), std::string::npos) << value;
    }
    ::setenv("KORRIN_VK_ALLOW_CPU_DEVICE", "yes", 1);
    EXPECT_EQ(creation_error({}), "KORRIN_VK_ALLOW_CPU_DEVICE takes 0 or 1");
    EXPECT_TRUE(is_empty(kr::vk::probe()));
    ::setenv("KORRIN_VK_ALLOW_CPU_DEVICE", "1", 1);
    EXPECT_EQ(creation_error({}), "created");
    EXPECT_TRUE(kr::vk::probe().available);
    ::unsetenv("KORRIN_VK_ALLOW_CPU_DEVICE");
}

}  // namespace
