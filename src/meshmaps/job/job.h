#pragma once
// One mesh-maps job from start to end: admission against the memory budget, the CPU tracer of
// the high mesh (reused through the cache), ID colours, the GPU scene, the bake with its
// recovery, completion and padding of the maps, the writers, and the JSON report. The command
// line's `meshmaps` and the resident service run their jobs through it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "bake/coverage_warnings.h"
#include "core/memory_budget.h"
#include "mesh/mesh.h"
#include "meshmaps/job/job_cache.h"
#include "meshmaps/job/job_request.h"

namespace kr::meshmaps_job {

// The caller's callbacks and values; an empty callback is skipped. `tile`, `map_done` and
// `notice` may be called from worker threads; `phase` and `warning` only on the job's thread.
struct Hooks {
    std::function<void(std::string_view)> phase;  // "bvh", "bake", "padding", "write"
    std::function<void(std::string_view)> map_done;
    // map name, first row, row count, rows done (first row + count)
    std::function<void(std::string_view, uint32_t, uint32_t, int32_t)> tile;
    const std::atomic<bool>* cancel = nullptr;
    double default_batch_ms = 0;
    double default_batch_pause_ms = 0;
    uint64_t default_batch_jobs = 0;
    uint64_t default_budget_mb = 0;               // 0: automatic
    std::function<void(const MemoryNotice&)> notice;
    std::function<uint64_t()> release_caches;     // frees the caller's GPU caches; returns a count
    // Each warning about maps that came out empty or nearly so, after its standard error line.
    std::function<void(const BakeWarning&)> warning;
};

// What the caller measured while loading the meshes.
struct LoadInfo {
    std::chrono::steady_clock::time_point start{};
    uint8_t start_known = 0;
    double seconds_read_low = 0;
    double seconds_read_high = 0;
    uint64_t mesh_cache_hits = 0;
};

// The checks the bake makes of its settings before any work (sizes, anti-aliasing, distances,
// and the ray counts and distances of the maps `outputs` ask for), for a caller that wants
// them before it reads a mesh. Throws kr::Error with the bake's own messages.
void check_settings(const Request& request, const Outputs& outputs);

// Runs the job and returns its report (a JSON object). `high` is the low mesh itself for a
// low-as-high job. `mesh_key` names the high mesh for reuse by later jobs on `cache`; 0 allows
// no reuse. Throws kr::pipeline::UsageError for output and input mistakes, kr::OutOfMemory
// (host: with a message that says how much the job needs and what limits it), kr::Cancelled,
// and the GPU errors when the GPU failure policy allows no fall-back.
std::string run(const Mesh& low, const Mesh& high, const Request& request, const Outputs& outputs,
                const Hooks& hooks, Cache& cache, uint64_t mesh_key, const LoadInfo& load_info);

}  // namespace kr::meshmaps_job
