#pragma once
// Device limits that a binding or an acceleration-structure build must stay within. Past them
// Vulkan gives no error: a shader reads beyond the bound range or traverses a broken structure,
// and rays come out silently wrong. Every scene, tracer and binding checks first and fails
// with a kr::Error instead, which the GPU set-ups turn into their fall-back to the CPU.
#include <cstdint>
#include <string>

#include "gpu/vk_context.h"

namespace kr::vk {

// Throws kr::Error when `bytes` exceed maxStorageBufferRange; `what` names the buffer.
void check_storage_buffer_range(const Context& context, uint64_t bytes, const std::string& what);

// Throws kr::Error when a bottom-level build of `triangles` triangles exceeds maxPrimitiveCount.
void check_primitive_count(const Context& context, uint64_t triangles);

// Whether compute shaders get subgroup arithmetic (subgroupAdd and the like), which the kernels
// use to add their counters once per subgroup.
bool has_subgroup_arithmetic(const Context& context);

// Modules whose results must equal the host's bits declare round-to-nearest-even float
// arithmetic (32 and 64 bits); Vulkan lets a device round toward zero otherwise, and a device
// that cannot promise the mode cannot run them. Throws kr::Error naming `what` unless the
// probed description reports shaderRoundingModeRTEFloat32 and shaderRoundingModeRTEFloat64.
void check_round_to_nearest(const Context& context, const std::string& what);

// minAccelerationStructureScratchOffsetAlignment, 0 counted as 1.
uint64_t scratch_alignment(const Context& context);

}  // namespace kr::vk
