/*
 * Turns Vulkan result codes and expired waits into the program's exceptions and messages. The
 * exception's type carries the kind of failure, so a caller can catch memory running out or a lost
 * device apart from other errors, while the text keeps the numeric code.
 */
#include <string>

#include "core/error.h"
#include "gpu/vk_context.h"

namespace kr::vk {

void check(VkResult result, const char* what) {
    if (result == VK_SUCCESS) return;
    const std::string code = std::to_string(static_cast<int32_t>(result));
    const std::string prefix = std::string("Vulkan: ") + what + " failed";
    switch (result) {
    case VK_ERROR_OUT_OF_HOST_MEMORY:
        throw OutOfMemory(0, prefix + " (VkResult " + code + ")", 0, 0);
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        throw OutOfMemory(1, prefix + " (VkResult " + code + ")", 0, 0);
    case VK_ERROR_DEVICE_LOST:
        throw DeviceLost(prefix + ": the graphics device was lost (VkResult " + code + ")");
    default:
        throw Error(prefix + " (VkResult " + code + ")");
    }
}

// Integer division cuts rather than rounds: 1590 ms gives 1 and 590 / 100 = 5, so "1.5 s".
std::string gpu_timeout_message(uint64_t limit_ms) {
    return "Vulkan: the graphics device did not finish its work within " + std::to_string(limit_ms / 1000) + "." +
           std::to_string((limit_ms % 1000) / 100) + " s (the GPU wait limit); it is treated as lost";
}

}  // namespace kr::vk
