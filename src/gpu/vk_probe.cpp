#include "gpu/vk_probe.h"

#include <exception>

#include "gpu/vk_device.h"

namespace kr::vk {

DeviceInfo probe() {
    platform::DynamicLibrary loader;
    Functions fns;
    VkInstance instance = VK_NULL_HANDLE;
    DeviceInfo info;
    try {
        loader = open_loader();
        instance = create_instance(loader, fns);
        const VkPhysicalDevice device = pick_physical_device(fns, instance, true);
        info = describe_device(fns, device, true);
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
