#pragma once
// What the GPU layer tells the rest of korrin about the Vulkan device it would use.
#include <cstdint>
#include <string>

namespace kr::vk {

struct DeviceInfo {
    bool available = false;
    std::string device;
    std::string driver;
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
    uint64_t vram_budget = 0;
    uint64_t vram_usage = 0;
};

// Describes the device the GPU path would use; never throws. Without a loader, a suitable
// device or on any failure the description is empty with available false.
DeviceInfo probe();

}  // namespace kr::vk
