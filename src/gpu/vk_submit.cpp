/*
 * Records command buffers, submits them to the queue and waits for their results under a time
 * limit. Context::submit_and_wait chains these steps under the queue mutex, while record and
 * queue_submit can also be called on their own. Both waits poll so they can compare elapsed time
 * with wait_limit_ms, and running out of time marks the context lost before throwing. Cancellation
 * is looked at only after the work has finished.
 */
#include "gpu/vk_submit.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "core/error.h"

namespace kr::vk {
namespace {

// Waits are cut into slices so that the wait limit needs no timer thread of its own.
constexpr uint64_t kFenceSliceNs = 100000000;

// Fractions are dropped: 0.0159 s counts as 15 ms.
uint64_t whole_ms_since(double start) { return static_cast<uint64_t>((steady_seconds() - start) * 1000.0); }

}  // namespace

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void record(const Functions& fns, VkCommandBuffer command_buffer, const Recording& callback) {
    // Resetting a single buffer requires a command pool created to allow it.
    check(fns.vkResetCommandBuffer(command_buffer, 0), "vkResetCommandBuffer");
    auto bi = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    check(fns.vkBeginCommandBuffer(command_buffer, &bi), "vkBeginCommandBuffer");
    callback(command_buffer);
    check(fns.vkEndCommandBuffer(command_buffer), "vkEndCommandBuffer");
}

void queue_submit(Context& c, VkCommandBuffer command_buffer, VkFence fence) {
    auto si = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    si.commandBufferCount = 1;
    si.pCommandBuffers = &command_buffer;
    const VkResult r = c.fns.vkQueueSubmit(c.queue, 1, &si, fence);
    if (r == VK_ERROR_DEVICE_LOST) c.mark_lost();
    check(r, "vkQueueSubmit");
}

void throw_if_cancelled(const Context& context) {
    // The pointer is loaded once, so the one tested is the one read.
    const std::atomic<bool>* flag = context.cancel_flag.load();
    if (flag && flag->load()) throw Cancelled();
}

void record_timed_dispatch(const Functions& f, VkCommandBuffer cmd, const Pipeline& pipeline, const void* push,
                           uint32_t push_bytes, uint32_t groups_x, uint32_t groups_y, VkQueryPool timestamps) {
    if (timestamps) {
        // Queries must be reset before they are written; 0 takes the start and 1 the end, the pair
        // elapsed_seconds(0) reads.
        f.vkCmdResetQueryPool(cmd, timestamps, 0, 2);
        f.vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, timestamps, 0);
    }
    bind_compute_pipeline(cmd, pipeline);
    f.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout, 0, 1, &pipeline.set, 0, nullptr);
    f.vkCmdPushConstants(cmd, pipeline.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes, push);
    f.vkCmdDispatch(cmd, groups_x, groups_y, 1);
    if (timestamps) f.vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, timestamps, 1);
    auto barrier = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    f.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                           nullptr, 0, nullptr);
}

void Context::submit_and_wait(const Recording& callback, double* times) {
    double t = steady_seconds();
    // Held until the fence has been waited for, since the command buffer and fence are shared by
    // successive calls. Time slots: 0 waiting for this lock, 1 recording, 2 submitting, 3 waiting
    // for the device.
    std::lock_guard<std::mutex> lock(queue_mutex);
    double now = steady_seconds();
    add_time(times, 0, now - t);
    t = now;
    // Checked under the lock, because an earlier holder may have lost the device while this call
    // waited.
    ensure_alive();
    record(fns, command_buffer, callback);
    now = steady_seconds();
    add_time(times, 1, now - t);
    t = now;
    queue_submit(*this, command_buffer, fence);
    now = steady_seconds();
    add_time(times, 2, now - t);
    t = now;
    wait_fence(fence);
    // The next submission needs the fence unsignalled. Resetting it before the cancel check leaves
    // it ready even when Cancelled is thrown.
    check(fns.vkResetFences(device, 1, &fence), "vkResetFences");
    add_time(times, 3, steady_seconds() - t);
    throw_if_cancelled(*this);
}

void Context::wait_fence(VkFence wait_for) {
    const double start = steady_seconds();
    const uint64_t limit = wait_limit_ms.load();
    for (;;) {
        const VkResult r = fns.vkWaitForFences(device, 1, &wait_for, VK_TRUE, kFenceSliceNs);
        if (r == VK_SUCCESS) return;
        if (r == VK_TIMEOUT) {
            // A limit of 0 waits without end. The limit is tested only between slices, so 250 ms
            // expires at about 300 ms, after the third slice.
            if (limit == 0 || whole_ms_since(start) < limit) continue;
            mark_lost();
            abandon_work(wait_for);
            throw GpuTimeout(gpu_timeout_message(limit));
        }
        mark_lost();
        abandon_work(wait_for);
        // Negative results are Vulkan errors and go through check; an unexpected non-negative code
        // is reported as a lost device below.
        if (r < 0) check(r, "vkWaitForFences");
        throw DeviceLost("Vulkan: vkWaitForFences failed (VkResult " + std::to_string(static_cast<int32_t>(r)) + ")");
    }
}

void Context::wait_query_results(VkQueryPool pool, uint32_t first, uint32_t count, uint64_t data_size, void* data,
                                 uint64_t stride, VkQueryResultFlags flags, const char* what) {
    ensure_alive();
    // With the wait flag the driver itself would block, and the limit below could not be applied.
    flags &= ~static_cast<VkQueryResultFlags>(VK_QUERY_RESULT_WAIT_BIT);
    const double start = steady_seconds();
    const uint64_t limit = wait_limit_ms.load();
    for (;;) {
        const VkResult r = fns.vkGetQueryPoolResults(device, pool, first, count, data_size, data, stride, flags);
        if (r == VK_SUCCESS) return;
        if (r != VK_NOT_READY) {
            if (r == VK_ERROR_DEVICE_LOST) mark_lost();
            check(r, what);
        }
        if (limit != 0 && whole_ms_since(start) >= limit) {
            mark_lost();
            throw GpuTimeout(gpu_timeout_message(limit));
        }
        // Pauses between polls so that the wait does not keep a processor core busy.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace kr::vk
