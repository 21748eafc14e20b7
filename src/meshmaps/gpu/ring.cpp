// The ring of a secondary-evaluator call: up to three batches in flight, each in its own slot
// (job and value buffers, pipeline, timer and lane), so that the host fills the next batch and
// reads back the previous one while the GPU traces. Batches are retired strictly in the order
// they were submitted. The ring keeps its batch size and leaves out-of-memory errors to the
// caller.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/error.h"
#include "meshmaps/gpu/secondary_call.h"

namespace kr::meshmaps_gpu {
namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Step 12R: every slot free, with a lane of the current device epoch, buffers of `batch`
// jobs, the module's pipeline and its descriptors.
void prepare_slots(Call& c, int slots, uint64_t batch, const InputBuffers& inputs) {
    MeshMapsGpuState& s = *c.state;
    for (int i = 0; i < slots; ++i) {
        RingSlot& slot = s.slots[static_cast<size_t>(i)];
        if (slot.state != kSlotFree) throw Error("meshmaps Vulkan: a ring slot is not free at the start of a call");
        if (slot.lane.context == nullptr || slot.lane.epoch != c.context.epoch) slot.lane = vk::Lane(c.context);
        if (!slot.timer_made) {
            slot.timer = c.context.query_pool(2);
            slot.timer_made = true;
        }
        if (slot.capacity < batch) {
            slot.jobs.reset();
            slot.values.reset();
            slot.capacity = 0;
            slot.jobs = make_job_buffer(c.context, batch);
            slot.values = make_value_buffer(c.context, batch);
            slot.capacity = batch;
        }
        vk::Pipeline& pipeline = module_pipeline(c.context, slot.pipelines, c.module, c.options, c.times);
        bind_job_buffers(c.context, pipeline, c.module, c.scene, slot.jobs, slot.values, inputs);
    }
}

// Waits for the r-th submitted batch and reads it back.
void retire(Call& c, int slots, uint64_t r) {
    MeshMapsGpuState& s = *c.state;
    RingSlot& slot = s.slots[static_cast<size_t>(r % static_cast<uint64_t>(slots))];
    if (slot.state != kSlotSubmitted) throw Error("meshmaps Vulkan: ring retired out of order");
    slot.state = kSlotWaited;
    double submit[4] = {0, 0, 0, 0};
    slot.lane.wait(submit);
    add_submit_times(c.times, submit);
    if (slot.generation != s.call_generation || slot.lane.epoch != c.context.epoch || c.context.lost.load())
        throw DeviceLost("meshmaps Vulkan: a ring slot outlived its generation; its values are not used");
    c.times.seconds_busy += slot.timer.elapsed_seconds(0);
    ++c.times.batches;
    slot.state = kSlotReading;
    read_back_results(c, slot.first, slot.count, slot.values.mapped);
    slot.state = kSlotFree;
}

void run_ring_batches(Call& c, int slots, uint64_t batch) {
    MeshMapsGpuState& s = *c.state;
    const uint64_t n = c.jobs.size();
    const uint32_t local = c.module == kBent || c.module == kBentGroups ? 64 : c.options.workgroup_size;
    uint64_t submitted = 0;
    uint64_t retired = 0;
    for (uint64_t done = 0; done < n; ++submitted) {
        RingSlot& slot = s.slots[static_cast<size_t>(submitted % static_cast<uint64_t>(slots))];
        throw_if_cancelled(c.options);
        if (slot.state != kSlotFree) retire(c, slots, retired++);
        throw_if_cancelled(c.options);
        const uint64_t count = std::min(batch, n - done);
        slot.state = kSlotFilling;
        const auto t0 = Clock::now();
        std::memcpy(slot.jobs.mapped, c.jobs.data() + done, count * sizeof(MeshMapsJob));
        const double pack = since(t0);
        c.times.seconds_pack += pack;
        c.times.seconds_upload += pack;
        c.times.upload_bytes += count * sizeof(MeshMapsJob);
        slot.first = done;
        slot.count = count;
        slot.generation = s.call_generation;
        Push push = c.push;
        push.count = static_cast<uint32_t>(count);
        vk::Pipeline& pipeline = slot.pipelines[static_cast<size_t>(c.module)];
        double times[4] = {0, 0, 0, 0};
        slot.lane.submit(batch_recording(c, pipeline, slot.timer, push, (count + local - 1) / local), times);
        add_submit_times(c.times, times);
        slot.state = kSlotSubmitted;
        done += count;
    }
    while (retired < submitted) retire(c, slots, retired++);
}

}  // namespace

void run_ring(Call& c) {
    MeshMapsGpuState& s = *c.state;
    const auto t0 = Clock::now();
    const InputBuffers inputs = prepare_inputs(c);
    s.jobs.reset();
    s.values.reset();
    s.capacity = 0;
    s.memo_key = 0;
    const int slots = std::min(c.options.ring_slots, 3);
    const int batches = c.options.ring_batches < 1 ? 2 * slots : c.options.ring_batches;
    const uint64_t n = c.jobs.size();
    const uint64_t per = static_cast<uint64_t>(std::max(slots, batches));
    const uint64_t batch = std::max<uint64_t>(1, std::min(c.capacity, (n + per - 1) / per));
    ++s.call_generation;
    c.times.ring_slots = std::max<uint64_t>(c.times.ring_slots, static_cast<uint64_t>(slots));
    try {
        prepare_slots(c, slots, batch, inputs);
        const double seconds = since(t0);
        c.times.seconds_upload += seconds;
        c.times.seconds_prologue += seconds;
        run_ring_batches(c, slots, batch);
    } catch (...) {
        // Nothing of this call may stay in flight: the next call must find every slot free.
        for (RingSlot& slot : s.slots) {
            slot.lane.wait_quietly();
            slot.state = kSlotFree;
        }
        throw;
    }
}

}  // namespace kr::meshmaps_gpu
