#pragma once
// Steps of the mesh-maps job runner that live in files of their own: the ID colours of the
// job, and the GPU scene of the high mesh. Internal to the job runner.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "meshmaps/job/job.h"

namespace kr::meshmaps_job {

// The colours an ID map is baked from, owned for the length of the job.
struct IdColours {
    std::vector<Vec3f> triangle;  // one per triangle
    std::vector<Vec3f> vertex;    // one per position
    std::string attributes;       // "cached" or "read" when OBJ attributes were needed
};

// --id-source vertex takes its colours from an OBJ file's vertex colours or from a mesh that
// carries three corner colours per triangle; any other mesh fails, whatever its format, with
// kr::pipeline::UsageError "--id-source vertex needs an OBJ file or a mesh sent with corner colors".
// Checked before the job touches anything.
void check_id_source(const Mesh& id_mesh, const std::filesystem::path& id_path, uint32_t id_source);

// Sets the settings' ID colour pointer for the ID mesh (the low mesh in a low-as-high job, else
// the high mesh): its corner colours, its OBJ vertex colours (read through the cache's OBJ
// attributes), or one colour per triangle by the request's source and generator.
void prepare_id_colours(const Mesh& id_mesh, const std::filesystem::path& id_path, const Request& request,
                        CacheState& cache, MeshMapsSettings& settings, IdColours& colours);

// The GPU scene task: the cache's context of the wanted kind, given the request's wait limit and
// the job's cancel flag, and the cached scene of the high mesh when its key matches a nonzero
// `mesh_key`, else a new one (in low-memory mode when asked). Adds the seconds spent on the
// context and on the scene to `seconds`.
void build_gpu_scene(CacheState& cache, bool float64, const Request& request, const Hooks& hooks, uint64_t mesh_key,
                     const Mesh& high, bool low_memory, double& seconds);

// The host out-of-memory error a job ends with: how much it needs besides the meshes (`need`),
// how much more the process could use under `budget` and what limits it ("a cgroup memory
// limit", "the system's free memory"), and what the user can do.
OutOfMemory job_memory_error(const MemoryBudget& budget, uint64_t need);

}  // namespace kr::meshmaps_job
