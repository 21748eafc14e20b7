#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "gpu/vk_device.h"
#include "gpu/vk_device_choice.h"

namespace {

using kr::vk::DeviceCandidate;

constexpr int32_t kDiscrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
constexpr int32_t kIntegrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
constexpr int32_t kVirtual = VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU;
constexpr int32_t kCpu = VK_PHYSICAL_DEVICE_TYPE_CPU;
constexpr int32_t kOther = VK_PHYSICAL_DEVICE_TYPE_OTHER;

// A Vulkan 1.3 device with everything the GPU path needs.
DeviceCandidate capable(const std::string& name, int32_t type) {
    DeviceCandidate d;
    d.name = name;
    d.type = type;
    d.api_version = VK_API_VERSION_1_3;
    d.acceleration_structure_extension = d.ray_query_extension = d.deferred_host_operations_extension = true;
    d.ray_query = d.acceleration_structure = d.buffer_device_address = d.compute_queue = true;
    return d;
}

DeviceCandidate without_ray_queries(DeviceCandidate d) {
    d.ray_query_extension = false;
    d.ray_query = false;
    return d;
}

TEST(DeviceChoice, ChoosesTheBestUsableDeviceOrExplainsEveryRefusal) {
    const std::string kWaysOn = "; set KORRIN_VK_ALLOW_CPU_DEVICE=1 to use the CPU device, or use --backend cpu";
    DeviceCandidate old = capable("Old GPU", kDiscrete);
    old.api_version = VK_API_VERSION_1_1;
    DeviceCandidate cpu_without_ray_query = capable("llvmpipe", kCpu);
    cpu_without_ray_query.ray_query = false;
    const struct {
        const char* what;
        std::vector<DeviceCandidate> devices;
        bool ray_queries;
        bool allow_cpu;
        int32_t chosen;
        std::string text;  // the refusals when a device is chosen, else the error message
    } cases[] = {
        {"only a CPU device: the ways on", {capable("llvmpipe", kCpu)}, true, false, -1,
         "Vulkan: no GPU with ray queries (llvmpipe: CPU device)" + kWaysOn},
        {"only a CPU device, no ray queries asked", {capable("llvmpipe", kCpu)}, false, false, -1,
         "Vulkan: no suitable GPU (llvmpipe: CPU device)" + kWaysOn},
        {"a CPU device that could not serve anyway: no switch named", {cpu_without_ray_query}, true, false, -1,
         "Vulkan: no GPU with ray queries (llvmpipe: CPU device)"},
        {"a CPU device without ray queries is enough when none are asked", {cpu_without_ray_query}, false, false, -1,
         "Vulkan: no suitable GPU (llvmpipe: CPU device)" + kWaysOn},
        {"an old GPU beside a CPU device that would serve",
         {old, capable("llvmpipe", kCpu)}, true, false, -1,
         "Vulkan: no GPU with ray queries (Old GPU: Vulkan 1.2 not supported; llvmpipe: CPU device)" + kWaysOn},
        {"an 'other' device counts as a CPU device even when CPU devices are allowed",
         {capable("Mystery", kOther)}, true, true, -1, "Vulkan: no GPU with ray queries (Mystery: CPU device)"},
        {"ray queries asked: the integrated GPU that has them",
         {without_ray_queries(capable("Big", kDiscrete)), capable("Small", kIntegrated)}, true, false, 1,
         "Big: no VK_KHR_ray_query"},
        {"ray queries not asked: the discrete GPU",
         {without_ray_queries(capable("Big", kDiscrete)), capable("Small", kIntegrated)}, false, false, 0, ""},
        {"two equal GPUs: the first enumerated", {capable("A", kDiscrete), capable("B", kDiscrete)}, true, false, 0,
         ""},
        {"a Vulkan 1.1 device is refused without ray queries too", {old}, false, false, -1,
         "Vulkan: no suitable GPU (Old GPU: Vulkan 1.2 not supported)"},
        {"no device at all", {}, true, false, -1, "Vulkan: no GPU with ray queries"},
        {"no device at all, no ray queries asked", {}, false, false, -1, "Vulkan: no suitable GPU"},
        {"allowed CPU device alone", {capable("llvmpipe", kCpu)}, true, true, 0, ""},
        {"allowed CPU device ranks below every GPU",
         {capable("llvmpipe", kCpu), capable("Virtual", kVirtual)}, true, true, 1, ""},
        {"allowed CPU device still needs every feature", {cpu_without_ray_query}, true, true, -1,
         "Vulkan: no GPU with ray queries (llvmpipe: rayQuery feature off)"},
        {"refusals are joined in enumeration order",
         {capable("llvmpipe", kCpu), old, capable("Good", kIntegrated)}, true, false, 2,
         "llvmpipe: CPU device; Old GPU: Vulkan 1.2 not supported"},
    };
    for (const auto& c : cases) {
        const kr::vk::DeviceChoice choice = kr::vk::choose_device(c.devices, c.ray_queries, c.allow_cpu);
        EXPECT_EQ(choice.index, c.chosen) << c.what;
        const std::string text =
            choice.index < 0 ? kr::vk::no_device_message(c.ray_queries, choice) : choice.reasons;
        EXPECT_EQ(text, c.text) << c.what;
    }
}

TEST(DeviceChoice, SuitabilityGivesTheFirstMissingPiece) {
    const auto with = [](auto change) {
        DeviceCandidate d = capable("GPU", kDiscrete);
        change(d);
        return d;
    };
    const struct {
        DeviceCandidate device;
        bool ray_queries;
        const char* reason;
    } cases[] = {
        {capable("GPU", kDiscrete), true, ""},
        {with([](DeviceCandidate& d) { d.api_version = VK_MAKE_API_VERSION(0, 1, 1, 999); }), false,
         "Vulkan 1.2 not supported"},
        {with([](DeviceCandidate& d) { d.extensions_listed = false; }), true, "no extension list"},
        {with([](DeviceCandidate& d) { d.extensions_listed = false; }), false, ""},
        {with([](DeviceCandidate& d) { d.acceleration_structure_extension = d.ray_query_extension = false; }), true,
         "no VK_KHR_acceleration_structure"},
        {with([](DeviceCandidate& d) { d.deferred_host_operations_extension = false; }), true,
         "no VK_KHR_deferred_host_operations"},
        {with([](DeviceCandidate& d) { d.ray_query = d.acceleration_structure = false; }), true,
         "rayQuery feature off"},
        {with([](DeviceCandidate& d) { d.acceleration_structure = false; }), true,
         "accelerationStructure feature off"},
        {with([](DeviceCandidate& d) { d.acceleration_structure = d.buffer_device_address = false; }), false,
         "bufferDeviceAddress feature off"},
        {with([](DeviceCandidate& d) { d.compute_queue = false; }), true, "no compute queue"},
    };
    for (const auto& c : cases) EXPECT_EQ(kr::vk::device_suitability(c.device, c.ray_queries), c.reason) << c.reason;
}

TEST(DeviceChoice, CpuDeviceSwitchTakesZeroOrOne) {
    const struct {
        const char* value;
        bool allowed;
    } accepted[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}};
    for (const auto& c : accepted) EXPECT_EQ(kr::vk::parse_allow_cpu_device(c.value), c.allowed);
    for (const char* bad : {"yes", "true", " 1", "1 ", "01", "2"}) {
        try {
            kr::vk::parse_allow_cpu_device(bad);
            ADD_FAILURE() << bad;
        } catch (const kr::Error& e) {
            EXPECT_STREQ(e.what(), "KORRIN_VK_ALLOW_CPU_DEVICE takes 0 or 1") << bad;
        }
    }
}

TEST(DeviceDescription, DriverVersionTextFollowsTheVendor) {
    const struct {
        uint32_t vendor;
        uint32_t version;
        const char* text;
    } cases[] = {
        {0x10DE, (537u << 22) | (58u << 14) | 0x3FFFu, "537.58"},  // NVIDIA: low 14 bits unused
        {0x10DE, 0xFFFFFFFFu, "1023.255"},
        {0x1002, VK_MAKE_API_VERSION(0, 2, 0, 279), "2.0.279"},
        {0x8086, 0xFFFFFFFFu, "127.1023.4095"},  // the variant bits are not shown
        {0x10005, 1, "0.0.1"},                   // lavapipe
    };
    for (const auto& c : cases) EXPECT_EQ(kr::vk::format_driver_version(c.vendor, c.version), c.text) << c.text;
}

}  // namespace
