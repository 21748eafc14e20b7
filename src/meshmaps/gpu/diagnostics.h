#pragma once
// The diagnostic switches of the GPU mesh-maps evaluators: the probe word of
// KR_MESHMAPS_DEBUG_JOB, the raw-value dump of KR_MESHMAPS_DUMP and the image-hash line of
// KR_MESHMAPS_IMAGE_HASH.
#include <cstddef>
#include <cstdint>
#include <span>

namespace kr {

// KR_MESHMAPS_DEBUG_JOB read as strtoul does in base 10; 0 when unset. A nonzero word turns the
// ray kernels into a probe that writes job data instead of map values.
uint32_t mesh_maps_debug_job();

}  // namespace kr

namespace kr::meshmaps_gpu {

// Appends the bytes to the KR_MESHMAPS_DUMP file under a process-wide mutex; nothing when the
// variable is unset, the bytes are empty or the file cannot be opened.
void append_dump(std::span<const std::byte> bytes);

// With KR_MESHMAPS_IMAGE_HASH set, writes one line naming the path and the FNV-1a 64 hashes of
// the normal pixels (prefix) and of the rest of the image floats (field) to standard error.
void image_hash_line(const char* path, std::span<const float> floats, size_t prefix_floats);

}  // namespace kr::meshmaps_gpu
