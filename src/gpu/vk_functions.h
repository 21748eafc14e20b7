#pragma once
// The Vulkan entry points korrin calls, loaded at run time from the loader library. Every
// Vulkan call of korrin, command recording included, goes through one of these tables, so no
// Vulkan prototype is ever declared and nothing links libvulkan.
#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

// The lists keep the table's order, which is also the order of loading: instance level,
// device level, then the acceleration-structure calls that only a ray-query context loads.
#define KR_VK_INSTANCE_FUNCTIONS(X)                                                                  \
    X(vkGetInstanceProcAddr) X(vkCreateInstance) X(vkEnumerateInstanceVersion) X(vkDestroyInstance) \
    X(vkEnumeratePhysicalDevices) X(vkGetPhysicalDeviceProperties2) X(vkGetPhysicalDeviceFeatures2)  \
    X(vkGetPhysicalDeviceQueueFamilyProperties) X(vkGetPhysicalDeviceMemoryProperties)               \
    X(vkEnumerateDeviceExtensionProperties) X(vkCreateDevice) X(vkGetDeviceProcAddr)                 \
    X(vkGetPhysicalDeviceMemoryProperties2)

#define KR_VK_DEVICE_FUNCTIONS(X)                                                                        \
    X(vkDestroyDevice) X(vkGetDeviceQueue) X(vkCreateBuffer) X(vkDestroyBuffer)                          \
    X(vkGetBufferMemoryRequirements) X(vkAllocateMemory) X(vkFreeMemory) X(vkBindBufferMemory)            \
    X(vkMapMemory) X(vkUnmapMemory) X(vkGetBufferDeviceAddress) X(vkCreateCommandPool)                    \
    X(vkDestroyCommandPool) X(vkAllocateCommandBuffers) X(vkBeginCommandBuffer) X(vkEndCommandBuffer)     \
    X(vkResetCommandBuffer) X(vkQueueSubmit) X(vkCreateFence) X(vkDestroyFence) X(vkWaitForFences)        \
    X(vkResetFences) X(vkCmdPipelineBarrier) X(vkCmdBindPipeline) X(vkCmdBindDescriptorSets)              \
    X(vkCmdPushConstants) X(vkCmdDispatch) X(vkCmdCopyBuffer) X(vkCreateShaderModule)                     \
    X(vkDestroyShaderModule) X(vkCreateDescriptorSetLayout) X(vkDestroyDescriptorSetLayout)               \
    X(vkCreatePipelineLayout) X(vkDestroyPipelineLayout) X(vkCreateComputePipelines) X(vkDestroyPipeline) \
    X(vkCreateDescriptorPool) X(vkDestroyDescriptorPool) X(vkAllocateDescriptorSets)                      \
    X(vkUpdateDescriptorSets) X(vkCreateQueryPool) X(vkDestroyQueryPool) X(vkCmdResetQueryPool)           \
    X(vkCmdWriteTimestamp) X(vkGetQueryPoolResults)

#define KR_VK_RAY_QUERY_FUNCTIONS(X)                                                           \
    X(vkCreateAccelerationStructureKHR) X(vkDestroyAccelerationStructureKHR)                   \
    X(vkGetAccelerationStructureBuildSizesKHR) X(vkCmdBuildAccelerationStructuresKHR)          \
    X(vkGetAccelerationStructureDeviceAddressKHR) X(vkCmdWriteAccelerationStructuresPropertiesKHR) \
    X(vkCmdCopyAccelerationStructureKHR)

namespace kr::vk {

struct Functions {
#define KR_VK_FIELD(name) PFN_##name name = nullptr;
    KR_VK_INSTANCE_FUNCTIONS(KR_VK_FIELD)
    KR_VK_DEVICE_FUNCTIONS(KR_VK_FIELD)
    KR_VK_RAY_QUERY_FUNCTIONS(KR_VK_FIELD)
#undef KR_VK_FIELD
};

#define KR_VK_COUNT(name) +1
inline constexpr int kInstanceFunctionCount = 0 KR_VK_INSTANCE_FUNCTIONS(KR_VK_COUNT);
inline constexpr int kDeviceFunctionCount = 0 KR_VK_DEVICE_FUNCTIONS(KR_VK_COUNT);
inline constexpr int kRayQueryFunctionCount = 0 KR_VK_RAY_QUERY_FUNCTIONS(KR_VK_COUNT);
#undef KR_VK_COUNT
static_assert(kInstanceFunctionCount == 13 && kDeviceFunctionCount == 45 && kRayQueryFunctionCount == 7);
static_assert(sizeof(Functions) == 65 * sizeof(void*));

// A Vulkan structure of the given type with every other member zero.
template <class T>
T vk_struct(VkStructureType type) {
    T value{};
    value.sType = type;
    return value;
}

}  // namespace kr::vk
