#pragma once
// What the context's own submissions and the lanes share. Internal to the GPU layer.
#include "gpu/vk_context.h"

namespace kr::vk {

// Resets the command buffer, begins it for one submission, lets the callback record, ends it.
void record(const Functions& fns, VkCommandBuffer command_buffer, const Recording& callback);

// Seconds on the steady clock, for the submission times.
double steady_seconds();

// Adds `seconds` to times[slot] when times are asked for.
inline void add_time(double* times, int slot, double seconds) {
    if (times) times[slot] += seconds;
}

// Throws kr::Cancelled when the context's watched cancel flag is set.
void throw_if_cancelled(const Context& context);

}  // namespace kr::vk
