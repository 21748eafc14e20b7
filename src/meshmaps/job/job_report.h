#pragma once
// The JSON report of a mesh-maps job: the maps' geometry, the bake's counters and timings, the
// memory decisions, the GPU statistics and fall-back, the experiment switches in force and a
// work account. Its keys, their order and their presence rules are part of the interface (the
// command line prints it, the service hands it to its client).
#include <cstdint>
#include <string>

#include "bake/embree_tracer.h"
#include "core/memory_budget.h"
#include "gpu/exact_v3_report.h"
#include "meshmaps/job/job.h"
#include "meshmaps/job/job_outputs.h"
#include "meshmaps/mesh_maps_gpu_times.h"
#include "meshmaps/mesh_maps_result.h"

namespace kr::meshmaps_job {

// Everything the report reads besides the result, the settings and the request.
struct ReportFacts {
    std::string tracer;               // the CPU tracer's describe text
    LoadInfo load;
    double seconds_load = 0;
    double seconds_bvh = 0;
    double seconds_write = 0;
    double seconds_padding = 0;
    std::string id_attributes;        // "cached", "read", or empty when none were needed
    bool gpu_primary_set_up = false;  // a GPU primary tracer exists
    ExactV3PrimaryReport v3;
    const MemoryBudget* budget = nullptr;
    int32_t budget_policy_requested = 0;
    WriterCounts writers;
    uint64_t caches_released = 0;
    EmbreeOptions bvh_options;
    uint64_t bvh_peak_bytes = 0;
    uint64_t bvh_held_bytes = 0;
    bool gpu_evaluator = false;       // a GPU secondary evaluator exists at report time
    bool gpu_fallback = false;
    std::string fallback_cause = "none";
    std::string fallback_stage = "none";
    uint32_t device_recreates = 0;
    MeshMapsGpuTimes gpu;
    double seconds_gpu_setup = 0;
    double seconds_gpu_wait = 0;
    uint64_t gpu_device_epoch = 0;
    Coverage coverage;
    uint64_t stacked_skipped = 0;
};

// "cpu+gpu", "gpu", "cpu" or "none".
const char* backend_label(bool gpu, bool cpu);

// 1 fail-fast, 2 retry-then-fail, anything else fallback.
const char* failure_policy_name(uint32_t policy);

std::string job_report(const MeshMapsResult& result, const MeshMapsSettings& settings, const Request& request,
                       const ReportFacts& facts);

}  // namespace kr::meshmaps_job
