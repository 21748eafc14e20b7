#pragma once
// The settings of one mesh-maps bake. They begin with the Normal bake's settings, so the
// low-mesh preparation (kr::LowPrep) takes a mesh-maps record unchanged, and go on with one
// block per secondary map, the world-normal and position options, name matching, the
// low-as-high switches and the GPU path switches; the links the job runner adds per run are a
// record of their own at the end. A plain value type: copied whole (the links' pointers as
// they are: their targets belong to the job runner), never shared between jobs.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bake/normal_bake_settings.h"
#include "mesh/mesh.h"

namespace kr {

class Tracer;
struct MeshMapsResult;
namespace tex {
struct ImageData;
}

// Called after each finished band with the rows reported before, the rows added, the result
// so far and the per-texel weights (1 / hits, 0 without a hit: the ambient-occlusion,
// thickness and curvature planes hold sums until the end of the bake, and a texel's mean is
// its sum times its weight).
using BandRowsHook =
    std::function<void(int32_t rows_before, int32_t rows_added, const MeshMapsResult& result,
                       const std::vector<float>& weights)>;

// What one bake is linked to besides its settings: inputs, callbacks and services that the job
// runner owns and sets per run. Pointers are not owned.
struct MeshMapsLinks {
    // ID colours of the traced mesh (the high mesh; the low mesh under low_as_high): one per
    // triangle, one per position (corners look it up by position index), or three per triangle.
    const std::vector<Vec3f>* id_triangle_colours = nullptr;
    const std::vector<Vec3f>* id_vertex_colours = nullptr;
    const std::vector<Vec3f>* id_corner_colours = nullptr;

    const tex::ImageData* normal_map = nullptr;  // the low-as-high normal map

    int32_t band_rows_limit = 0;         // most rows per band while band_rows_hook is set
    BandRowsHook band_rows_hook;

    // The job's budget; null: an unlimited one of the bake's own. The Normal bake's budget
    // pointer of the settings stays null: the low-mesh preparation, which sees only the Normal
    // bake's block, never sizes anything by it.
    MemoryBudget* budget = nullptr;
    const Tracer* primary_tracer = nullptr;  // the GPU primary tracer; null: the job's tracer

    // What a resident band holds of the process's memory on the device for each of its
    // sub-samples and texels where the device's memory is the host's; zero elsewhere. The band's
    // rows are then fitted into the budget as the CPU bands are.
    uint64_t resident_subsample_host_bytes = 0;
    uint64_t resident_texel_host_bytes = 0;
};

struct MeshMapsSettings : NormalBakeSettings {
    // Ambient occlusion. Distances are scene units, or multiples of the traced surface's
    // largest box side under the relative flag; angles are degrees.
    uint8_t ao_enabled = 0;
    uint32_t ao_rays = 64;               // 1 to 1000 when enabled
    float ao_min = 1e-5f;                // where a ray starts
    float ao_max = 1.0f;                 // ray length; above 0 when enabled
    uint8_t ao_relative = 1;
    float ao_spread = 180.0f;
    uint32_t ao_distribution = 1;        // 0 uniform, 1 cosine
    uint32_t ao_attenuation = 2;         // 0 none, 1 smooth, 2 linear
    uint8_t ao_ground_plane = 0;         // a plane at world height ao_ground_offset occludes too
    float ao_ground_offset = 0.0f;
    uint32_t ao_self_occlusion = 0;      // 0 every hit occludes, 1 only hits of the same name

    uint8_t thickness_enabled = 0;
    uint32_t thickness_rays = 64;
    float thickness_min = 1e-5f;
    float thickness_max = 0.1f;
    uint8_t thickness_relative = 1;
    float thickness_spread = 180.0f;
    uint32_t thickness_distribution = 1;
    uint32_t thickness_range = 1;        // tone range: 0 ray, 1 minmax, 2 none
    uint32_t thickness_self_occlusion = 0;

    uint8_t curvature_enabled = 0;
    uint32_t curvature_rays = 32;
    float curvature_radius = 0.001f;     // probe radius; above 0 when enabled
    uint8_t curvature_relative = 1;
    uint8_t curvature_auto_range = 1;    // 1 tone range from the observed values, 0 from min/max
    float curvature_min = -1.0f;
    float curvature_max = 1.0f;
    uint32_t curvature_self_intersection = 0;
    float curvature_multiplier = 0.5f;   // gain of the normal-map curvature; never below 0

    uint8_t height_enabled = 0;
    uint32_t height_range = 1;           // 0 ray, 1 lowmesh, 2 minmax, 3 manual
    float height_divisor = 1.0f;         // divisor of the manual range

    uint8_t bent_enabled = 0;
    uint32_t bent_rays = 64;
    float bent_min = 1e-5f;
    float bent_max = 1.0f;
    uint8_t bent_relative = 1;
    float bent_spread = 180.0f;
    uint32_t bent_distribution = 1;
    uint32_t bent_self_occlusion = 0;

    uint8_t world_normal_enabled = 0;
    uint8_t position_enabled = 0;
    uint8_t position_normalization = 0;  // 0 bounding sphere, 1 bounding box
    int32_t position_mode = -1;          // -1 all axes, 0 x, 1 y, 2 z

    uint8_t match_by_name = 0;
    uint8_t match_objects = 0;           // the names are those of the objects
    std::string low_suffix = "_low";
    std::string high_suffix = "_high";

    uint64_t band_subsamples = 0x100000; // sub-samples per band
    uint8_t compact_vector_maps = 0;     // vector maps held as 16-bit maps from the start
    uint8_t release_float_planes = 0;    // with compact_vector_maps: free each plane once mapped
    uint8_t pipeline_bands = 1;          // a GPU evaluator may overlap the next band's jobs

    uint8_t low_as_high = 0;             // the low mesh is its own high mesh
    uint8_t normal_map_directx = 0;      // the normal map's green axis follows DirectX
    uint8_t curvature_from_normal_map = 0;

    uint8_t gpu_exact = 0;               // keeps the compact low-surface GPU path off
    uint8_t gpu_primary = 0;
    uint8_t gpu_primary_exact = 0;
    uint8_t gpu_primary_check = 0;       // GPU primary hits are tested again on the CPU
    uint8_t gpu_primary_v3 = 0;
    uint8_t gpu_primary_v3_fallback = 0;
    uint8_t gpu_compact = 0;
    uint8_t gpu_resident = 0;
    uint8_t gpu_resident_check = 0;      // resident bands are compared with the CPU result
    uint8_t gpu_resident_auto = 0;       // resident bands chosen by the option parser's rule
    int32_t resident_auto_min_aa = 2;
    int32_t gpu_oom_retries = -1;        // band retries with halved rows after GPU OOM; -1 no limit
    uint8_t gpu_oom_cpu_fallback = 0;
    uint8_t share_gpu_jobs = 0;          // GPU job sharing on without asking the environment

    MeshMapsLinks links;                 // per run, set by the job runner
};

// Applies KR_MESHMAPS_GPU_PRIMARY, KR_MESHMAPS_GPU_PRIMARY_V3_FALLBACK and
// KR_MESHMAPS_GPU_PRIMARY_CHECK, in that order. They only ever set flags; an unset, empty or
// "0" value changes nothing. Any other unknown value throws kr::Error naming the variable.
void apply_gpu_primary_env(MeshMapsSettings& settings);

// The variable's value, empty when it is not set.
std::string env_string(const char* name);

// The checks of the secondary maps every bake runs first, in this order, each a kr::Error:
// ray counts of AO, thickness, curvature and bent normals within 1 to 1000 when the map is on
// ("meshmaps: <map> rays must be 1 to 1000"), then a positive curvature radius and bent-normal
// distance, then a positive AO and thickness distance. NaN is not positive. Minimum distances
// are not checked.
void validate_mesh_maps_settings(const MeshMapsSettings& settings);

// Whether the bake needs name groups (and so a tracer that has them): name matching, or a
// same-name self-occlusion rule of AO, thickness or curvature (whether or not that map is on),
// or bent normals on with their same-name rule.
bool needs_name_groups(const MeshMapsSettings& settings);

// Whether the bake makes an ID map: any of the three ID colour sources is set.
bool wants_id_map(const MeshMapsSettings& settings);

// Under low-as-high the bands compute surface fields of the low mesh for the maps that read
// them: the curvature when it comes from the normal map, and the AO when a normal map is read
// (`normal_map`; admission knows that before the map is loaded and linked). The bake and its
// admission both ask here, so the memory admitted is the memory the bands take.
inline bool low_as_high_curvature_field(const MeshMapsSettings& settings) {
    return settings.low_as_high && settings.curvature_from_normal_map && settings.curvature_enabled;
}
inline bool low_as_high_ao_field(const MeshMapsSettings& settings, bool normal_map) {
    return settings.low_as_high && normal_map && settings.ao_enabled;
}

}  // namespace kr
