#pragma once
// One complete Normal bake: from loaded meshes and parsed options to the Normal and Opacity
// maps written to files and/or shared-memory sections, with a report of what was done.
// Everything the bake needs is built here unless the caller hands it in (the service keeps
// name groups, tracers and preparations between jobs).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "bake/name_groups.h"
#include "pipeline/pipeline_options.h"
#include "pipeline/pipeline_report.h"
#include "pipeline/preview_sink.h"

namespace kr {
class LowPrep;
class StagedFiles;
class ResidentLow;
}  // namespace kr

namespace kr::pipeline {

struct TracerSetup;

struct Outputs {
    std::filesystem::path out_normal;   // ".png" (any case): 16-bit PNG, else float32 EXR
    std::filesystem::path out_opacity;
    std::string normal_section;
    std::string opacity_section;
    uint64_t normal_section_bytes = 0;
    uint64_t opacity_section_bytes = 0;
    // What the caller's own files beside the maps hold of the memory the process can get once
    // the bake has started (Hooks::started), which the bake's admissions before then count: the
    // live preview file, made whole then, whose pages wait to be written back on a disk (the
    // memory room counts them as held until then) and stay for good on a file system that keeps
    // its files in memory. The map files' own is counted from their paths.
    uint64_t files_held_bytes = 0;
    // Null: the map files replace their targets together at the end of the write phase.
    // Given: they are left staged here, so the caller can add files of its own (the report)
    // and commit the whole run at once.
    StagedFiles* staged = nullptr;
};

struct Hooks {
    std::function<void(std::string_view)> phase;  // "bvh", "bake", "padding", "write"
    std::function<void(const std::string&)> started;  // the tracer's description, after "bake"
    NormalRegionCallback region;
    const std::atomic<bool>* cancel = nullptr;
    uint64_t default_budget_mb = 0;  // when the options give no budget; 0: automatic
    std::function<void(const MemoryNotice&)> notice;
};

// Prepared inputs; each may be null. The caller owns them.
struct Resources {
    const NameGroups* name_groups = nullptr;
    TracerSetup* tracer_setup = nullptr;
    const LowPrep* low_prep = nullptr;
    ResidentLow* resident_low = nullptr;  // only with low_prep, and only while it is baked with
};

// Throws the kr::Error family (kr::Cancelled, kr::OutOfMemory) and nothing is caught here.
// Rays that would leave the tracer's range (far coordinates, huge distances) are refused
// before the tracer is built. No file replaces its target before the last cancellation check.
Report run_bake(const Mesh& low, const Mesh& high, const Options& options, const Outputs& outputs,
                PreviewSink* preview, const Hooks& hooks, const Resources* resources);

}  // namespace kr::pipeline
