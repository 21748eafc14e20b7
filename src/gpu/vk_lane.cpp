/*
 * Runs one batch of GPU work at a time on its own command pool, command buffer and fence. submit
 * records and queues under the context's queue mutex and sets submitted; wait blocks on the fence,
 * resets it and clears the flag, after which the lane can be submitted again. The epoch taken at
 * construction ties the lane to one opening of the device. Destruction and move assignment first
 * wait for work still in flight.
 */
#include <mutex>
#include <utility>

#include "core/error.h"
#include "gpu/vk_submit.h"

namespace kr::vk {

Lane::Lane(Context& c) : context(&c) {
    c.ensure_alive();
    epoch = c.epoch;
    try {
        auto pool = vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
        pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pool.queueFamilyIndex = c.queue_family;
        check(c.fns.vkCreateCommandPool(c.device, &pool, nullptr, &command_pool), "vkCreateCommandPool");
        auto alloc = vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
        alloc.commandPool = command_pool;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 1;
        check(c.fns.vkAllocateCommandBuffers(c.device, &alloc, &command_buffer), "vkAllocateCommandBuffers");
        auto fi = vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
        check(c.fns.vkCreateFence(c.device, &fi, nullptr, &fence), "vkCreateFence");
    } catch (...) {
        // A constructor that throws gets no destructor call, so the pool and fence made so far are
        // released here.
        destroy();
        throw;
    }
}

Lane::~Lane() { destroy(); }

Lane::Lane(Lane&& o) noexcept
    : context(std::exchange(o.context, nullptr)), command_pool(std::exchange(o.command_pool, VK_NULL_HANDLE)),
      command_buffer(std::exchange(o.command_buffer, VK_NULL_HANDLE)), fence(std::exchange(o.fence, VK_NULL_HANDLE)),
      submitted(std::exchange(o.submitted, 0)), epoch(std::exchange(o.epoch, 0)) {}

Lane& Lane::operator=(Lane&& o) noexcept {
    if (this != &o) {
        destroy();
        context = std::exchange(o.context, nullptr);
        command_pool = std::exchange(o.command_pool, VK_NULL_HANDLE);
        command_buffer = std::exchange(o.command_buffer, VK_NULL_HANDLE);
        fence = std::exchange(o.fence, VK_NULL_HANDLE);
        submitted = std::exchange(o.submitted, 0);
        epoch = std::exchange(o.epoch, 0);
    }
    return *this;
}

void Lane::destroy() noexcept {
    wait_quietly();
    // The command buffer goes with its pool. While pending_work_finished() is false the handles
    // are dropped without being destroyed, since Vulkan forbids destroying a fence or pool still
    // in use.
    if (context && context->pending_work_finished()) {
        if (fence) context->fns.vkDestroyFence(context->device, fence, nullptr);
        if (command_pool) context->fns.vkDestroyCommandPool(context->device, command_pool, nullptr);
    }
    context = nullptr;
    command_pool = VK_NULL_HANDLE;
    command_buffer = VK_NULL_HANDLE;
    fence = VK_NULL_HANDLE;
    submitted = 0;
    epoch = 0;
}

void Lane::submit(const Recording& callback, double* times) {
    if (!context || !fence) throw Error("Vulkan: submit on an empty lane");
    if (submitted) throw Error("Vulkan: lane submitted twice without a wait");
    Context& c = *context;
    double t = steady_seconds();
    std::lock_guard<std::mutex> lock(c.queue_mutex);
    double now = steady_seconds();
    add_time(times, 0, now - t);
    t = now;
    c.ensure_alive();
    if (epoch != c.epoch) throw DeviceLost("Vulkan: a lane of an earlier device epoch is not used again");
    record(c.fns, command_buffer, callback);
    now = steady_seconds();
    add_time(times, 1, now - t);
    t = now;
    queue_submit(c, command_buffer, fence);
    // Set only once the queue took the work: if recording or submission throws, destroy does not
    // wait for a fence that nothing will signal.
    submitted = 1;
    add_time(times, 2, steady_seconds() - t);
}

void Lane::wait(double* times) {
    if (!submitted) return;
    const double t = steady_seconds();
    try {
        context->wait_fence(fence);
    } catch (...) {
        // Cleared on failure too, so the destructor does not wait on the same fence a second time.
        submitted = 0;
        throw;
    }
    submitted = 0;
    check(context->fns.vkResetFences(context->device, 1, &fence), "vkResetFences");
    add_time(times, 3, steady_seconds() - t);
    // Comes last, so that a cancelled run leaves the fence reset and the lane ready for another
    // submit.
    throw_if_cancelled(*context);
}

void Lane::wait_quietly() noexcept {
    if (!context || !submitted) return;
    submitted = 0;
    Context& c = *context;
    if (c.lost.load()) {
        // Another wait gave up on this device; the lane's work may still run.
        c.abandon_work(fence);
        return;
    }
    const uint64_t limit = c.wait_limit_ms.load();
    // Vulkan counts nanoseconds: a limit of 2000 ms becomes 2000000000, and 0 waits without limit.
    const uint64_t timeout = limit == 0 ? UINT64_MAX : limit * 1000000;
    if (c.fns.vkWaitForFences(c.device, 1, &fence, VK_TRUE, timeout) == VK_SUCCESS) {
        c.fns.vkResetFences(c.device, 1, &fence);
        return;
    }
    c.mark_lost();
    c.abandon_work(fence);
}

}  // namespace kr::vk
