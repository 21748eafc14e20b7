#pragma once
// The steps the context and the probe share: opening the loader, creating the instance,
// choosing and describing the physical device. Internal to the GPU layer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpu/vk_device_choice.h"
#include "gpu/vk_functions.h"
#include "gpu/vk_probe.h"
#include "platform/dynamic_library.h"

namespace kr::vk {

// Opens the Vulkan loader; throws "Vulkan: no Vulkan loader on this system".
platform::DynamicLibrary open_loader();

// The file bytes of the libraries the process's first instance brought in (the drivers the loader
// opened, their layers and what they need) that are no longer loaded: none while an instance
// lives, and after it only those of drivers that do not keep themselves loaded as Mesa's
// lavapipe does. Nothing is known before the first instance was made.
std::optional<uint64_t> driver_bytes_unloaded();

// The libraries the process's first instance brought in, sorted; nothing before it was made.
std::optional<std::vector<std::string>> first_instance_libraries();

// Creates a Vulkan 1.2 instance and fills the instance-level entry points of `fns`. The first one
// of the process notes the libraries it brought in (driver_bytes_unloaded).
VkInstance create_instance(const platform::DynamicLibrary& loader, Functions& fns);

// What the choice needs to know of one physical device, read through the instance calls.
DeviceCandidate read_candidate(const Functions& fns, VkPhysicalDevice device, bool ray_queries);

// The device a context asking for `ray_queries` would take; throws "Vulkan: no GPU with ray
// queries (reasons)" or "Vulkan: no suitable GPU (reasons)" when none is usable.
VkPhysicalDevice pick_physical_device(const Functions& fns, VkInstance instance, bool ray_queries);

bool has_device_extension(const Functions& fns, VkPhysicalDevice device, const char* name);

// The device's queue families in index order.
std::vector<VkQueueFamilyProperties> queue_families(const Functions& fns, VkPhysicalDevice device);

// The budget and use of the device-local heaps as VK_EXT_memory_budget reports them now; the
// caller makes sure that the device offers it and that the loader has the call.
struct DeviceLocalMemory {
    uint64_t budget = 0;
    uint64_t usage = 0;
};
DeviceLocalMemory device_local_memory(const Functions& fns, VkPhysicalDevice device);

DeviceInfo describe_device(const Functions& fns, VkPhysicalDevice device, bool available);

// The driver version as the vendor writes it: NVIDIA's 10.8 bits, else the API version's
// major.minor.patch packing.
std::string format_driver_version(uint32_t vendor_id, uint32_t driver_version);

}  // namespace kr::vk
