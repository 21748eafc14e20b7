/*
 * Sizes what opening a context, allocating on it or compiling a module takes of the process's own
 * memory, and tells by device type and heaps whether a device shares that memory at all.
 */
#include "gpu/vk_host_memory.h"

#include <algorithm>
#include <optional>

#include "gpu/shader_cache_note.h"
#include "gpu/vk_context.h"
#include "gpu/vk_device.h"

namespace kr::vk {

bool memory_is_host(const VkPhysicalDeviceProperties& properties, const VkPhysicalDeviceMemoryProperties& memory) {
    if (properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU ||
        properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU)
        return true;
    const uint32_t heaps = std::min<uint32_t>(memory.memoryHeapCount, VK_MAX_MEMORY_HEAPS);
    for (uint32_t i = 0; i < heaps; ++i)
        if ((memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) == 0) return false;
    return true;
}

uint64_t host_bytes_beyond_kept(const Context& context, uint64_t device, uint64_t freed_first) {
    if (!context.host_memory) return 0;
    const uint64_t most = context.peak_bytes(), live = context.live_bytes();
    // The peak less what stays live after the free: with a peak of 100, 70 live and 20 freed
    // first, 50 are kept, so a request of 80 counts 30. The inner minimum stops the unsigned
    // subtraction from wrapping when freed_first exceeds live.
    const uint64_t kept = most - std::min(most, live - std::min(live, freed_first));
    return device > kept ? device - kept : 0;
}

uint64_t context_host_bytes() {
    // A library opened again takes at most its file's bytes, as the probe counts it.
    const std::optional<uint64_t> unloaded = driver_bytes_unloaded();
    return unloaded ? std::min(kHostContextBytes, kHostContextAgainBytes + *unloaded) : kHostContextBytes;
}

uint64_t compile_host_bytes(const Context& context, std::span<const uint32_t> module, CompileBytes bytes) {
    return compiled_before(context, module_key(module)) ? bytes.warm : bytes.cold;
}

}  // namespace kr::vk
