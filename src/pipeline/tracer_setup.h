#pragma once
// Chooses what traces a Normal bake's rays: the resident GPU bake, the batched GPU tracer or
// Embree, as --backend and --gpu-pipeline allow, and records in words what it chose and why
// it did not choose better (the summary's backend texts).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "bake/name_groups.h"
#include "bake/tracer.h"
#include "gpu/resident_low.h"
#include "gpu/vk_probe.h"
#include "gpu/vulkan_scene.h"
#include "pipeline/pipeline_options.h"
#include "pipeline/setup_figures.h"

namespace kr {

namespace pipeline {

// What tracing a bake's rays takes of the process's memory besides the bake's maps: the most
// while the tracer is built (before the maps exist) and what it holds while the rays run. For a
// need weighed once the bake holds its own tracer, `given_back` is what of the memory held then
// goes with that tracer after the rays: the padding and the writing take it again.
struct TracerNeed {
    uint64_t building = 0;
    uint64_t tracing = 0;
    uint64_t given_back = 0;
    // A need of the resident bake's own, which an explicit --memory-budget-mb turns away as the
    // room does where the bake would not keep it: the other ways fit their bands into the budget,
    // and the batched pipeline, which holds less, is taken in its place.
    bool resident = false;
};

// Asked by a set-up with what it will take of the host's memory before it opens a device, and
// on a device whose memory is the host's before it allocates anything there; refuses by
// throwing kr::OutOfMemory, and the set-up then takes its next way as after any failure of the
// GPU. Empty: nothing is asked.
using HostAdmission = std::function<void(const TracerNeed&)>;

struct TracerSetup : SetupFigures {
    std::shared_ptr<vk::Context> context;  // resident bake only
    std::shared_ptr<VulkanScene> scene;    // resident bake only
    std::unique_ptr<Tracer> tracer;        // Embree or the batched GPU tracer
    std::string backend;
    std::string gpu_unavailable;
    std::string gpu_pipeline;
    std::string gpu_pipeline_fallback;
    bool resident = false;
    uint64_t gpu_scene_bytes = 0;
    uint64_t embree_bytes = 0;  // what an Embree tracer holds, as Embree's memory monitor counts it
};

// `shared_context` may be null; when given, a lost context in it is dropped and a context
// created here is put into it. `admit` is asked before each device is opened, for the driver's
// start-up; on a device whose memory is the host's, then by the resident attempt for its scene
// (built, then kept beside the bake's bands and compiled pipeline) and by the batched attempt
// for its tracer with the trace shader's pipeline; and for Embree's BVH when it follows a GPU
// attempt, whose driver stays in the process (refused, the set-up fails).
std::unique_ptr<TracerSetup> make_tracer(const Mesh& high, const NameGroups& groups, const Options& options,
                                         std::shared_ptr<vk::Context>* shared_context,
                                         const HostAdmission& admit = {});

// The set-up of a bake whose resident attempt succeeded but whose low mesh the resident bake
// cannot take (its tables pass the device's limits, or the process's memory): the batched GPU
// tracer, then Embree, as make_tracer falls back, with `reason` as the fall-back text.
std::unique_ptr<TracerSetup> make_tracer_instead_of_resident(const Mesh& high, const NameGroups& groups,
                                                             const Options& options, const std::string& reason,
                                                             const HostAdmission& admit = {});

// Asks `admit` (when given) for opening a device for a set-up of `options` over a high mesh of
// `high_triangles`: what the opening takes now (vk::context_host_bytes), with Embree's BVH
// beside it where the CPU is the last way. Every opening of a set-up's device asks it first.
void admit_device_opening(const HostAdmission& admit, const Options& options, uint64_t high_triangles);

// The resident bake's arithmetic as VulkanBakeOptions::precision numbers it: 0 exact, 1
// fp32-resolve, 2 fp32.
uint32_t resident_precision(const Options& options);

// What the stacked-triangle probe on a resident scene takes of the host's memory on a device
// whose memory is the host's, for `rays` rays: their query and hit buffers, beyond what the
// driver kept of the scene's building, and the trace shader's pipeline, held on until the
// bake's end (the driver keeps the buffers for the bake's own allocations, the heap the
// compiler's memory).
TracerNeed resident_probe_host_need(const vk::Context& context, uint64_t rays);

// What the resident bake of `prep` takes of the host's memory beside its scene on a device
// whose memory is the host's: the low tables while they are uploaded (none when the caller's
// are given), then kept beside the band buffers, those two beyond what the driver kept of the
// scene's building and the probe, each with the bake's compute pipeline, which the driver
// compiles inside the bake.
TracerNeed resident_low_host_need(const vk::Context& context, const LowPrep& prep, const Options& options,
                                  bool tables_given);

}  // namespace pipeline

// The options of every context the resident bake runs on.
vk::ContextOptions resident_context_options();

std::shared_ptr<vk::Context> probe_gpu_context();

struct GpuProbeSummary {
    bool available = false;
    std::string name;
    bool resident = false;  // the device offers 64-bit float and integer shader arithmetic
};
// The summary of vk::probe; `admit` is asked before the probe opens any driver (vk::ProbeAdmission),
// and its kr::OutOfMemory reaches the caller, with nothing probed.
GpuProbeSummary gpu_probe_summary(const vk::ProbeAdmission& admit = {});

std::shared_ptr<ResidentLow> make_resident_low(const pipeline::TracerSetup& setup, const LowPrep& prep,
                                               const pipeline::Options& options);

// The device-local memory budget (0 when the device has no budget query) and use, in bytes.
std::pair<uint64_t, uint64_t> gpu_memory_usage(const vk::Context& context);

}  // namespace kr
