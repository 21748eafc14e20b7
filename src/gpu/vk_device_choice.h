#pragma once
// Which physical device a context takes, as pure functions over a small description of each
// device, so that the choice can be tried on made-up machines without a Vulkan driver.
#include <cstdint>
#include <span>
#include <string>

namespace kr::vk {

// What the choice needs to know of one physical device.
struct DeviceCandidate {
    std::string name;
    int32_t type = 0;              // VkPhysicalDeviceType
    uint32_t api_version = 0;      // packed
    bool extensions_listed = true; // the extension list could be read
    bool acceleration_structure_extension = false;  // VK_KHR_acceleration_structure
    bool ray_query_extension = false;               // VK_KHR_ray_query
    bool deferred_host_operations_extension = false;  // VK_KHR_deferred_host_operations
    bool ray_query = false;               // the rayQuery feature
    bool acceleration_structure = false;  // the accelerationStructure feature
    bool buffer_device_address = false;   // the bufferDeviceAddress feature
    bool compute_queue = false;           // a queue family with the compute bit
};

// Why the device cannot serve a context ("Vulkan 1.2 not supported", "no VK_KHR_ray_query",
// "rayQuery feature off", ...), or an empty text when it can.
std::string device_suitability(const DeviceCandidate& device, bool ray_queries);

// Discrete 3, integrated 2, virtual 1; a CPU device -1 (refused), or 0 when CPU devices are
// allowed, below every real GPU; any other type -1.
int32_t device_score(int32_t type, bool allow_cpu_device);

struct DeviceChoice {
    int32_t index = -1;   // the chosen device, -1 for none
    std::string reasons;  // "name: reason" of every refused device, joined by "; "
    bool cpu_device_would_serve = false;  // a CPU device was refused that KORRIN_VK_ALLOW_CPU_DEVICE would let in
};

// The best-scoring usable device; the first enumerated among equals.
DeviceChoice choose_device(std::span<const DeviceCandidate> devices, bool ray_queries, bool allow_cpu_device);

// The error text when nothing was chosen; it names the ways on when a refused CPU device would
// have served.
std::string no_device_message(bool ray_queries, const DeviceChoice& choice);

// KORRIN_VK_ALLOW_CPU_DEVICE: "1" lets a CPU (software) device count; unset, empty or "0"
// keeps CPU devices out; any other value is an error naming the variable.
bool cpu_device_allowed();
bool parse_allow_cpu_device(const char* value);

}  // namespace kr::vk
