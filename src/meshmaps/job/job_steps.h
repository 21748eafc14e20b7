#pragma once
// Steps of the mesh-maps job runner that live in files of their own: the ID colours of the
// job, and the GPU scene of the high mesh; and the runner's bake, which tests may replace.
// Internal to the job runner.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bake/tracer.h"
#include "core/error.h"
#include "core/memory_budget.h"
#include "gpu/exact_v3_report.h"
#include "gpu/vulkan_scene.h"
#include "image/image.h"
#include "meshmaps/gpu/mesh_maps_vulkan.h"
#include "meshmaps/job/job.h"
#include "meshmaps/mesh_maps_jobs.h"
#include "meshmaps/mesh_maps_result.h"

namespace kr::meshmaps_job {

// The colours an ID map is baked from, owned for the length of the job.
struct IdColours {
    std::vector<Vec3f> triangle;     // one per triangle
    std::vector<Vec3f> vertex;       // one per position
    std::string attributes;          // "cached" or "read" when OBJ attributes were needed
    bool no_vertex_colours = false;  // --id-source vertex on a mesh file without colours: black
};

// --id-source vertex takes its colours from an OBJ file's vertex colours or from a mesh that
// carries three corner colours per triangle; an OBJ, glTF or FBX file without them bakes black.
// A binary mesh file or a mesh without a file that has no corner colours fails with
// kr::pipeline::UsageError "--id-source vertex needs an OBJ file or a mesh sent with corner colors".
// Checked before the job touches anything.
void check_id_source(const Mesh& id_mesh, const std::filesystem::path& id_path, uint32_t id_source);

// Sets the settings' ID colour pointer for the ID mesh (the low mesh in a low-as-high job, else
// the high mesh): its corner colours, its OBJ vertex colours (read through the cache's OBJ
// attributes), or one colour per triangle by the request's source and generator.
void prepare_id_colours(const Mesh& id_mesh, const std::filesystem::path& id_path, const Request& request,
                        CacheState& cache, MeshMapsSettings& settings, IdColours& colours);

// The GPU scene task: the cache's context of the wanted kind (a device it opens admitted by
// `admit` first, cache_context), given the request's wait limit and the job's cancel flag, and
// the cached scene of the high mesh when its key matches a nonzero `mesh_key`, else a new one
// (in low-memory mode when asked). Adds the seconds spent on the context and on the scene to
// `seconds`.
void build_gpu_scene(CacheState& cache, bool float64, const Request& request, const Hooks& hooks, uint64_t mesh_key,
                     const Mesh& high, bool low_memory, double& seconds, const OpeningAdmission& admit = {});

// KR_MESHMAPS_GPU_GROUP: 0 when unset or empty, 32, 64 or 128 for exactly those texts, else
// kr::Error "KR_MESHMAPS_GPU_GROUP must be 32, 64 or 128".
uint32_t gpu_group_env();

// A whole base-10 number from `low` to `high` in the variable `name`; 0 when it is unset, empty
// or "0"; else kr::Error name + " must be 0 or " + low + " to " + high.
int32_t env_int(const char* name, int32_t low, int32_t high);

// The GPU evaluators' options of a job: its cancel flag, the batch time and pause from the
// request or the caller's defaults, the workgroup and ring from the environment (their errors
// end the job), and under the fall-back policy the out-of-memory shrink down to the caller's
// smallest batch (65536 by default) with a "gpu_oom_shrink" notice on `budget` for every step.
MeshMapsGpuOptions gpu_evaluator_options(const Request& request, const Hooks& hooks, MemoryBudget& budget);

// The GPU primary tracer the settings ask for (`gpu_primary`) on the job's context and scene,
// null when they ask for none or the bake would not take one (takes_gpu_primary_tracer): the
// exact-v3 tracer with `gpu_primary_v3` (filling `v3`, forced to fall back with
// `gpu_primary_v3_fallback`), else the exact hybrid with `gpu_primary_exact`, else the plain
// one. It must be destroyed before the scene. Construction errors pass on.
std::unique_ptr<Tracer> make_gpu_primary_tracer(const MeshMapsSettings& settings, vk::Context& context,
                                                const VulkanScene& scene, ExactV3PrimaryReport& v3);

// What making that tracer on `context` takes of the host to compile its kernels, which it does
// as it is made, on a device whose memory is the host's; 0 where none is made.
uint64_t gpu_primary_compile_bytes(const MeshMapsSettings& settings, const vk::Context& context);

// Why the job's GPU work cannot run on `context`, empty when it can: an exact GPU primary
// tracer the bake takes, on a device that does not promise round-to-nearest floats; compact
// low-as-high jobs or normal-field curvature on a context without f64 (and i64 for compact
// jobs) or on such a device. The job then goes by its failure policy with this reason.
std::string gpu_work_missing(const MeshMapsSettings& settings, const vk::Context& context);

// Whether the job's GPU set-up makes a resident evaluator: the settings ask for resident bands
// (or leave them to the bake) and the context can run them (mesh_maps_resident_refusal).
bool makes_resident_evaluator(const MeshMapsSettings& settings, const vk::Context& context);

// Which buffer of the job's GPU evaluators would be larger than `context` binds as one storage
// buffer, with its size and the limit (check_mesh_maps_buffer_ranges), reckoned from what the
// bake of `low` onto `high` will hand them (gpu_input_bytes); empty when all fit. The job then
// goes by its failure policy with this reason, before the bake.
std::string gpu_buffer_too_large(const MeshMapsSettings& settings, const Mesh& low, const Mesh& high,
                                 const vk::Context& context);

// gpu_buffer_too_large before the normal map is decoded, from its header's shape `map`
// (gpu_input_bytes_before_map): a buffer this names is one the decoded map cannot fit either.
std::string gpu_buffer_too_large_before_map(const MeshMapsSettings& settings, const Mesh& low, const Mesh& high,
                                            const vk::Context& context, const tex::ImageView& map);

// The bake a job runs, kr::bake_mesh_maps unless a test has put another in its place to walk the
// runner's recovery (a bake that runs out of host memory, say). Returns the one it replaces.
using BakeFunction = MeshMapsResult (*)(const Mesh& low, const Mesh& high, const Tracer& tracer,
                                        const MeshMapsSettings& settings, const MeshMapsSecondaryEvaluator& secondary,
                                        const MeshMapsResidentEvaluator& resident);
BakeFunction replace_bake(BakeFunction bake);

// The host out-of-memory error a job ends with: how much it needs besides the meshes (`need`),
// how much more the process could use under `budget` and what limits it ("a cgroup memory
// limit", "the system's free memory"), and what the user can do.
OutOfMemory job_memory_error(const MemoryBudget& budget, uint64_t need);

}  // namespace kr::meshmaps_job
