#include "gpu/vk_probe.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "gpu/driver_pages.h"
#include "gpu/vk_device.h"

namespace kr::vk {

uint64_t first_probe_host_bytes() {
    const std::optional<uint64_t> to_read = driver_pages_to_read();
    return kProbeHostBytes - kProbeLibraryBytes + std::min(kProbeLibraryBytes, to_read.value_or(kProbeLibraryBytes));
}

DeviceInfo probe(const ProbeAdmission& admit) {
    // A library opened again takes at most its file's bytes.
    const std::optional<uint64_t> unloaded = driver_bytes_unloaded();
    platform::DynamicLibrary loader;
    Functions fns;
    VkInstance instance = VK_NULL_HANDLE;
    DeviceInfo info;
    try {
        loader = open_loader();
    } catch (const std::exception& e) {
        // Without a loader the probe opens no driver and costs next to nothing.
        info.reason = e.what();
        return info;
    }
    if (admit)
        admit(unloaded ? std::min(kProbeHostBytes, kProbeAgainHostBytes + *unloaded) : first_probe_host_bytes());
    try {
        instance = create_instance(loader, fns);
        const VkPhysicalDevice device = pick_physical_device(fns, instance, true);
        info = describe_device(fns, device, true);
        note_driver_pages();
    } catch (const std::exception& e) {
        // Whatever failed, the description is empty but for the reason; nothing is printed.
        info = DeviceInfo{};
        info.reason = e.what();
    } catch (...) {
        info = DeviceInfo{};
        info.reason = "Vulkan: the device query failed";
    }
    if (instance && fns.vkDestroyInstance) fns.vkDestroyInstance(instance, nullptr);
    return info;
}

}  // namespace kr::vk
