// The secondary hook of the mesh-maps bake on a Vulkan context and scene: each call runs
// trace_mesh_maps_vulkan, adds its figures to the job's totals (also when it throws) and
// remembers the batch capacity an out-of-memory shrink arrived at for the later calls.
#include <algorithm>
#include <iostream>
#include <memory>

#include "meshmaps/gpu/diagnostics.h"
#include "meshmaps/gpu/mesh_maps_vulkan.h"

namespace kr {
namespace {

struct Learned {
    uint64_t capacity = 0;
    bool debug_warned = false;
};

// A probe word turns the map values into job data while the job still succeeds: say so.
void warn_debug_job(Learned& learned) {
    const uint32_t word = mesh_maps_debug_job();
    if (word == 0 || learned.debug_warned) return;
    learned.debug_warned = true;
    std::cerr << "korrin meshmaps: KR_MESHMAPS_DEBUG_JOB=" << word
              << " is set: the GPU writes probe data instead of map values\n";
    std::cerr.flush();
}

}  // namespace

void add_gpu_times(MeshMapsGpuTimes& a, const MeshMapsGpuTimes& b) {
    a.seconds_upload += b.seconds_upload;
    a.upload_bytes += b.upload_bytes;
    a.seconds_busy += b.seconds_busy;
    a.seconds_call += b.seconds_call;
    a.seconds_pipeline_setup += b.seconds_pipeline_setup;
    a.pipeline_builds += b.pipeline_builds;
    a.batches += b.batches;
    a.seconds_prologue += b.seconds_prologue;
    a.seconds_result_alloc += b.seconds_result_alloc;
    a.seconds_pack += b.seconds_pack;
    a.seconds_lock += b.seconds_lock;
    a.seconds_record += b.seconds_record;
    a.seconds_submit += b.seconds_submit;
    a.seconds_fence_wait += b.seconds_fence_wait;
    a.seconds_readback += b.seconds_readback;
    a.seconds_decode += b.seconds_decode;
    a.readback_bytes += b.readback_bytes;
    a.ring_slots = std::max(a.ring_slots, b.ring_slots);
    a.reused_jobs += b.reused_jobs;
    a.reused_job_bytes += b.reused_job_bytes;
    a.plain_buffer_bytes = std::max(a.plain_buffer_bytes, b.plain_buffer_bytes);
    a.ring_buffer_bytes = std::max(a.ring_buffer_bytes, b.ring_buffer_bytes);
    a.gpu_oom_events += b.gpu_oom_events;
    a.gpu_shrink_retries += b.gpu_shrink_retries;
    a.min_batch_reached += b.min_batch_reached;
    if (b.last_capacity != 0) a.last_capacity = b.last_capacity;
    a.rays += b.rays;
}

MeshMapsSecondaryEvaluator make_mesh_maps_vulkan_evaluator(vk::Context& context, const VulkanScene& scene,
                                                           MeshMapsGpuOptions options, MeshMapsGpuTimes* totals) {
    auto learned = std::make_shared<Learned>();
    learned->capacity = options.start_batch_jobs;
    return [&context, &scene, options = std::move(options), totals, learned](
               const std::vector<MeshMapsJob>& jobs, const MeshMapsSecondaryInputs& inputs) {
        warn_debug_job(*learned);
        MeshMapsGpuOptions call_options = options;
        if (!(options.min_batch_jobs == 0 && learned->capacity == 0)) call_options.start_batch_jobs = learned->capacity;
        MeshMapsGpuTimes call;
        const auto settle = [&] {
            if (call.last_capacity != 0) learned->capacity = call.last_capacity;
            if (totals != nullptr) add_gpu_times(*totals, call);
        };
        try {
            MeshMapsSecondaryOutput out = trace_mesh_maps_vulkan(context, scene, jobs, inputs, call_options, &call);
            settle();
            return out;
        } catch (...) {
            settle();
            throw;
        }
    };
}

}  // namespace kr
