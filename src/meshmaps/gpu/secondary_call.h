#pragma once
// One call of the GPU secondary evaluator as its steps share it: the call's arguments, the
// scene's state, the chosen kernel module, the push block and the batch sizes. Internal to the
// evaluator: the single-batch loop and the ring each run the batches of a call.
#include <cstdint>
#include <vector>

#include "meshmaps/gpu/gpu_state.h"
#include "meshmaps/gpu/mesh_maps_vulkan.h"

namespace kr::meshmaps_gpu {

// The push block the ray kernels declare (112 bytes).
struct Push {
    uint32_t count = 0;
    uint32_t flags = 0;
    uint32_t ao_rays = 0;
    uint32_t th_count = 0;
    uint32_t cv_count = 0;
    uint32_t pad0 = 0;  // normal map width
    uint32_t pad1 = 0;  // normal map height
    uint32_t pad2 = 0;
    float ao_min = 0, ao_max = 0, ao_cos = 0, ao_smooth = 0, ao_linear = 0, ground_offset = 0;
    float th_min = 0, th_max = 0, radius = 0;
    float pad3 = 0;  // normal scale
    float pad4 = 0, pad5 = 0;
    uint32_t lah_k = 0, lah_width = 0, lah_height = 0;
    uint32_t lah_pad = 0;  // the debug word (KR_MESHMAPS_DEBUG_JOB)
    int32_t lah_tile_u = 0, lah_tile_v = 0;
    uint32_t lah_scale = 0, lah_pad2 = 0;
};
static_assert(sizeof(Push) == 112 && offsetof(Push, ao_min) == 32 && offsetof(Push, lah_k) == 80 &&
              offsetof(Push, lah_pad) == 92 && offsetof(Push, lah_scale) == 104);

// Push flag bits the kernels of this build read.
enum : uint32_t {
    kFlagAo = 0x1,
    kFlagThickness = 0x2,
    kFlagCurvature = 0x4,
    kFlagUniform = 0x8,
    kFlagGroundPlane = 0x10,
    kFlagOpaque = 0x20,
    kFlagBinaryAo = 0x40,
    kFlagAoSameName = 0x80,
    kFlagThicknessSameName = 0x100,  // bent calls: the bent same-name rule
    kFlagCurvatureSameName = 0x200,
    kFlagLowSurfaces = 0x400,        // one low-surface record per job (low-as-high)
    kFlagWeighted = 0x800,           // low-as-high AO about the low surface, weighted by the job normal
    kFlagFromNormalMap = 0x1000,     // curvature from the normal map
    kFlagDirectX = 0x2000,           // the normal map's green points down
    kFlagField = 0x4000,             // the low normal field is bound
    kFlagDetail = 0x8000,            // with the field: the normal map's detail curvature only
    kFlagRaster = 0x10000,           // the encoded curvature image follows the normal map
    kFlagExcludeSelf = 0x20000,
    kFlagCompact = 0x40000,          // compact job records (always with kFlagLowSurfaces)
};

// The noise of a compact mesh-curvature call: the 3-float table, then 2 floats per texel.
constexpr uint64_t kCompactNoiseFloats = 327680;

// A compact job as the compact kernels read it: texel, triangle word, u and v.
constexpr uint64_t kCompactRecordBytes = 24;

// Packs `count` compact jobs from `jobs` into 24-byte records at `out`.
void pack_compact_jobs(const MeshMapsJob* jobs, uint64_t count, std::byte* out);

// Copies `count` low-surface records from `low` to `out`; with `rotate` (normal-field kernels)
// words 3 and 8 become the cosine and sine of the job texel's noise turn.
void pack_low_surfaces(const LowSurface* low, const MeshMapsJob* jobs, uint64_t count, const std::vector<float>& noise,
                       bool rotate, std::byte* out);

struct Call {
    vk::Context& context;
    const VulkanScene& scene;
    const std::vector<MeshMapsJob>& jobs;
    const MeshMapsSecondaryInputs& in;
    const MeshMapsGpuOptions& options;
    MeshMapsGpuTimes& times;
    MeshMapsSecondaryOutput& out;
    MeshMapsGpuState* state = nullptr;
    Module module = kPlain32;
    bool name_groups = false;
    Push push;
    uint64_t capacity = 0;  // jobs per batch at most
    uint64_t floor = 1;     // smallest batch of the out-of-memory shrink
    uint64_t batch = 0;     // the next batch's jobs
};

// The kernel of a call of this kind: bent normals', parallel samples', else by the jobs and the
// curvature at the options' workgroup size; each with name groups where the call has them.
Module choose_module(const MeshMapsCallKind& kind, const MeshMapsGpuOptions& options);

// The inputs' checks beyond the settings check, in order, each a kr::Error; then the module.
void check_call_inputs(Call& call);

// The push block of the call (count left 0).
Push make_push(const MeshMapsSecondaryInputs& in, const MeshMapsGpuOptions& options, bool name_groups);

// Uploads the call's input arrays where they changed (image floats by generation) and gives
// their buffers; the image-hash line when asked.
InputBuffers prepare_inputs(Call& call);

// Records one batch: reset and top timestamp, bind, push, dispatch, bottom timestamp and a
// barrier from the shader's writes to the host's reads.
vk::Recording batch_recording(Call& call, vk::Pipeline& pipeline, const vk::QueryPool& timer, const Push& push,
                              uint64_t groups_x, uint64_t groups_y = 1);

// Copies `count` values from `mapped` into the output at `first`, appends them to the dump
// file when one is set, and decodes the fourth value of each into the uncertain flag while
// counting the rays.
void read_back_results(Call& call, uint64_t first, uint64_t count, const void* mapped);

// The job buffer of `capacity` jobs (host-visible preferring device-local, else coherent host
// memory) and the value buffer (host-visible preferring cached).
vk::Buffer make_job_buffer(vk::Context& context, uint64_t capacity);
vk::Buffer make_value_buffer(vk::Context& context, uint64_t capacity);
// The low-surface buffer of `capacity` records, filled per batch like the job buffer.
vk::Buffer make_low_buffer(vk::Context& context, uint64_t capacity);

// Adds a submission's lock, record, submit and fence-wait seconds to the call's times.
void add_submit_times(MeshMapsGpuTimes& times, const double (&seconds)[4]);

// Sleeps `ms` milliseconds on the steady clock; 0 or less returns at once.
void pause_ms(double ms);

void throw_if_cancelled(const MeshMapsGpuOptions& options);

// The call's batches: one submission at a time with adaptive batch sizes and the
// out-of-memory shrink, or through the ring.
void run_single_batches(Call& call);
void run_ring(Call& call);

}  // namespace kr::meshmaps_gpu
