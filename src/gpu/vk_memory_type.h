#pragma once
// Choosing where a buffer's memory lives, and the message for device memory that ran out
// because the host itself is short. Pure functions over the device's memory table.
#include <cstdint>
#include <string>

#include "core/memory_budget.h"
#include "gpu/vk_context.h"

namespace kr::vk {

struct MemoryFlags {
    VkMemoryPropertyFlags required = 0;
    VkMemoryPropertyFlags preferred = 0;
};

// The flags a memory kind needs and prefers; an unknown kind is read as MemoryKind::host.
MemoryFlags memory_kind_flags(MemoryKind kind);

// The index of the memory type to allocate from: in index order, the first type allowed by
// `allowed_types` that holds the required flags and also the preferred ones, else the first
// that holds the required flags; -1 when none does.
int32_t choose_memory_type(const VkPhysicalDeviceMemoryProperties& memory, uint32_t allowed_types,
                           const MemoryFlags& flags);

// Elements per submission of the chunked upload: as many as fit 64 MiB of staging, at least one.
uint64_t upload_chunk_elements(uint64_t stride);

// When device memory ran out while the host's room is known and below the request plus
// 256 MiB: the message that names the limit ("Not enough memory: N MiB for the graphics card
// did not fit ..."). Otherwise empty: the out-of-device-memory error of the call stands.
std::string host_short_message(uint64_t request, uint64_t available_commit, const JobLimits& limits);

}  // namespace kr::vk
