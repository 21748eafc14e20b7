#pragma once
// Everything one mesh-maps bake produces: the per-texel masks, the float planes, the 16-bit
// maps and the counters and timings the job's report prints under their own names. A plain
// value type, default-constructed by the bake, the padding step and the job runner and copied
// member by member.
#include <cstdint>
#include <string>
#include <vector>

#include "image/map_u16.h"

namespace kr {

struct MeshMapsResult {
    int32_t width = 0;
    int32_t height = 0;
    // One byte per texel: 1 where a sub-sample was covered by the low mesh and found its
    // surface; 1 where no sub-sample lies on a low triangle.
    std::vector<uint8_t> hit;
    std::vector<uint8_t> empty;
    // One float per texel: accumulations while the bands run, means afterwards.
    std::vector<float> height_raw;
    std::vector<float> ao_raw;
    std::vector<float> thickness_raw;
    std::vector<float> curvature_raw;
    MapU16 opacity_map;                  // (w, h, 1)
    MapU16 ao_map;
    MapU16 thickness_map;
    MapU16 curvature_map;
    MapU16 height_map;
    // Three floats per texel; for each vector map either the float plane or (with
    // compact_vector_maps) the 16-bit map exists while the bake runs.
    std::vector<float> world_normal_raw;
    MapU16 world_normal_map;             // (w, h, 3)
    std::vector<float> position_raw;
    MapU16 position_map;
    std::vector<float> bent_normals_raw;
    MapU16 bent_normals_map;
    std::vector<float> id_raw;
    MapU16 id_map;

    float scale = 1.0f;                  // largest box side of the traced surface
    float front = 0.0f;                  // ray distances in use (scaled when relative)
    float rear = 0.0f;
    uint64_t texels_covered = 0;
    uint64_t matched_groups = 0;         // low-object name groups that also occur on the high mesh
    uint64_t unmatched_low_objects = 0;
    uint64_t primary_rays = 0;           // cone rays of CPU bent normals included
    uint64_t secondary_rays = 0;         // every secondary call of the band evaluation
    uint64_t gpu_bent_rays = 0;          // of those, the bent-normal evaluator calls'
    bool shared_band_jobs = false;       // main and bent calls of a band shared one job upload
    double seconds_setup = 0;
    double seconds_trace = 0;
    double seconds_primary = 0;
    double seconds_secondary = 0;
    double seconds_tonemap = 0;
    uint64_t secondary_cpu_jobs = 0;     // uncertain low-as-high jobs evaluated again on the CPU
    bool compact_low = false;
    std::string compact_fallback;        // why the compact path was not taken
    bool resident_low = false;
    bool resident_auto = false;
    std::string resident_fallback;       // why the resident path was not taken
    uint64_t resident_check_samples = 0;
    uint64_t resident_check_mismatches = 0;
    uint64_t secondary_uncertain_jobs = 0;
    double seconds_secondary_cpu = 0;
    double seconds_primary_gpu = 0;
    uint64_t primary_certified = 0;
    uint64_t primary_ambiguous = 0;
    uint64_t primary_refused = 0;
    uint64_t primary_f64_differs = 0;
    uint64_t primary_check_rays = 0;
    uint64_t primary_check_triangle = 0;
    uint64_t primary_check_uvt = 0;
    uint64_t primary_miss_traced = 0;
    uint64_t primary_miss_found = 0;
    uint64_t primary_check_gpu_miss = 0;
    uint64_t primary_check_cpu_miss = 0;
    int32_t band_rows = 0;
    int32_t band_retries = 0;
    int32_t band_shrinks = 0;
    uint64_t cpu_fallback_calls = 0;     // secondary calls done on the CPU after GPU OOM
    uint64_t cpu_fallback_jobs = 0;
    uint64_t secondary_calls = 0;
    int32_t max_row_chunks = 1;
    bool bands_pipelined = false;
    // Growth of the CPU tracer's six process-wide refinement counters during the bake.
    uint64_t final_refine_cache_hit = 0;
    uint64_t final_refine_cache_miss = 0;
    uint64_t filter_refine_calls = 0;
    uint64_t final_refine_calls = 0;
    uint64_t normal_memo_calls = 0;
    uint64_t normal_memo_reuses = 0;
    uint64_t primary_backface_misses = 0;  // primary rays the CPU tracer found only back faces for
    int32_t aa = 1;
    uint64_t covered_raster_locations = 0;
    uint64_t hit_locations = 0;
    uint64_t secondary_jobs = 0;
    uint64_t bent_jobs = 0;
    uint64_t primary_rays_actual = 0;
    // Rays per job as set; 0 for a map that is off (curvature also when it comes from the
    // normal map).
    int32_t ao_rays_nominal = 0;
    int32_t thickness_rays_nominal = 0;
    int32_t curvature_rays_nominal = 0;
    int32_t bent_rays_nominal = 0;
    // Where each stage ran; resident_complete turns false when a resident band came back
    // marked incomplete.
    bool coverage_gpu = false;
    bool primary_gpu = false;
    bool primary_cpu = false;
    bool secondary_gpu = false;
    bool secondary_cpu = false;
    bool bent_gpu = false;
    bool reduction_gpu = false;
    bool resident_complete = true;
};

}  // namespace kr
