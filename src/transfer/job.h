#pragma once
// One transfer job on two meshes the caller has loaded: load the source textures, resolve the
// bindings, leave stacked target triangles out, run the transfer, write every output, mask
// and the hit dump, and return the report as one JSON object. The command line and the
// service both run it on their own thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "bake/coverage_warnings.h"
#include "core/staged_file.h"
#include "mesh/mesh.h"
#include "transfer/gpu_cache.h"
#include "transfer/request.h"

namespace kr::transfer_job {

struct Hooks {
    std::function<void(std::string_view)> phase;                      // "textures", "scene", "transfer", "write"
    std::function<void(uint64_t done, uint64_t total)> progress;      // rows; replaces the settings' callback
    const std::atomic<bool>* cancel = nullptr;                        // replaces the settings' flag
    // Each warning about outputs that came out empty or nearly so, after its standard error line.
    std::function<void(const BakeWarning&)> warning;
};

// `source` is the source-UV mesh in mode uv2uv and the high mesh in mode m2m. seconds_before
// (the caller's mesh loading) is added to "seconds_load" and "seconds_total". Throws the
// kr::Error family, pipeline::UsageError for bindings the source lacks, and kr::Cancelled.
// Output files and the dump replace their targets only when all are finished, so a failure
// or a cancellation leaves the old files; section outputs are written as they come. With
// `staged` the files are left staged there for the caller, who commits them together with its
// own (the report), else they are committed before the report is returned.
// The GPU is tried first unless the backend is "cpu" or hits are dumped: in `cache` (a
// private one when null), whose scene is kept for the next job when mesh_key is not 0. Under
// "auto" a GPU failure (a kr::GpuStepError) falls back to the CPU and the report's
// "gpu_unavailable" says why; under "gpu" it is the job's error. A failure of the inputs on the
// way is the job's error under every backend, without a second try on the CPU.
std::string run(const Mesh& target, const Mesh& source, const Request& request, const Hooks& hooks, GpuCache* cache,
                uint64_t mesh_key, double seconds_before, StagedFiles* staged = nullptr);
// The command line's form: no cache, no mesh key.
std::string run(const Mesh& target, const Mesh& source, const Request& request, const Hooks& hooks,
                double seconds_before, StagedFiles* staged = nullptr);

}  // namespace kr::transfer_job
