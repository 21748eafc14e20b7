#pragma once
// The GPU secondary evaluator of the mesh-maps bake: the bake's secondary-ray jobs traced in
// batches on a Vulkan device by the mesh-maps ray kernels, four floats back per job as the CPU
// evaluator gives them. What outlives a call (pipelines, upload caches, batch buffers, ring
// slots) is kept in the scene's pipeline-cache slot, so that every later job on the same scene
// reuses it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gpu/vk_context.h"
#include "gpu/vulkan_scene.h"
#include "meshmaps/gpu_input_bytes.h"
#include "meshmaps/mesh_maps_gpu_times.h"
#include "meshmaps/mesh_maps_jobs.h"
#include "meshmaps/secondary_inputs.h"

namespace kr {

// How the GPU evaluators run; the mesh-maps job fills it.
struct MeshMapsGpuOptions {
    double batch_target_ms = 50.0;          // GPU time wanted per batch; finite and > 0
    double batch_pause_ms = 0.0;            // pause after every batch but the last; 0 to 100
    const std::atomic<bool>* cancel = nullptr;
    uint32_t workgroup_size = 32;           // 32, 64 or 128
    bool parallel_samples = false;          // one workgroup of 32 lanes per job
    bool binary_ao = false;                 // unattenuated occlusion counts plain hits
    bool opaque_rays = false;               // rays without exclusion traced opaque
    uint64_t min_batch_jobs = 0;            // smallest batch after out-of-memory shrinking; 0 no shrinking
    uint64_t start_batch_jobs = 0;          // batch capacity to start from; 0 none of its own
    std::function<void(uint64_t from, uint64_t to)> on_out_of_memory;  // told every shrink
    int32_t ring_slots = 0;                 // in-flight submissions; below 2 no ring
    int32_t ring_batches = 0;               // batches per call in ring mode; below 1 twice the slots
    // On a device whose memory is the host's, asked before a kernel is made that was not
    // compiled beforehand (compile_mesh_maps_kernels), with what compiling it takes of the host
    // (mesh_maps_kernels.h); throws where that does not fit. Empty: not asked.
    std::function<void(uint64_t compile)> compile_check;
};

// Throws kr::Error "meshmaps Vulkan: ..." for the first bad option or input of the table every
// GPU evaluator checks first (batch time, pause, workgroup, parallel samples, noise length, then
// the rays and distances of each map on, then the rules of bent normals).
void check_mesh_maps_vulkan_settings(const MeshMapsSecondaryInputs& inputs, const MeshMapsGpuOptions& options);

// Throws the kr::Error of vk::check_storage_buffer_range, which names the buffer, its size and
// the device's maxStorageBufferRange, for the first of the evaluators' buffers that grow with
// the job beyond that range: the normal map's pixels (joined with the curvature image when
// there is one), the low mesh's normal field, its corner frames. Past the range a shader reads
// beyond its bound range without an error. The evaluators check what they are handed before
// they upload anything; the job checks what its bake will hand them before the bake starts.
void check_mesh_maps_buffer_ranges(const vk::Context& context, const MeshMapsGpuInputBytes& bytes);

// One call of the evaluator: the jobs traced in batches that aim at options.batch_target_ms of
// GPU time each, through a ring of in-flight submissions when options.ring_slots >= 2. `times`
// (may be null) is zeroed and then holds the call's figures, also when the call throws. Throws
// the check errors above and those of the inputs, kr::Cancelled, and the context's
// kr::DeviceLost, kr::GpuTimeout and kr::OutOfMemory; a GPU out-of-memory error is absorbed by
// halving the batch while options.min_batch_jobs allows. Low-as-high jobs (one low surface per
// job) come back with the fourth value 1 when the GPU could not settle them exactly. Compact
// jobs are rebuilt on the GPU as the CPU bake builds them; compact and normal-field kernels
// need a float64 context (compact ones int64 too) on a device that promises round-to-nearest
// float arithmetic, else the call is refused with a kr::Error before anything is submitted.
MeshMapsSecondaryOutput trace_mesh_maps_vulkan(vk::Context& context, const VulkanScene& scene,
                                               const std::vector<MeshMapsJob>& jobs,
                                               const MeshMapsSecondaryInputs& inputs, const MeshMapsGpuOptions& options,
                                               MeshMapsGpuTimes* times);

// The bake's secondary hook on `context` and `scene` (both must outlive it). Every call adds its
// figures to *totals (may be null), also when it throws; a batch capacity learned after running
// out of GPU memory carries over to the later calls.
MeshMapsSecondaryEvaluator make_mesh_maps_vulkan_evaluator(vk::Context& context, const VulkanScene& scene,
                                                           MeshMapsGpuOptions options, MeshMapsGpuTimes* totals);

// One resident band: the band's sub-samples located, traced and summed per texel on the GPU in
// one submission, the texel words left in host-visible memory that out.texels points into (two
// host buffers alternate, so an answer stays valid until the next call has returned). Adds its
// figures to *times (may be null) without resetting them. Every check throws kr::Error before
// anything is uploaded; a band beyond the device's limits throws kr::ResidentRefused. Throws
// kr::Cancelled and the context's device-lost, time-out and out-of-memory errors.
void run_mesh_maps_resident_band(vk::Context& context, const VulkanScene& scene, const MeshMapsResidentBand& band,
                                 MeshMapsResidentOutput& out, const MeshMapsGpuOptions& options,
                                 MeshMapsGpuTimes* times);

// The bake's resident hook on `context` and `scene` (both must outlive it); each call adds its
// figures to *totals (may be null).
MeshMapsResidentEvaluator make_mesh_maps_resident_evaluator(vk::Context& context, const VulkanScene& scene,
                                                            MeshMapsGpuOptions options, MeshMapsGpuTimes* totals);

// What a resident band keeps on the device for each sub-sample (its record and the values of its
// two passes) and each texel (its words and the two host copies the bake reads in turn).
uint64_t mesh_maps_resident_subsample_bytes();
uint64_t mesh_maps_resident_texel_bytes();

// What the GPU evaluators of a bake with these settings take of the host's memory on a device
// whose memory is the host's, besides the scene, the normal map's copies and their kernels
// (mesh_maps_kernels.h): the tables and inputs they upload for `low_triangles` low triangles
// (under 512 bytes each: corner UVs, determinants, snapped corners, frames, normal field, ID
// colours, groups) and the raster's cells (a start and its references, under 16 bytes a cell of
// 64 texels), and a resident band of one row.
uint64_t mesh_maps_gpu_host_bytes(const MeshMapsSettings& settings, uint64_t low_triangles);

// Why resident bands cannot run on this context (no ray queries, no 64-bit arithmetic, or no
// promise of round-to-nearest floats, which the exact kernels need); empty when they can.
std::string mesh_maps_resident_refusal(const vk::Context& context);

// Adds one call's figures into the totals: sums, but the largest of the ring slots and buffer
// sizes, and the latest nonzero capacity.
void add_gpu_times(MeshMapsGpuTimes& totals, const MeshMapsGpuTimes& call);

}  // namespace kr
