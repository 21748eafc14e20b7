// The finish of the mesh-maps bake once every band is done: the counters, the means of the
// summed planes, the low-as-high fields and the tone mapping.
#include <algorithm>

#include "bake/trace_counters.h"
#include "core/memory_budget.h"
#include "meshmaps/bake_run.h"
#include "meshmaps/lah_fields.h"
#include "meshmaps/tonemap.h"

namespace kr::meshmaps {
namespace {

// Swapping with an empty temporary hands the storage to that temporary, which frees it at the end
// of the statement. A clear() would set the size to zero but keep the capacity, and the memory is
// wanted back before the fields and the tone mapping run.
template <typename T>
void release(std::vector<T>& v) {
    std::vector<T>().swap(v);
}

// The primary pass's row counters and check counters, the nominal ray counts and the tracers'
// counters of this bake.
void count(const BakeRun& run, MeshMapsResult& result) {
    const MeshMapsSettings& s = run.s;
    const BakeFlags& f = run.ctx.flags;
    const RowStores& rows = run.rows;
    const TraceCounters& counters_before = run.counters_before;
    result.aa = run.ctx.aa;
    PrimaryCounters counted;
    // The stores hold one counter record per image row, so the totals of the bake are the sum over
    // the rows.
    for (const PrimaryCounters& row : rows.counters) counted.add(row);
    result.primary_rays = counted.primary_rays;
    result.texels_covered = counted.texels_covered;
    result.covered_raster_locations = counted.covered_raster_locations;
    result.hit_locations = counted.hit_locations;
    result.secondary_jobs = counted.secondary_jobs;
    result.bent_jobs = counted.bent_jobs;
    result.primary_rays_actual = counted.primary_rays_actual;
    // The check rows are sized only when keep_checks is set. Otherwise the loop has nothing to add
    // and the check results below stay zero.
    PrimaryCheck checks{};
    for (const PrimaryCheck& row : rows.checks) add_checks(checks, row);
    result.primary_certified = checks[kCertified];
    result.primary_ambiguous = checks[kAmbiguous];
    result.primary_refused = checks[kRefused];
    result.primary_f64_differs = checks[kF64Differs];
    result.primary_check_rays = checks[kCheckRays];
    result.primary_check_triangle = checks[kCheckTriangle];
    result.primary_check_uvt = checks[kCheckUvt];
    result.primary_miss_traced = checks[kMissTraced];
    result.primary_miss_found = checks[kMissFound];
    result.primary_check_gpu_miss = checks[kCheckGpuMiss];
    result.primary_check_cpu_miss = checks[kCheckCpuMiss];
    result.ao_rays_nominal = s.ao_enabled ? static_cast<int32_t>(s.ao_rays) : 0;
    result.thickness_rays_nominal = s.thickness_enabled ? static_cast<int32_t>(s.thickness_rays) : 0;
    // With the curvature field on, curvature comes from the recorded positions and normals instead
    // of rays, so the nominal count is 0 even though the map is enabled.
    result.curvature_rays_nominal =
        s.curvature_enabled && !f.curvature_field ? static_cast<int32_t>(s.curvature_rays) : 0;
    result.bent_rays_nominal = s.bent_enabled ? static_cast<int32_t>(s.bent_rays) : 0;
    // The tracers' counters are running totals, so this bake's share is the difference from the
    // snapshot set_up took before its preparations.
    const TraceCounters counters_after = tracer_counters();
    result.final_refine_cache_hit = counters_after.final_refine_cache_hit - counters_before.final_refine_cache_hit;
    result.final_refine_cache_miss = counters_after.final_refine_cache_miss - counters_before.final_refine_cache_miss;
    result.filter_refine_calls = counters_after.filter_refine_calls - counters_before.filter_refine_calls;
    result.final_refine_calls = counters_after.final_refine_calls - counters_before.final_refine_calls;
    result.normal_memo_calls = counters_after.normal_memo_calls - counters_before.normal_memo_calls;
    result.normal_memo_reuses = counters_after.normal_memo_reuses - counters_before.normal_memo_reuses;
    // Secondary rays keep back-face hits, so every such miss is a primary ray's.
    result.primary_backface_misses = counters_after.backface_misses - counters_before.backface_misses;
}

}  // namespace

void finish_bake(BakeRun& run, MeshMapsResult& result, const Stopwatch& traced_watch) {
    count(run, result);
    const MeshMapsSettings& s = run.s;
    const BakeFlags& f = run.ctx.flags;
    const bool lah = f.low_as_high;
    RowStores& rows = run.rows;
    const Mesh& low = *run.ctx.low;
    const size_t n = run.texels;
    const int width = run.ctx.width;
    const int height = run.ctx.height;
    // Nothing below reads the jobs or the low surfaces.
    release(rows.jobs);
    release(rows.bent_jobs);
    release(rows.bent_samples);
    release(rows.low_surfaces);

    // The CPU bands sum each texel's job values over its hits; the resident bands wrote means
    // and ran the fields behind them.
    if (!result.resident_low) {
        // The weight is a factor, not a divisor: a sum of 3.0 over four hits with weight 0.25
        // becomes 0.75. Weights start at zero, so a texel that was given none ends at 0. The
        // resident path leaves rows.weights empty, so this loop must stay behind the test above.
        for (size_t t = 0; t < n; ++t) {
            const float w = rows.weights[t];
            result.ao_raw[t] *= w;
            result.thickness_raw[t] *= w;
            result.curvature_raw[t] *= w;
        }
        release(rows.weights);
    }
    memtrace("mm.mean");

    FieldRecords& fields = rows.fields;
    if (!result.resident_low && f.curvature_field) {
        // This has to follow the weighting loop, or the field's output would be scaled by the
        // texel weights. Both calls work on curvature_raw over the whole image, rows 0 to height.
        field_curvature_rows(fields.positions, fields.normals, 0, fields.valid, width, height,
                             run.prepared.curvature_radius, 0, height, result.curvature_raw, run.ctx.threads);
        build_mesh_field(low, result.hit, width, height, s.udim, result.scale, s.curvature_multiplier,
                         result.curvature_raw);
        memtrace("mm.field.curvature");
    }
    if (!result.resident_low && f.ao_field) {
        // The frame callback keeps references to the low mesh and to fields.triangles, so the
        // records may be reset only after this call.
        field_ao_rows(fields.normals, 0, fields.valid, triangle_frames(low, fields.triangles, 0), result.hit,
                      result.ao_raw, width, height, 0, height, run.ctx.threads);
        memtrace("mm.field.ao");
    }
    fields = FieldRecords{};

    // The trace time covers the band set-up, the bands, the means and the fields. Tone mapping has
    // its own watch.
    result.seconds_trace = traced_watch.seconds();
    const Stopwatch tone_watch;
    tonemap_mesh_maps(result, s);
    // In a low-as-high bake the traced surface is the low mesh itself, so the height map is set to
    // one constant, the middle code 32768 of the 16-bit range. The fill follows the tone mapping
    // so that its codes are the ones that remain.
    if (lah && s.height_enabled)
        std::fill(result.height_map.codes.begin(), result.height_map.codes.end(), uint16_t{32768});
    result.seconds_tonemap = tone_watch.seconds();
    memtrace("mm.tonemapped");
}

}  // namespace kr::meshmaps
