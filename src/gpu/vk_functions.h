#pragma once
// The Vulkan entry points korrin calls, loaded at run time from the loader library. Every
// Vulkan call of korrin, command recording included, goes through one of these tables, so no
// Vulkan prototype is ever declared and nothing links libvulkan.
#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include "platform/allocation_guard.h"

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

// One entry point: called like the function it holds, with the calling thread's allocations
// counted but never failed for the call's length.
template <class Pointer>
class DriverCall;
template <class R, class... A>
class DriverCall<R(VKAPI_PTR*)(A...)> {
public:
    using Pointer = R(VKAPI_PTR*)(A...);
    DriverCall() = default;
    DriverCall(Pointer p) : p_(p) {}  // NOLINT: assigned from the loader's lookups as the pointer itself
    DriverCall& operator=(Pointer p) {
        p_ = p;
        return *this;
    }
    explicit operator bool() const { return p_ != nullptr; }
    Pointer get() const { return p_; }
    R operator()(A... a) const {
        const platform::UnguardedScope driver;
        return p_(a...);
    }

private:
    Pointer p_ = nullptr;
};

struct Functions {
#define KR_VK_FIELD(name) DriverCall<PFN_##name> name;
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
