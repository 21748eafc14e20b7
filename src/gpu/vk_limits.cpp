/*
 * Compares sizes, counts and float modes with what the context already stores about its device and
 * throws an Error where they do not fit; only has_subgroup_arithmetic asks the driver anew.
 */
#include "gpu/vk_limits.h"

#include "core/error.h"

namespace kr::vk {

void check_storage_buffer_range(const Context& context, uint64_t bytes, const std::string& what) {
    const uint64_t limit = context.properties.limits.maxStorageBufferRange;
    // The limit itself still passes: with a limit of 134217728 bytes, a buffer of that size is
    // accepted and one of 134217729 throws.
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

bool has_subgroup_arithmetic(const Context& context) {
    auto subgroup = vk_struct<VkPhysicalDeviceSubgroupProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES);
    auto properties = vk_struct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
    // The driver fills the subgroup structure only because it is chained here before the query;
    // unchained, both masks would stay zero and the answer would be false.
    properties.pNext = &subgroup;
    context.fns.vkGetPhysicalDeviceProperties2(context.physical_device, &properties);
    return (subgroup.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT) != 0 &&
           (subgroup.supportedOperations & VK_SUBGROUP_FEATURE_ARITHMETIC_BIT) != 0;
}

void check_round_to_nearest(const Context& context, const std::string& what) {
    if (context.info.rte_32 && context.info.rte_64) return;
    throw Error(what + ": this GPU does not promise round-to-nearest float arithmetic "
                       "(shaderRoundingModeRTEFloat32 and shaderRoundingModeRTEFloat64)");
}

uint64_t scratch_alignment(const Context& context) {
    const uint64_t a = context.acceleration_structure_properties.minAccelerationStructureScratchOffsetAlignment;
    // Giving 1 for 0 lets callers round up or take a remainder by the result without dividing by
    // zero.
    return a == 0 ? 1 : a;
}

}  // namespace kr::vk
