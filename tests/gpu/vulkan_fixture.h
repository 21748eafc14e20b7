#pragma once
// Helpers of the tests that run on a real Vulkan device (lavapipe through ctest, which sets
// VK_ICD_FILENAMES and KORRIN_VK_ALLOW_CPU_DEVICE=1 for them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "gpu/vk_context.h"

namespace kr::test {

inline std::unique_ptr<vk::Context> vulkan_context(const vk::ContextOptions& options = {}) {
    try {
        return vk::Context::create(options);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what() << " (run the GPU tests through ctest, which points VK_ICD_FILENAMES at "
                      << "lavapipe and sets KORRIN_VK_ALLOW_CPU_DEVICE=1)";
        return nullptr;
    }
}

// Records a copy of `bytes` bytes between two buffers.
inline vk::Recording copy_recording(vk::Context& c, const vk::Buffer& from, uint64_t from_offset,
                                    const vk::Buffer& to, uint64_t to_offset, uint64_t bytes) {
    return [&c, from = from.buffer, to = to.buffer, from_offset, to_offset, bytes](VkCommandBuffer cmd) {
        const VkBufferCopy region{from_offset, to_offset, bytes};
        c.fns.vkCmdCopyBuffer(cmd, from, to, 1, &region);
    };
}

// Bytes [offset, offset + count) of any buffer, copied back through a host buffer of at most
// 16 MiB at a time.
inline std::vector<std::byte> read_back(vk::Context& c, const vk::Buffer& buffer, uint64_t offset, uint64_t count) {
    constexpr uint64_t kPiece = uint64_t{16} << 20;
    vk::Buffer host = c.create_buffer(std::min(count, kPiece), VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                      vk::MemoryKind::host_prefer_cached);
    std::vector<std::byte> out(count);
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = std::min(count - done, kPiece);
        c.submit(copy_recording(c, buffer, offset + done, host, 0, n));
        std::memcpy(out.data() + done, host.mapped, n);
        done += n;
    }
    return out;
}

}  // namespace kr::test
