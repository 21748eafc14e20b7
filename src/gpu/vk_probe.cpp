#include "gpu/vk_probe.h"

#include "gpu/vk_device.h"

namespace kr::vk {

DeviceInfo probe() {
    platform::DynamicLibrary loader("libvulkan.so.1");
    if (!loader.is_open()) return {};
    Functions fns;
    VkInstance instance = VK_NULL_HANDLE;
    DeviceInfo info;
    try {
        instance = create_instance(loader, fns);
        const VkPhysicalDevice device = pick_physical_device(fns, instance, true);
        info = describe_device(fns, device, true);
    } catch (...) {
        // Whatever failed, the answer is the empty description; nothing is printed.
        info = DeviceInfo{};
    }
    if (instance && fns.vkDestroyInstance) fns.vkDestroyInstance(instance, nullptr);
    return info;
}

}  // namespace kr::vk
