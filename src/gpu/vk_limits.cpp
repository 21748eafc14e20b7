#include "gpu/vk_limits.h"

#include "core/error.h"

namespace kr::vk {

void check_storage_buffer_range(const Context& context, uint64_t bytes, const std::string& what) {
    const uint64_t limit = context.properties.limits.maxStorageBufferRange;
    if (bytes <= limit) return;
    throw Error("Vulkan: " + what + " needs " + std::to_string(bytes) + " bytes, more than the " +
                std::to_string(limit) + " bytes this GPU binds as one storage buffer (maxStorageBufferRange)");
}

void check_primitive_count(const Context& context, uint64_t triangles) {
    const uint64_t limit = context.acceleration_structure_properties.maxPrimitiveCount;
    if (triangles <= limit) return;
    throw Error("Vulkan: the high mesh has " + std::to_string(triangles) + " triangles, more than the " +
                std::to_string(limit) + " this GPU builds into one acceleration structure (maxPrimitiveCount)");
}

uint64_t scratch_alignment(const Context& context) {
    const uint64_t a = context.acceleration_structure_properties.minAccelerationStructureScratchOffsetAlignment;
    return a == 0 ? 1 : a;
}

}  // namespace kr::vk
