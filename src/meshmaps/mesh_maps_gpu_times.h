#pragma once
// The GPU times and counts of one mesh-maps job: the job creates the record zeroed, hands its
// address to the GPU evaluators, which add to it, and writes it into its report.
#include <cstdint>

namespace kr {

struct MeshMapsGpuTimes {
    double seconds_upload = 0;
    uint64_t upload_bytes = 0;
    double seconds_busy = 0;
    double seconds_call = 0;
    double seconds_pipeline_setup = 0;
    uint64_t pipeline_builds = 0;
    uint64_t batches = 0;
    double seconds_prologue = 0;
    double seconds_result_alloc = 0;
    double seconds_pack = 0;
    double seconds_lock = 0;
    double seconds_record = 0;
    double seconds_submit = 0;
    double seconds_fence_wait = 0;
    double seconds_readback = 0;
    double seconds_decode = 0;
    uint64_t readback_bytes = 0;
    uint64_t ring_slots = 0;
    uint64_t reused_jobs = 0;
    uint64_t reused_job_bytes = 0;
    uint64_t plain_buffer_bytes = 0;
    uint64_t ring_buffer_bytes = 0;
    uint64_t resident_bands = 0;
    double seconds_resident_readback = 0;
    uint64_t resident_readback_bytes = 0;
    uint64_t resident_gpu_bytes = 0;
    uint64_t gpu_oom_events = 0;
    uint64_t gpu_shrink_retries = 0;
    uint64_t min_batch_reached = 0;
    uint64_t last_capacity = 0;
    double seconds_resident_cover_gpu = 0;
    double seconds_resident_main_gpu = 0;
    double seconds_resident_bent_gpu = 0;
    double seconds_resident_reduce_gpu = 0;
    uint64_t rays = 0;  // secondary rays the GPU traced (the bake counts them itself)
};

}  // namespace kr
