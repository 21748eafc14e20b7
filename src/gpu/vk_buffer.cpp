#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/error.h"
#include "core/memory_budget.h"
#include "gpu/vk_context.h"
#include "gpu/vk_device.h"
#include "gpu/vk_memory_type.h"
#include "gpu/vk_vram_ledger.h"
#include "platform/allocation_guard.h"

namespace kr::vk {
namespace {

// Waiting for the copy's fence orders it before later work, but does not make its writes
// visible to that work: the barrier after it does, for the shaders, acceleration-structure
// builds (on a ray-query context) and copies of every later submission.
void copy_buffer(Context& c, VkBuffer from, VkBuffer to, uint64_t to_offset, uint64_t bytes) {
    c.submit([&](VkCommandBuffer cmd) {
        const VkBufferCopy region{0, to_offset, bytes};
        c.fns.vkCmdCopyBuffer(cmd, from, to, 1, &region);
        auto barrier = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT;
        VkPipelineStageFlags stages = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
        if (c.fns.vkCmdBuildAccelerationStructuresKHR) stages |= VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR;
        c.fns.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, stages, 0, 1, &barrier, 0, nullptr, 0,
                                   nullptr);
    });
}

// The answer to a failed allocation; kr::vk::check's, unless the host itself is short.
// `guard_room`: the room the allocation guard found where it refused the block (0: it did not).
[[noreturn]] void throw_allocation_failure(Context& c, VkResult result, uint64_t request, uint64_t guard_room) {
    if (result == VK_ERROR_DEVICE_LOST) c.mark_lost();
    if (result == VK_ERROR_OUT_OF_DEVICE_MEMORY) {
        const uint64_t available = guard_room != 0 ? guard_room : available_commit_bytes();
        const std::string message = host_short_message(request, available, query_job_limits());
        if (!message.empty()) throw OutOfMemory(1, message, 0, 0);
    }
    check(result, "vkAllocateMemory");
    throw Error("Vulkan: vkAllocateMemory failed");  // not reached: check throws for every failure
}

}  // namespace

Buffer::Buffer(Buffer&& o) noexcept
    : context(std::exchange(o.context, nullptr)), buffer(std::exchange(o.buffer, VK_NULL_HANDLE)),
      memory(std::exchange(o.memory, VK_NULL_HANDLE)), size(std::exchange(o.size, 0)),
      allocated(std::exchange(o.allocated, 0)), mapped(std::exchange(o.mapped, nullptr)),
      address(std::exchange(o.address, 0)), host_pages(std::exchange(o.host_pages, nullptr)) {}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
    if (this != &o) {
        reset();
        context = std::exchange(o.context, nullptr);
        buffer = std::exchange(o.buffer, VK_NULL_HANDLE);
        memory = std::exchange(o.memory, VK_NULL_HANDLE);
        size = std::exchange(o.size, 0);
        allocated = std::exchange(o.allocated, 0);
        mapped = std::exchange(o.mapped, nullptr);
        address = std::exchange(o.address, 0);
        host_pages = std::exchange(o.host_pages, nullptr);
    }
    return *this;
}

void Buffer::reset() {
    if (context && (buffer || memory) && context->pending_work_finished()) {
        const Functions& f = context->fns;
        if (mapped) f.vkUnmapMemory(context->device, memory);
        if (buffer) f.vkDestroyBuffer(context->device, buffer, nullptr);
        VramLedger::process().release(memory);
        if (memory) {
            f.vkFreeMemory(context->device, memory, nullptr);
            context->note_buffer_bytes(-static_cast<int64_t>(allocated));
            if (context->host_memory != 0) {
                platform::guard_forget_mapping(host_pages);
                platform::guard_give_back_outside(allocated);
            }
        }
    }
    // Otherwise abandoned work may still use the buffer: its memory stays with the device.
    context = nullptr;
    buffer = VK_NULL_HANDLE;
    memory = VK_NULL_HANDLE;
    size = 0;
    allocated = 0;
    mapped = nullptr;
    address = 0;
    host_pages = nullptr;
}

Buffer Context::create_buffer(uint64_t size, uint32_t usage, MemoryKind kind) {
    ensure_alive();
    Buffer b;
    b.context = this;
    b.size = std::max<uint64_t>(size, 16);
    auto ci = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    ci.size = b.size;
    ci.usage = usage;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    check(fns.vkCreateBuffer(device, &ci, nullptr, &b.buffer), "vkCreateBuffer");
    VkMemoryRequirements req{};
    fns.vkGetBufferMemoryRequirements(device, b.buffer, &req);

    const int32_t type = choose_memory_type(memory_properties, req.memoryTypeBits, memory_kind_flags(kind));
    if (type < 0) throw Error("Vulkan: no suitable memory type");
    VramLedger& ledger = VramLedger::process();
    const bool counted =
        ledger.counts((memory_properties.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) != 0);

    VkResult result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    std::string refusal;
    uint64_t refused_room = 0;
    if (!counted || ledger.admit(req.size, refusal)) {
        auto flags = vk_struct<VkMemoryAllocateFlagsInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO);
        flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
        auto ai = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
        ai.pNext = (usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT) ? &flags : nullptr;
        ai.allocationSize = req.size;
        ai.memoryTypeIndex = static_cast<uint32_t>(type);
        // On a device whose memory is the host's, the driver maps the block from a memory file of
        // its own, outside the heap, inside a call the guard must not fail: the block is weighed
        // against the room first and held as taken outside the heap while it lives, and one that
        // does not fit is the device's memory running out, which the bakes recover from.
        const bool weighed = host_memory == 0 || platform::guard_take_outside(req.size);
        if (!weighed) refused_room = std::max<uint64_t>(platform::last_guard_refusal().room, 1);
        if (weighed) result = fns.vkAllocateMemory(device, &ai, nullptr, &b.memory);
        if (weighed && host_memory != 0 && result != VK_SUCCESS) platform::guard_give_back_outside(req.size);
        if (result == VK_SUCCESS && counted) ledger.add(b.memory, req.size);
    } else if (!refusal.empty()) {
        std::fputs(refusal.c_str(), stderr);
    }
    if (result != VK_SUCCESS) throw_allocation_failure(*this, result, req.size, refused_room);
    // The block the driver allocated, which its alignment may make larger than the size asked:
    // on a device whose memory is the host's that is what the process holds.
    b.allocated = req.size;
    note_buffer_bytes(static_cast<int64_t>(b.allocated));

    check(fns.vkBindBufferMemory(device, b.buffer, b.memory, 0), "vkBindBufferMemory");
    if (memory_kind_flags(kind).required & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)
        check(fns.vkMapMemory(device, b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped), "vkMapMemory");
    if (host_memory != 0) {
        // Its pages come as the device first writes them: the guard follows them through the
        // driver's own mapping, which a block of a host-visible type shows (freeing the memory
        // unmaps it).
        void* pages = b.mapped;
        if (pages == nullptr &&
            (memory_properties.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0 &&
            fns.vkMapMemory(device, b.memory, 0, VK_WHOLE_SIZE, 0, &pages) != VK_SUCCESS)
            pages = nullptr;
        b.host_pages = pages;
        platform::guard_track_mapping(pages, req.size);
    }
    if (usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT) {
        auto ai = vk_struct<VkBufferDeviceAddressInfo>(VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO);
        ai.buffer = b.buffer;
        b.address = fns.vkGetBufferDeviceAddress(device, &ai);
    }
    return b;
}

void Context::upload(Buffer& destination, std::span<const std::byte> bytes) {
    if (bytes.empty()) return;
    if (bytes.size() > destination.size) throw Error("Vulkan: upload larger than its buffer");
    Buffer staging = create_buffer(bytes.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, MemoryKind::host);
    std::memcpy(staging.mapped, bytes.data(), bytes.size());
    copy_buffer(*this, staging.buffer, destination.buffer, 0, bytes.size());
}

Buffer Context::device_buffer(std::span<const std::byte> bytes, uint32_t usage) {
    ensure_alive();
    Buffer b = create_buffer(bytes.size(), usage | VK_BUFFER_USAGE_TRANSFER_DST_BIT, MemoryKind::device_local);
    upload(b, bytes);
    return b;
}

Buffer Context::device_buffer(uint64_t count, uint64_t stride, uint32_t usage, const Fill& fill) {
    // A wrapped product would make a small buffer that the chunks then overrun.
    if (stride != 0 && count > ~uint64_t(0) / stride) throw Error("Vulkan: buffer size overflows");
    const uint64_t total = count * stride;
    Buffer destination = create_buffer(total, usage | VK_BUFFER_USAGE_TRANSFER_DST_BIT, MemoryKind::device_local);
    if (total == 0) return destination;
    const uint64_t chunk = upload_chunk_elements(stride);
    Buffer staging = create_buffer(std::min(chunk, count) * stride, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, MemoryKind::host);
    for (uint64_t first = 0; first < count; first += chunk) {
        const uint64_t n = std::min(count - first, chunk);
        fill(first, n, static_cast<std::byte*>(staging.mapped));
        copy_buffer(*this, staging.buffer, destination.buffer, first * stride, n * stride);
    }
    return destination;
}

uint64_t Context::vram_budget() const {
    return memory_budget_enabled ? device_local_memory(fns, physical_device).budget : 0;
}

uint64_t Context::vram_usage() const {
    return memory_budget_enabled ? device_local_memory(fns, physical_device).usage : 0;
}

}  // namespace kr::vk
