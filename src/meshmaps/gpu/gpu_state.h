#pragma once
// The mesh-maps GPU evaluators' state kept per scene, in the scene's pipeline-cache slot: the
// built pipelines, the upload caches of the input arrays, the single-batch buffers with the
// job-reuse memo, and the ring slots. Internal to the evaluators; one call at a time uses it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "gpu/vk_context.h"
#include "gpu/vulkan_scene.h"
#include "meshmaps/gpu/mesh_maps_vulkan.h"
#include "meshmaps/mesh_maps_gpu_times.h"

namespace kr::meshmaps_gpu {

// The kernel modules of this build: the plain family at 32, 64 and 128 lanes, the same with
// name groups, the parallel-samples kernel without and with name groups (32 lanes, one
// workgroup per job), the bent-normal kernel without and with name groups (64 lanes), then the
// low-as-high families at 32, 64 and 128 lanes, each without and with name groups: compact
// jobs, normal-field mesh curvature, and compact jobs with mesh curvature, and last the
// resident passes (64 lanes each): the raster, the finish and the resident bent-normal kernels.
// The low-as-high modules and the resident passes are exact: they need f64 (compact ones and
// the resident passes also i64) and round-to-nearest floats.
enum Module : int {
    kPlain32,
    kPlain64,
    kPlain128,
    kGroups32,
    kGroups64,
    kGroups128,
    kParallel,
    kParallelGroups,
    kBent,
    kBentGroups,
    kCompact32,
    kCompact64,
    kCompact128,
    kCompactGroups32,
    kCompactGroups64,
    kCompactGroups128,
    kField32,
    kField64,
    kField128,
    kFieldGroups32,
    kFieldGroups64,
    kFieldGroups128,
    kCompactCurvature32,
    kCompactCurvature64,
    kCompactCurvature128,
    kCompactCurvatureGroups32,
    kCompactCurvatureGroups64,
    kCompactCurvatureGroups128,
    kResidentRaster,
    kResidentFinish,
    kResidentBent,
    kModuleCount,
};

// The module's SPIR-V and its binding count (12; 13 with name groups; 14 with the normal
// field, whose modules bind the name groups too; the resident raster 18, the finish 16, the
// resident bent 12).
std::span<const uint32_t> module_words(Module module);
uint32_t module_bindings(Module module);

// The families of the low-as-high modules.
bool module_compact(Module module);     // compact job records
bool module_field(Module module);       // low-surface mesh curvature (binding 13)
bool module_exact(Module module);       // any low-as-high module

// A device-local copy of one input array and the bytes it was made from.
struct UploadCache {
    vk::Buffer buffer;
    std::vector<std::byte> host;
};

// Ring-slot states.
enum SlotState : int { kSlotFree = 0, kSlotFilling = 1, kSlotSubmitted = 2, kSlotWaited = 3, kSlotReading = 4 };

struct RingSlot {
    vk::Buffer jobs;
    vk::Buffer values;
    uint64_t capacity = 0;
    std::array<vk::Pipeline, kModuleCount> pipelines;
    vk::QueryPool timer;
    bool timer_made = false;
    vk::Lane lane;
    int state = kSlotFree;
    uint64_t first = 0;
    uint64_t count = 0;
    uint64_t generation = 0;
};

// What resident bands keep between bands (resident_call.h).
struct ResidentState;

struct MeshMapsGpuState {
    vk::Context* context = nullptr;
    UploadCache noise, th_dirs, cv_dirs, bent_dirs, groups, images, normal_field, compact_table;
    uint64_t image_generation = 0;
    vk::Buffer zero;        // bound wherever an input array is empty
    vk::Buffer zero_noise;  // the noise's own
    vk::Buffer low_placeholder;
    vk::Buffer low;         // the batch's low-surface records, beside `jobs`
    vk::Buffer jobs;
    vk::Buffer values;
    uint64_t capacity = 0;
    uint64_t memo_key = 0;  // the job list the job buffer still holds; 0 none
    uint64_t memo_count = 0;
    uint64_t memo_epoch = 0;
    vk::QueryPool timer;
    std::array<vk::Pipeline, kModuleCount> pipelines;
    uint64_t call_generation = 0;
    std::array<RingSlot, 3> slots;
    std::shared_ptr<ResidentState> resident;  // made by the first resident band

    ~MeshMapsGpuState();
};

// The scene's state, made empty (with its timer) on first use. A state of another context
// (the scene was rebuilt elsewhere) is replaced.
MeshMapsGpuState& gpu_state(vk::Context& context, const VulkanScene& scene);

// The scene's state on `context` when one was made there, else null; makes nothing.
const MeshMapsGpuState* existing_gpu_state(const vk::Context& context, const VulkanScene& scene);

// What compiling the module takes of the host and what its compiled pipeline keeps there, on a
// device whose memory is the host's: each warm or cold as the driver's shader cache is known to
// hold the module (vk::compile_host_bytes).
uint64_t module_compile_host_bytes(const vk::Context& context, Module module);
// The same, warm and cold, before the shader cache is asked which.
vk::CompileBytes module_compile_bytes(Module module);
uint64_t module_kept_host_bytes(const vk::Context& context, Module module);

// Makes the module's pipeline in `table` and has the driver compile it now (vk::compile_now),
// then hands the heap's freed blocks back, which the compile's working memory left there.
// Counted in times.pipeline_builds.
vk::Pipeline& build_module(vk::Context& context, std::array<vk::Pipeline, kModuleCount>& table, Module module,
                           MeshMapsGpuTimes& times);

// The module's pipeline in `table`, built when missing (build_module) after asking the options'
// compile check, where there is one, on a device whose memory is the host's.
vk::Pipeline& module_pipeline(vk::Context& context, std::array<vk::Pipeline, kModuleCount>& table, Module module,
                              const MeshMapsGpuOptions& options, MeshMapsGpuTimes& times);

// The device buffer of an input array: uploaded when missing or when its bytes changed (adding
// them to times.upload_bytes); an empty array gives `empty`.
const vk::Buffer& upload_if_changed(vk::Context& context, UploadCache& cache, std::span<const std::byte> bytes,
                                    const vk::Buffer& empty, MeshMapsGpuTimes& times);

template <typename T>
std::span<const std::byte> bytes_of(const std::vector<T>& v) {
    return std::as_bytes(std::span<const T>(v.data(), v.size()));
}

// The input buffers of one call, bound alike in every pipeline of the call.
struct InputBuffers {
    const vk::Buffer* noise = nullptr;
    const vk::Buffer* samples8 = nullptr;  // thickness or bent directions
    const vk::Buffer* samples9 = nullptr;  // curvature directions
    const vk::Buffer* low = nullptr;
    const vk::Buffer* images = nullptr;
    const vk::Buffer* groups = nullptr;    // name-group and normal-field modules only
    const vk::Buffer* field = nullptr;     // normal-field modules only
};

// Writes the descriptors of `pipeline`: the scene at 0 to 4, the jobs and values at 5 and 6,
// the inputs at 7 to 13 as far as the module has them (the resident passes write their own
// bindings from 12 on).
void bind_job_buffers(vk::Context& context, vk::Pipeline& pipeline, Module module, const VulkanScene& scene,
                      const vk::Buffer& jobs, const vk::Buffer& values, const InputBuffers& inputs);

}  // namespace kr::meshmaps_gpu
