#pragma once
// What the GPU layer tells the rest of korrin about the Vulkan device it would use.
#include <cstdint>
#include <string>

namespace kr::vk {

// A GPU's Vulkan capabilities, one field per --gpu-info key and in its order. A true value
// means the device reports the feature, not that a context enables it.
struct DeviceInfo {
    bool available = false;  // the device can run the GPU path (ray queries required)
    std::string device;
    std::string driver;      // driver name, driver information and "(version)"
    uint32_t api_version = 0;
    bool ray_query = false;
    bool acceleration_structure = false;
    bool buffer_device_address = false;
    bool float64 = false;
    bool int64 = false;
    bool denorm_preserve_32 = false;
    bool denorm_preserve_64 = false;
    bool rte_32 = false;
    bool rte_64 = false;
    bool signed_zero_inf_nan_32 = false;
    bool signed_zero_inf_nan_64 = false;
    uint32_t subgroup_size = 0;
    double timestamp_period_ns = 0;
    uint64_t vram_budget = 0;  // device-local heaps, bytes; 0 without VK_EXT_memory_budget
    uint64_t vram_usage = 0;
    std::string reason;  // why the GPU path cannot run (the message it would fail with); empty when available
};

// Describes the device a ray-query context would choose, creating no device; never throws.
// Without a loader, a suitable device or on any failure the description is empty with
// available false, but for the reason.
DeviceInfo probe();

}  // namespace kr::vk
