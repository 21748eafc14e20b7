/*
 * Decides which of the described devices to use, from plain candidate data and without calling
 * Vulkan. choose_device ranks each candidate by type with device_score, tests it with
 * device_suitability, and gathers the reasons for refusals, which no_device_message turns into the
 * error text. Whether a CPU device may be chosen comes in as a flag, which cpu_device_allowed
 * reads from the environment.
 */
#include "gpu/vk_device_choice.h"

#include <cstring>

#include "core/error.h"
#include "gpu/vk_functions.h"
#include "platform/os.h"

namespace kr::vk {

// Returns the first requirement that fails, or an empty string for a usable device. The version
// comes first because read_candidate leaves the other fields unread below 1.2.
std::string device_suitability(const DeviceCandidate& d, bool ray_queries) {
    if (d.api_version < VK_API_VERSION_1_2) return "Vulkan 1.2 not supported";
    if (ray_queries) {
        if (!d.extensions_listed) return "no extension list";
        if (!d.acceleration_structure_extension) return "no " VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME;
        if (!d.ray_query_extension) return "no " VK_KHR_RAY_QUERY_EXTENSION_NAME;
        if (!d.deferred_host_operations_extension) return "no " VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME;
        if (!d.ray_query) return "rayQuery feature off";
        if (!d.acceleration_structure) return "accelerationStructure feature off";
    }
    if (!d.buffer_device_address) return "bufferDeviceAddress feature off";
    if (!d.compute_queue) return "no compute queue";
    return "";
}

int32_t device_score(int32_t type, bool allow_cpu_device) {
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 3;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 2;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 1;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return allow_cpu_device ? 0 : -1;
    default: return -1;
    }
}

DeviceChoice choose_device(std::span<const DeviceCandidate> devices, bool ray_queries, bool allow_cpu_device) {
    DeviceChoice choice;
    // Starts below the lowest accepted score, so an allowed CPU device with score 0 can still win.
    // Only a strictly higher score replaces the choice: integrated, discrete, discrete gives index
    // 1, the first of the equals.
    int32_t best = -1;
    for (size_t i = 0; i < devices.size(); ++i) {
        const DeviceCandidate& d = devices[i];
        const int32_t score = device_score(d.type, allow_cpu_device);
        const std::string reason = score < 0 ? std::string("CPU device") : device_suitability(d, ray_queries);
        // Suitability is asked again here because `reason` holds just "CPU device"; the flag must
        // mean that nothing but the type stands in the way.
        if (score < 0 && d.type == VK_PHYSICAL_DEVICE_TYPE_CPU && device_suitability(d, ray_queries).empty())
            choice.cpu_device_would_serve = true;
        if (!reason.empty()) {
            if (!choice.reasons.empty()) choice.reasons += "; ";
            // Builds text such as "A: no compute queue; B: CPU device", also when another device
            // is chosen.
            choice.reasons += d.name + ": " + reason;
        } else if (score > best) {
            best = score;
            choice.index = static_cast<int32_t>(i);
        }
    }
    return choice;
}

std::string no_device_message(bool ray_queries, const DeviceChoice& choice) {
    std::string m = ray_queries ? "Vulkan: no GPU with ray queries" : "Vulkan: no suitable GPU";
    if (!choice.reasons.empty()) m += " (" + choice.reasons + ")";
    // The refusal is korrin's default, not a fault of the device: name the switch that lifts it
    // and the backend that needs no GPU.
    if (choice.cpu_device_would_serve)
        m += "; set KORRIN_VK_ALLOW_CPU_DEVICE=1 to use the CPU device, or use --backend cpu";
    return m;
}

// Compares the whole string: unset, empty and "0" mean no, "1" means yes, and "true" or "01"
// throws instead of being taken for either.
bool parse_allow_cpu_device(const char* value) {
    if (!value || !*value || std::strcmp(value, "0") == 0) return false;
    if (std::strcmp(value, "1") == 0) return true;
    throw Error("KORRIN_VK_ALLOW_CPU_DEVICE takes 0 or 1");
}

bool cpu_device_allowed() { return parse_allow_cpu_device(platform::env("KORRIN_VK_ALLOW_CPU_DEVICE")); }

}  // namespace kr::vk
