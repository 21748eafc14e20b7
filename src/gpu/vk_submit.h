#pragma once
// What the context's own submissions and the lanes share, and the recording of the timed
// dispatches the GPU paths read back. Internal to the GPU layer.
#include "gpu/vk_context.h"

namespace kr::vk {

// Resets the command buffer, begins it for one submission, lets the callback record, ends it.
void record(const Functions& fns, VkCommandBuffer command_buffer, const Recording& callback);

// Submits the recorded command buffer to the context's queue, to signal `fence`; a lost device
// marks the context lost before the error is thrown. The caller holds the queue mutex.
void queue_submit(Context& context, VkCommandBuffer command_buffer, VkFence fence);

// Seconds on the steady clock, for the submission times.
double steady_seconds();

// Adds `seconds` to times[slot] when times are asked for.
inline void add_time(double* times, int slot, double seconds) {
    if (times) times[slot] += seconds;
}

// Throws kr::Cancelled when the context's watched cancel flag is set.
void throw_if_cancelled(const Context& context);

// Records one dispatch of `pipeline` (its set 0 and push block) over groups_x x groups_y
// workgroups, between the two timestamps of `timestamps` (when it is not null), followed by a
// barrier that lets the host read the shader's writes once the submission has been waited for.
void record_timed_dispatch(const Functions& fns, VkCommandBuffer cmd, const Pipeline& pipeline, const void* push,
                           uint32_t push_bytes, uint32_t groups_x, uint32_t groups_y, VkQueryPool timestamps);

}  // namespace kr::vk
