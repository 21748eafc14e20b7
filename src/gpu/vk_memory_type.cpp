/*
 * Turns a memory kind into property flags, matches them against the device's memory types, sizes
 * staging chunks, and judges whether the host's own shortage explains a failed device allocation.
 */
#include "gpu/vk_memory_type.h"

#include <algorithm>

namespace kr::vk {

MemoryFlags memory_kind_flags(MemoryKind kind) {
    constexpr VkMemoryPropertyFlags kHost = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    switch (kind) {
    case MemoryKind::device_local: return {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0};
    case MemoryKind::host_prefer_device: return {kHost, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT};
    case MemoryKind::host_prefer_cached: return {kHost, VK_MEMORY_PROPERTY_HOST_CACHED_BIT};
    case MemoryKind::host:
    default: return {kHost, 0};
    }
}

int32_t choose_memory_type(const VkPhysicalDeviceMemoryProperties& memory, uint32_t allowed_types,
                           const MemoryFlags& flags) {
    int32_t first = -1;
    const uint32_t count = std::min<uint32_t>(memory.memoryTypeCount, VK_MAX_MEMORY_TYPES);
    for (uint32_t i = 0; i < count; ++i) {
        const VkMemoryPropertyFlags have = memory.memoryTypes[i].propertyFlags;
        if (!(allowed_types & (1u << i)) || (have & flags.required) != flags.required) continue;
        if ((have & flags.preferred) == flags.preferred) return static_cast<int32_t>(i);
        // Kept as the fallback while the search goes on for the preferred flags. For
        // host_prefer_cached, with type 0 host-visible and coherent and type 1 also cached, the
        // result is 1; if allowed_types is binary 01, it is 0.
        if (first < 0) first = static_cast<int32_t>(i);
    }
    return first;
}

uint64_t upload_chunk_elements(uint64_t stride) {
    // Large tables never exist twice in host memory: one staging buffer of this size serves
    // every chunk.
    constexpr uint64_t kStagingBytes = uint64_t{64} << 20;
    // A stride of 48 gives 67108864 / 48 = 1398101 elements; a stride above 64 MiB still gives 1,
    // so an upload can advance.
    return stride == 0 ? kStagingBytes : std::max<uint64_t>(kStagingBytes / stride, 1);
}

std::string host_short_message(uint64_t request, uint64_t available_commit, const JobLimits& limits) {
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    // An available_commit of 0 is read as unknown, not as no memory left.
    const uint64_t commit = available_commit ? available_commit : kNoLimit;
    const uint64_t room = std::min({commit, limits.process_room, limits.group_room});
    if (room == kNoLimit) return "";
    const uint64_t margin = uint64_t{256} << 20;
    // The first test keeps request + margin from wrapping. A request of 1000 MiB with 1200 MiB of
    // room counts as short, since 1256 MiB would be needed.
    if (request <= kNoLimit - margin && room >= request + margin) return "";
    // On Linux the limits besides the free memory are the address-space limit and the cgroup's.
    const char* reason = room == available_commit     ? "the system's free memory"
                         : room == limits.process_room ? "the process's address-space limit, ulimit -v"
                                                       : "a cgroup memory limit";
    return "Not enough memory: " + std::to_string(request / kMiB + (request % kMiB != 0)) +
           " MiB for the graphics card did not fit what this process may still use (about " +
           std::to_string(room / kMiB) + " MiB, " + reason + "); close other programs or raise the memory limit";
}

}  // namespace kr::vk
