#pragma once
// Helpers of the tests that run on a real Vulkan device (lavapipe through ctest, which sets
// VK_ICD_FILENAMES and KORRIN_VK_ALLOW_CPU_DEVICE=1 for them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <map>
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

// Counts the buffers and memory blocks a context creates while the count lives, so a test can
// show that a refusal came before anything was made (the device's memory figures cannot show
// it: lavapipe reports the memory in use on the whole machine, which other processes change),
// and the bytes of the blocks made meanwhile that are alive, now and at most. One count at a
// time.
class AllocationCount {
public:
    explicit AllocationCount(vk::Context& c)
        : context_(c), create_buffer_(c.fns.vkCreateBuffer.get()), allocate_memory_(c.fns.vkAllocateMemory.get()),
          free_memory_(c.fns.vkFreeMemory.get()) {
        active() = this;
        c.fns.vkCreateBuffer = &create_buffer;
        c.fns.vkAllocateMemory = &allocate_memory;
        c.fns.vkFreeMemory = &free_memory;
    }
    ~AllocationCount() {
        context_.fns.vkCreateBuffer = create_buffer_;
        context_.fns.vkAllocateMemory = allocate_memory_;
        context_.fns.vkFreeMemory = free_memory_;
        active() = nullptr;
    }
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;

    int buffers = 0;
    int memory_blocks = 0;
    uint64_t live_bytes = 0;
    uint64_t peak_bytes = 0;

private:
    static AllocationCount*& active() {
        static AllocationCount* count = nullptr;
        return count;
    }
    static VKAPI_ATTR VkResult VKAPI_CALL create_buffer(VkDevice device, const VkBufferCreateInfo* info,
                                                        const VkAllocationCallbacks* callbacks, VkBuffer* buffer) {
        AllocationCount& self = *active();
        ++self.buffers;
        return self.create_buffer_(device, info, callbacks, buffer);
    }
    static VKAPI_ATTR VkResult VKAPI_CALL allocate_memory(VkDevice device, const VkMemoryAllocateInfo* info,
                                                          const VkAllocationCallbacks* callbacks,
                                                          VkDeviceMemory* memory) {
        AllocationCount& self = *active();
        ++self.memory_blocks;
        const VkResult result = self.allocate_memory_(device, info, callbacks, memory);
        if (result == VK_SUCCESS) {
            self.sizes_[*memory] = info->allocationSize;
            self.live_bytes += info->allocationSize;
            self.peak_bytes = std::max(self.peak_bytes, self.live_bytes);
        }
        return result;
    }
    static VKAPI_ATTR void VKAPI_CALL free_memory(VkDevice device, VkDeviceMemory memory,
                                                  const VkAllocationCallbacks* callbacks) {
        AllocationCount& self = *active();
        const auto it = self.sizes_.find(memory);
        if (it != self.sizes_.end()) {
            self.live_bytes -= it->second;
            self.sizes_.erase(it);
        }
        self.free_memory_(device, memory, callbacks);
    }

    vk::Context& context_;
    PFN_vkCreateBuffer create_buffer_;
    PFN_vkAllocateMemory allocate_memory_;
    PFN_vkFreeMemory free_memory_;
    std::map<VkDeviceMemory, uint64_t> sizes_;
};

// Watches the copies, barriers, acceleration-structure builds and dispatches that a context's
// command buffers receive, and tells whether every buffer copy was made visible to the builds
// and compute shaders that came after it. One log at a time; the context keeps forwarding
// hooks after the log is gone.
class CommandLog {
public:
    explicit CommandLog(vk::Context& c) {
        // A context hooked by an earlier log keeps its driver's functions in saved().
        if (c.fns.vkCmdCopyBuffer.get() != &copy_buffer) saved() = c.fns;
        active() = this;
        c.fns.vkCmdCopyBuffer = &copy_buffer;
        c.fns.vkCmdPipelineBarrier = &pipeline_barrier;
        c.fns.vkCmdBuildAccelerationStructuresKHR = &build;
        c.fns.vkCmdDispatch = &dispatch;
    }
    ~CommandLog() { active() = nullptr; }
    CommandLog(const CommandLog&) = delete;
    CommandLog& operator=(const CommandLog&) = delete;

    int builds = 0;
    int dispatches = 0;
    int unsynchronised = 0;  // builds and dispatches that came after a copy not yet made visible

private:
    static CommandLog*& active() {
        static CommandLog* log = nullptr;
        return log;
    }
    static vk::Functions& saved() {
        static vk::Functions functions;
        return functions;
    }
    static VKAPI_ATTR void VKAPI_CALL copy_buffer(VkCommandBuffer cmd, VkBuffer from, VkBuffer to, uint32_t n,
                                                  const VkBufferCopy* regions) {
        if (CommandLog* log = active()) log->copy_pending_for_build_ = log->copy_pending_for_shader_ = true;
        saved().vkCmdCopyBuffer(cmd, from, to, n, regions);
    }
    static VKAPI_ATTR void VKAPI_CALL pipeline_barrier(VkCommandBuffer cmd, VkPipelineStageFlags src,
                                                       VkPipelineStageFlags dst, VkDependencyFlags flags, uint32_t nm,
                                                       const VkMemoryBarrier* m, uint32_t nb,
                                                       const VkBufferMemoryBarrier* b, uint32_t ni,
                                                       const VkImageMemoryBarrier* i) {
        if (CommandLog* log = active())
            for (uint32_t k = 0; k < nm; ++k) {
                if (!(src & VK_PIPELINE_STAGE_TRANSFER_BIT) || !(m[k].srcAccessMask & VK_ACCESS_TRANSFER_WRITE_BIT) ||
                    !(m[k].dstAccessMask & VK_ACCESS_SHADER_READ_BIT))
                    continue;
                if (dst & VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR) log->copy_pending_for_build_ = false;
                if (dst & VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT) log->copy_pending_for_shader_ = false;
            }
        saved().vkCmdPipelineBarrier(cmd, src, dst, flags, nm, m, nb, b, ni, i);
    }
    static VKAPI_ATTR void VKAPI_CALL build(VkCommandBuffer cmd, uint32_t n,
                                            const VkAccelerationStructureBuildGeometryInfoKHR* infos,
                                            const VkAccelerationStructureBuildRangeInfoKHR* const* ranges) {
        if (CommandLog* log = active()) {
            ++log->builds;
            if (log->copy_pending_for_build_) ++log->unsynchronised;
        }
        saved().vkCmdBuildAccelerationStructuresKHR(cmd, n, infos, ranges);
    }
    static VKAPI_ATTR void VKAPI_CALL dispatch(VkCommandBuffer cmd, uint32_t x, uint32_t y, uint32_t z) {
        if (CommandLog* log = active()) {
            ++log->dispatches;
            if (log->copy_pending_for_shader_) ++log->unsynchronised;
        }
        saved().vkCmdDispatch(cmd, x, y, z);
    }

    bool copy_pending_for_build_ = false;
    bool copy_pending_for_shader_ = false;
};

}  // namespace kr::test
