// One call of the GPU secondary evaluator: checks, the kernel and its limits, then the batches
// one submission at a time (this file) or through the ring (ring.cpp). Single batches aim at
// the options' GPU time per batch from the measured time of the last one, and a GPU
// out-of-memory error halves the batch down to the options' floor.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "core/error.h"
#include "meshmaps/gpu/secondary_call.h"

namespace kr::meshmaps_gpu {
namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

uint32_t local_size(const Call& c) { return c.module == kBent || c.module == kBentGroups ? 64 : c.options.workgroup_size; }

// Step 11: the uploads, the single-batch buffers at the call's capacity and the descriptors.
vk::Pipeline& prepare_batch(Call& c) {
    const auto t0 = Clock::now();
    MeshMapsGpuState& s = *c.state;
    const InputBuffers inputs = prepare_inputs(c);
    if (s.capacity < c.capacity || s.jobs.buffer == VK_NULL_HANDLE) {
        s.jobs.reset();
        s.values.reset();
        s.low.reset();
        s.capacity = 0;
        s.memo_key = 0;
        s.jobs = make_job_buffer(c.context, c.capacity);
        s.values = make_value_buffer(c.context, c.capacity);
        s.capacity = c.capacity;
    }
    if (!c.in.low_surfaces.empty() && s.low.size < s.capacity * sizeof(LowSurface)) {
        s.low.reset();
        s.low = make_low_buffer(c.context, s.capacity);
    }
    vk::Pipeline& pipeline = module_pipeline(c.context, s.pipelines, c.module, c.options, c.times);
    bind_job_buffers(c.context, pipeline, c.module, c.scene, s.jobs, s.values, inputs);
    const double seconds = since(t0);
    c.times.seconds_upload += seconds;
    c.times.seconds_prologue += seconds;
    return pipeline;
}

// Step 13 from job `done` on; `done` follows the finished jobs, so that a retry after an
// out-of-memory error starts with the batch that failed.
void run_batches(Call& c, vk::Pipeline& pipeline, uint64_t& done, bool reuse) {
    MeshMapsGpuState& s = *c.state;
    const uint64_t n = c.jobs.size();
    const uint32_t local = local_size(c);
    while (done < n) {
        throw_if_cancelled(c.options);
        const uint64_t count = std::min(c.batch, n - done);
        Push push = c.push;
        push.count = static_cast<uint32_t>(count);
        const auto t0 = Clock::now();
        if (!reuse) {
            s.memo_key = 0;
            if (c.in.compact) {
                pack_compact_jobs(c.jobs.data() + done, count, static_cast<std::byte*>(s.jobs.mapped));
            } else {
                std::memcpy(s.jobs.mapped, c.jobs.data() + done, count * sizeof(MeshMapsJob));
            }
            if (!c.in.low_surfaces.empty()) {
                // The normal-field kernels turn their curvature frames by the record's words 3
                // and 8, where the texel's noise turn is written.
                pack_low_surfaces(c.in.low_surfaces.data() + done, c.jobs.data() + done, count, c.in.noise,
                                  module_field(c.module), static_cast<std::byte*>(s.low.mapped));
                c.times.upload_bytes += count * sizeof(LowSurface);
            }
        } else {
            c.times.reused_jobs += count;
            c.times.reused_job_bytes += count * sizeof(MeshMapsJob);
        }
        const double pack = since(t0);
        c.times.seconds_pack += pack;
        c.times.seconds_upload += pack;
        throw_if_cancelled(c.options);
        if (!reuse) c.times.upload_bytes += count * (c.in.compact ? kCompactRecordBytes : sizeof(MeshMapsJob));
        double submit[4] = {0, 0, 0, 0};
        // Parallel samples: one workgroup per job, as many rows of them as the x limit asks.
        uint64_t groups_x = (count + local - 1) / local, groups_y = 1;
        if (c.options.parallel_samples) {
            groups_x = std::min<uint64_t>(count, c.context.properties.limits.maxComputeWorkGroupCount[0]);
            groups_y = (count + groups_x - 1) / groups_x;
        }
        c.context.submit_and_wait(batch_recording(c, pipeline, s.timer, push, groups_x, groups_y), submit);
        add_submit_times(c.times, submit);
        const double gpu_s = s.timer.elapsed_seconds(0);
        c.times.seconds_busy += gpu_s;
        ++c.times.batches;
        throw_if_cancelled(c.options);
        read_back_results(c, done, count, s.values.mapped);
        if (c.in.jobs_key != 0 && done == 0 && count == n && !c.in.compact && c.in.low_surfaces.empty()) {
            s.memo_key = c.in.jobs_key;
            s.memo_count = count;
            s.memo_epoch = c.context.epoch;
        }
        done += count;
        reuse = false;
        if (gpu_s > 0.0) {
            const double want = std::round(static_cast<double>(count) * c.options.batch_target_ms / (gpu_s * 1000.0));
            uint64_t next = want < 1.0 ? 1 : want > 1e18 ? UINT64_MAX : static_cast<uint64_t>(want);
            next = std::min(next, std::min(2 * count, c.capacity));
            c.batch = next;
        }
        if (c.options.batch_pause_ms > 0.0 && done < n) pause_ms(c.options.batch_pause_ms);
    }
}

// Frees what a batch at the old capacity held, so that the smaller retry can allocate.
void free_single_batch(MeshMapsGpuState& s) {
    s.jobs.reset();
    s.values.reset();
    s.low.reset();
    s.capacity = 0;
    s.memo_key = 0;
}

}  // namespace

void run_single_batches(Call& c) {
    MeshMapsGpuState& s = *c.state;
    uint64_t done = 0;
    bool shrunk = false;
    for (;;) {
        try {
            vk::Pipeline& pipeline = prepare_batch(c);
            // The job buffer still holds this very job list (the band's bent call after its
            // main call): it is not copied again.
            const bool reuse = !shrunk && done == 0 && c.in.low_surfaces.empty() && !c.in.compact && c.in.jobs_key != 0 &&
                               c.in.jobs_key == s.memo_key && s.memo_count == c.jobs.size() && c.jobs.size() <= c.batch &&
                               s.memo_epoch == c.context.epoch && !c.context.lost.load();
            run_batches(c, pipeline, done, reuse);
            return;
        } catch (const OutOfMemory& e) {
            if (e.where != 1 || c.options.min_batch_jobs == 0) throw;
            ++c.times.gpu_oom_events;
            free_single_batch(s);
            // A capacity that already started below the floor must not grow on the retry.
            c.floor = std::min(c.floor, c.capacity);
            if (c.capacity <= c.floor && shrunk) {
                ++c.times.min_batch_reached;
                throw;
            }
            const uint64_t old = c.capacity;
            c.capacity = std::max(c.floor, c.capacity / 2);
            c.batch = std::min(c.batch, c.capacity);
            ++c.times.gpu_shrink_retries;
            c.times.last_capacity = c.capacity;
            if (c.options.on_out_of_memory) c.options.on_out_of_memory(old, c.capacity);
            throw_if_cancelled(c.options);
            shrunk = true;
        }
    }
}

}  // namespace kr::meshmaps_gpu

namespace kr {

MeshMapsSecondaryOutput trace_mesh_maps_vulkan(vk::Context& context, const VulkanScene& scene,
                                               const std::vector<MeshMapsJob>& jobs,
                                               const MeshMapsSecondaryInputs& inputs, const MeshMapsGpuOptions& options,
                                               MeshMapsGpuTimes* times) {
    using namespace meshmaps_gpu;
    const auto start = Clock::now();
    MeshMapsGpuTimes local;
    MeshMapsGpuTimes& t = times != nullptr ? *times : local;
    t = MeshMapsGpuTimes{};
    MeshMapsSecondaryOutput out;
    // The call's figures stand also when it throws.
    struct CallSeconds {
        MeshMapsGpuTimes& t;
        Clock::time_point start;
        ~CallSeconds() { t.seconds_call = since(start); }
    } call_seconds{t, start};

    throw_if_cancelled(options);
    check_mesh_maps_vulkan_settings(inputs, options);
    const auto alloc = Clock::now();
    out.values.assign(jobs.size() * 4, 0.0f);
    t.seconds_result_alloc += since(alloc);
    const bool any = inputs.ao || inputs.thickness || inputs.curvature || inputs.bent;
    if (jobs.empty() || !any) {
        throw_if_cancelled(options);
        return out;
    }

    Call c{context, scene, jobs, inputs, options, t, out, nullptr, kPlain32, false, Push{}, 0, 1, 0};
    check_call_inputs(c);
    const auto setup = Clock::now();
    c.state = &gpu_state(context, scene);
    module_pipeline(context, c.state->pipelines, c.module, options, t);
    t.seconds_pipeline_setup += since(setup);

    const auto& limits = context.properties.limits;
    const uint64_t per_job = inputs.low_surfaces.empty() ? 32 : 48;
    const uint64_t limit = std::min({static_cast<uint64_t>(jobs.size()), limits.maxStorageBufferRange / per_job,
                                     uint64_t{limits.maxComputeWorkGroupCount[0]} * local_size(c)});
    if (limit == 0) throw Error("meshmaps Vulkan: insufficient storage buffer range");
    c.capacity = options.start_batch_jobs != 0 ? std::min(limit, options.start_batch_jobs) : limit;
    c.floor = std::min(limit, options.min_batch_jobs != 0 ? options.min_batch_jobs : 1);
    c.batch = options.batch_target_ms >= 50.0 ? c.capacity : std::min<uint64_t>(c.capacity, 4096);
    c.push = make_push(inputs, options, c.name_groups);

    const bool ring = options.ring_slots >= 2 && inputs.low_surfaces.empty() && !inputs.compact &&
                      !options.parallel_samples && !(options.batch_pause_ms > 0.0);
    if (ring) run_ring(c);
    else run_single_batches(c);

    MeshMapsGpuState& s = *c.state;
    t.plain_buffer_bytes = std::max(t.plain_buffer_bytes, s.jobs.size + s.values.size);
    uint64_t ring_bytes = 0;
    for (const RingSlot& slot : s.slots) ring_bytes += slot.jobs.size + slot.values.size;
    t.ring_buffer_bytes = std::max(t.ring_buffer_bytes, ring_bytes);
    throw_if_cancelled(options);
    out.rays = t.rays;
    return out;
}

}  // namespace kr
