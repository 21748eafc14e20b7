/*
 * Checks three decisions around Vulkan memory on hand-made inputs, so no device is needed: which
 * memory type serves a kind of buffer, how many elements go in one upload chunk, and whether a
 * failed device allocation is put down to the host. Each test walks a table of cases and compares
 * the result exactly, the message wording included. The tests share no changing state and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/vk_memory_type.h"

namespace {

using kr::vk::MemoryKind;

constexpr VkMemoryPropertyFlags kDevice = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags kVisible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags kCoherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags kCached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;

// The position in the list becomes the memory type's index, which is what the choice returns and
// what the bits of the allowed mask refer to. Vulkan's array is of fixed size, so the list must
// not exceed VK_MAX_MEMORY_TYPES.
VkPhysicalDeviceMemoryProperties memory_table(const std::vector<VkMemoryPropertyFlags>& types) {
    VkPhysicalDeviceMemoryProperties m{};
    m.memoryTypeCount = static_cast<uint32_t>(types.size());
    for (size_t i = 0; i < types.size(); ++i) m.memoryTypes[i].propertyFlags = types[i];
    return m;
}

// A preference gives way when no allowed type meets it, but a requirement does not: then the
// result is -1. With mask 0xB (binary 1011) type 2, the card's only cached one, is left out, so
// the cached kind falls back to type 1.
TEST(MemoryTypeChoice, KindsTakeTheirPreferenceOrFallBack) {
    // A discrete card: VRAM, plain host memory, cached host memory, and a small window of VRAM
    // the host can see.
    const VkPhysicalDeviceMemoryProperties card = memory_table(
        {kDevice, kVisible | kCoherent, kVisible | kCoherent | kCached, kDevice | kVisible | kCoherent});
    // Host memory that is visible but not coherent cannot serve any host kind.
    const VkPhysicalDeviceMemoryProperties incoherent = memory_table({kDevice, kVisible | kCached, kVisible | kCoherent});
    const struct {
        const char* what;
        const VkPhysicalDeviceMemoryProperties& memory;
        // Bit i allows memory type i, as in Vulkan's memoryTypeBits.
        uint32_t allowed;
        MemoryKind kind;
        int32_t type;
    } cases[] = {
        {"device-local", card, 0xF, MemoryKind::device_local, 0},
        {"host", card, 0xF, MemoryKind::host, 1},
        {"host preferring the device", card, 0xF, MemoryKind::host_prefer_device, 3},
        {"host preferring a cache", card, 0xF, MemoryKind::host_prefer_cached, 2},
        {"an unknown kind is host", card, 0xF, static_cast<MemoryKind>(7), 1},
        {"no host-visible VRAM allowed: first host type", card, 0x7, MemoryKind::host_prefer_device, 1},
        {"no cached type allowed: first host type", card, 0xB, MemoryKind::host_prefer_cached, 1},
        {"the buffer allows only VRAM", card, 0x1, MemoryKind::host, -1},
        {"the buffer allows only host memory", card, 0x6, MemoryKind::device_local, -1},
        {"visible but not coherent is skipped", incoherent, 0x7, MemoryKind::host_prefer_cached, 2},
        {"nothing allowed", card, 0x0, MemoryKind::device_local, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kr::vk::choose_memory_type(c.memory, c.allowed, kr::vk::memory_kind_flags(c.kind)), c.type)
            << c.what;
}

// The count is 67,108,864 bytes divided by the stride, rounded down: a stride of 3 gives
// 22,369,621. A stride one byte over the limit would give 0, and an upload could not advance,
// hence the minimum of one.
TEST(ChunkedUpload, ChunksHoldSixtyFourMiBOfElementsAndAtLeastOne) {
    const struct {
        uint64_t stride;
        uint64_t elements;
    } cases[] = {
        {16, 4194304},  // 10 million 16-byte elements take three submissions
        {1, 67108864},
        {3, 22369621},
        {67108864, 1},
        {67108865, 1},  // one element larger than the staging size still goes alone
    };
    for (const auto& c : cases) EXPECT_EQ(kr::vk::upload_chunk_elements(c.stride), c.elements) << c.stride;
}

// The host counts as short when its room is below the request plus 256 MiB; an empty message means
// it is not. For 100 MiB the threshold is 356 MiB, so a room of 200 gives the message and exactly
// 356 does not. The smaller of the free memory and the group's room decides, and the text names
// that one.
TEST(DeviceMemoryShortage, NamesTheHostLimitOnlyWhenTheHostIsShort) {
    constexpr uint64_t MiB = uint64_t{1} << 20;
    const kr::JobLimits none;
    kr::JobLimits cgroup;
    cgroup.group_room = 300 * MiB;
    cgroup.source = "cgroup";
    const std::string free_memory_text =
        "Not enough memory: 100 MiB for the graphics card did not fit what this process may still use (about 200 "
        "MiB, the system's free memory); close other programs or raise the memory limit";
    const struct {
        const char* what;
        uint64_t request;
        // The host's free memory in bytes; 0 means unknown, which gives no message.
        uint64_t commit;
        const kr::JobLimits& limits;
        std::string message;
    } cases[] = {
        {"plenty of host memory", 100 * MiB, 64 * 1024 * MiB, none, ""},
        {"room below the request plus 256 MiB", 100 * MiB, 200 * MiB, none, free_memory_text},
        {"room exactly the request plus 256 MiB", 100 * MiB, 356 * MiB, none, ""},
        {"nothing known about the host", 100 * MiB, 0, none, ""},
        {"a cgroup limit below the free memory", 100 * MiB, 64 * 1024 * MiB, cgroup,
         "Not enough memory: 100 MiB for the graphics card did not fit what this process may still use (about 300 "
         "MiB, a cgroup memory limit); close other programs or raise the memory limit"},
        {"the request rounds up, the room down", 1, MiB + MiB / 2, none,
         "Not enough memory: 1 MiB for the graphics card did not fit what this process may still use (about 1 "
         "MiB, the system's free memory); close other programs or raise the memory limit"},
    };
    // Sizes are printed in whole MiB: a request of 1 byte shows as 1, and a room of 1.5 MiB also
    // shows as 1.
    for (const auto& c : cases) EXPECT_EQ(kr::vk::host_short_message(c.request, c.commit, c.limits), c.message) << c.what;
}

}  // namespace
