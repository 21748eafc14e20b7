// The mesh-maps job report, built once after the writers, member by member in its fixed order.
#include "meshmaps/job/job_report.h"

#include "core/json.h"
#include "meshmaps/experiments.h"
#include "meshmaps/job/job_admission.h"
#include "pipeline/pipeline_report.h"

namespace kr::meshmaps_job {
namespace {

// The block functions append members to the string they are given, and json_object closes that
// string at the end. A nested object is therefore built in a string of its own and added raw. A
// member's place in the report is simply the moment its call runs, so moving a line moves the key.
void add_u(std::string& o, const char* key, uint64_t v) { json_add_uint(o, key, v); }
void add_d(std::string& o, const char* key, double v) { json_add_double(o, key, v); }
// Writes a flag as the number 1 or 0. Other flags in the report go through json_add_bool instead,
// so switching one from one form to the other changes the value type a client reads.
void add_b01(std::string& o, const char* key, bool v) { json_add_uint(o, key, v ? 1 : 0); }

// Mixes what was asked for (the request and settings) with what the bake did (the result).
// "backend" here is only the request; memory_block adds "backend_effective" for what was in use at
// the end.
void identity_block(std::string& o, const MeshMapsResult& r, const MeshMapsSettings& s, const Request& q,
                    const ReportFacts& f) {
    json_add_string(o, "tracer", f.tracer);
    json_add_string(o, "backend", q.backend_gpu ? "gpu" : "cpu");
    // Judged by whether the settings carry a primary tracer link, independently of the requested
    // backend on the line before.
    json_add_string(o, "primary", s.links.primary_tracer ? "gpu" : "cpu");
    add_u(o, "width", static_cast<uint64_t>(r.width));
    add_u(o, "height", static_cast<uint64_t>(r.height));
    add_d(o, "scale", r.scale);
    add_d(o, "front", r.front);
    add_d(o, "rear", r.rear);
    add_u(o, "texels_covered", r.texels_covered);
    add_u(o, "matched_groups", r.matched_groups);
    add_u(o, "unmatched_low_objects", r.unmatched_low_objects);
    add_u(o, "primary_rays", r.primary_rays);
    add_u(o, "secondary_rays", r.secondary_rays);
    add_u(o, "secondary_cpu_jobs", r.secondary_cpu_jobs);
    add_u(o, "secondary_uncertain_jobs", r.secondary_uncertain_jobs);
    // "compact_low" and "effective_compact" carry the same result field, while "requested_compact"
    // comes from the settings. A request of 1 with an effective 0 means the compact form was asked
    // for but not used.
    add_b01(o, "compact_low", r.compact_low);
    add_b01(o, "requested_compact", s.gpu_compact != 0);
    add_b01(o, "effective_compact", r.compact_low);
    json_add_string(o, "compact_fallback", r.compact_fallback);
    add_b01(o, "requested_resident", s.gpu_resident != 0);
    add_b01(o, "resident_auto", r.resident_auto);
    add_b01(o, "resident_low", r.resident_low);
    json_add_string(o, "resident_fallback", r.resident_fallback);
    add_u(o, "resident_check_samples", r.resident_check_samples);
    add_u(o, "resident_check_mismatches", r.resident_check_mismatches);
}

// Gathers times from the bake result, the loader and the job runner. Padding time is absent here,
// because optional_inputs_block writes it only for a job with a dilation.
void timing_block(std::string& o, const MeshMapsResult& r, const ReportFacts& f) {
    add_d(o, "seconds_secondary_cpu", r.seconds_secondary_cpu);
    add_d(o, "seconds_load", f.seconds_load);
    add_d(o, "seconds_read_low", f.load.seconds_read_low);
    add_d(o, "seconds_read_high", f.load.seconds_read_high);
    add_d(o, "seconds_bvh", f.seconds_bvh);
    add_u(o, "mesh_cache_hits", f.load.mesh_cache_hits);
    add_d(o, "seconds_setup", r.seconds_setup);
    add_d(o, "seconds_trace", r.seconds_trace);
    add_d(o, "seconds_primary", r.seconds_primary);
    add_d(o, "seconds_primary_gpu", r.seconds_primary_gpu);
    add_d(o, "seconds_secondary", r.seconds_secondary);
    add_d(o, "seconds_tonemap", r.seconds_tonemap);
    add_d(o, "seconds_write", f.seconds_write);
}

// Every member here depends on a condition, so a reader must take a missing key as "did not apply"
// rather than as zero.
void optional_inputs_block(std::string& o, const MeshMapsResult& r, const MeshMapsSettings& s, const Request& q,
                           const ReportFacts& f) {
    if (!f.id_attributes.empty()) json_add_string(o, "id_attributes", f.id_attributes);
    // The check switch alone is enough to bring in these members, even with the GPU primary itself
    // off.
    if (s.gpu_primary || s.gpu_primary_check) {
        // The first match wins. Without a GPU primary tracer the mode is "cpu" whatever the
        // settings ask for, and v3 is tested before exact, so with a tracer and both switches set
        // the result is "gpu-exact-v3". With a tracer and neither switch it is "gpu-hw-v1".
        const char* mode = !f.gpu_primary_set_up    ? "cpu"
                           : s.gpu_primary_v3       ? "gpu-exact-v3"
                           : s.gpu_primary_exact    ? "gpu-exact-v2"
                                                    : "gpu-hw-v1";
        json_add_string(o, "primary_mode", mode);
        add_u(o, "primary_certified", r.primary_certified);
        add_u(o, "primary_ambiguous", r.primary_ambiguous);
        add_u(o, "primary_refused", r.primary_refused);
        add_u(o, "primary_f64_differs", r.primary_f64_differs);
        add_u(o, "primary_check_rays", r.primary_check_rays);
        add_u(o, "primary_check_triangle", r.primary_check_triangle);
        add_u(o, "primary_check_uvt", r.primary_check_uvt);
        add_u(o, "primary_miss_traced", r.primary_miss_traced);
        add_u(o, "primary_miss_found", r.primary_miss_found);
        add_u(o, "primary_check_gpu_miss", r.primary_check_gpu_miss);
        add_u(o, "primary_check_cpu_miss", r.primary_check_cpu_miss);
    }
    // Tested apart from the block above: with the v3 switch on but both primary switches off,
    // these members appear without a "primary_mode".
    if (s.gpu_primary_v3) {
        const ExactV3PrimaryReport& v = f.v3;
        add_u(o, "v3_fallback", v.fallback ? 1 : 0);
        json_add_string(o, "v3_fallback_reason", v.fallback_reason);
        add_u(o, "v3_builds", v.builds);
        add_u(o, "v3_boxes", v.boxes);
        add_d(o, "v3_seconds_build", v.seconds_build);
        add_d(o, "v3_seconds_aabb", v.seconds_aabb);
        add_d(o, "v3_seconds_blas", v.seconds_blas);
        add_d(o, "v3_seconds_compact", v.seconds_compact);
        add_d(o, "v3_seconds_tlas", v.seconds_tlas);
        add_u(o, "v3_aabb_bytes", v.aabb_bytes);
        add_u(o, "v3_blas_bytes", v.blas_bytes);
        add_u(o, "v3_blas_scratch_bytes", v.blas_scratch_bytes);
        add_u(o, "v3_blas_compacted_bytes", v.blas_compacted_bytes);
        add_u(o, "v3_tlas_bytes", v.tlas_bytes);
        add_u(o, "v3_vram_before", v.vram_before);
        add_u(o, "v3_vram_peak", v.vram_peak);
        add_u(o, "v3_vram_after", v.vram_after);
        add_u(o, "v3_vram_budget", v.vram_budget);
    }
    if (q.dilation > 0) {
        add_u(o, "dilation", q.dilation);
        add_d(o, "seconds_padding", f.seconds_padding);
    }
}

// Sets requested values beside effective ones for the budget policy, the writers and the backend,
// so that a job that had to step down can be recognised from its report.
void memory_block(std::string& o, const MeshMapsResult& r, const Request& q, const ReportFacts& f) {
    // The pointer in the facts starts out null and is dereferenced without a test, so the caller
    // must set it, and keep the budget alive, until job_report returns.
    const MemoryBudget& b = *f.budget;
    // An unlimited budget is written as 0 instead of the shifted sentinel value. Other limits are
    // cut to whole MiB, so 1,572,864 bytes reads as 1, and a limit below 1 MiB also reads as 0.
    add_u(o, "memory_budget_mb", b.limit_bytes == kNoLimit ? 0 : b.limit_bytes >> 20);
    add_u(o, "band_rows", static_cast<uint64_t>(r.band_rows));
    add_u(o, "band_retries", static_cast<uint64_t>(r.band_retries));
    json_add_bool(o, "bands_pipelined", r.bands_pipelined);
    json_add_bool(o, "gpu_fallback_cpu", f.gpu_fallback);
    json_add_bool(o, "low_memory", b.has_notices());
    json_add_raw(o, "memory_notices", notices_to_json(b.notices()));
    json_add_string(o, "memory_limited_by", b.limited_by);
    add_u(o, "budget_policy_requested", static_cast<uint64_t>(f.budget_policy_requested));
    add_u(o, "budget_policy_effective", static_cast<uint64_t>(b.policy()));
    json_add_raw(o, "memory_budget", b.to_json());
    add_u(o, "writers_wanted", f.writers.wanted);
    add_u(o, "writers_used", f.writers.used);
    add_u(o, "caches_released", f.caches_released);
    json_add_string(o, "bvh_build", bvh_build_label(f.bvh_options));
    // The shift by 20 rounds down: a peak of 3,670,016 bytes (3.5 MiB) is reported as 3.
    add_u(o, "bvh_peak_mb", f.bvh_peak_bytes >> 20);
    add_u(o, "bvh_held_mb", f.bvh_held_bytes >> 20);
    // Queried at this point rather than taken from the facts, so the figure belongs to the moment
    // the report is built.
    add_u(o, "peak_private_mb", peak_private_bytes() >> 20);
    json_add_string(o, "backend_requested", q.backend_gpu ? "gpu" : "cpu");
    // Depends on whether a GPU evaluator still exists at report time. A GPU request that ended
    // without one reads "gpu" requested and "cpu" effective.
    json_add_string(o, "backend_effective", f.gpu_evaluator ? "gpu" : "cpu");
    json_add_string(o, "gpu_failure_policy", failure_policy_name(q.gpu_failure_policy));
    // This object is written whether or not a fall-back happened; cause and stage then keep their
    // default "none". "occurred" repeats the flag given above as "gpu_fallback_cpu".
    std::string fallback;
    json_add_bool(fallback, "occurred", f.gpu_fallback);
    json_add_string(fallback, "cause", f.fallback_cause);
    json_add_string(fallback, "stage", f.fallback_stage);
    json_add_raw(o, "gpu_fallback", json_object(fallback));
    add_u(o, "band_shrinks", static_cast<uint64_t>(r.band_shrinks));
    add_u(o, "device_recreates", f.device_recreates);
    json_add_bool(o, "compact_bvh_used", f.bvh_options.compact != 0);
    std::string env;
    for (const auto& [name, value] : experimental_env()) json_add_string(env, name, value);
    json_add_raw(o, "experimental_env", json_object(env));
}

// Runs only for a job that requested the GPU. The times and counters come from the evaluator's
// statistics in the facts, except the CPU fall-back counts, which the bake result holds.
void gpu_block(std::string& o, const MeshMapsResult& r, const ReportFacts& f) {
    const MeshMapsGpuTimes& g = f.gpu;
    add_d(o, "seconds_gpu_setup", f.seconds_gpu_setup);
    add_d(o, "seconds_gpu_wait", f.seconds_gpu_wait);
    add_d(o, "seconds_gpu_upload", g.seconds_upload);
    add_u(o, "gpu_upload_bytes", g.upload_bytes);
    add_d(o, "seconds_gpu_busy", g.seconds_busy);
    add_d(o, "seconds_gpu_call", g.seconds_call);
    add_d(o, "seconds_gpu_pipeline_setup", g.seconds_pipeline_setup);
    add_u(o, "gpu_pipeline_builds", g.pipeline_builds);
    add_u(o, "gpu_batches", g.batches);
    add_d(o, "seconds_gpu_prologue", g.seconds_prologue);
    add_d(o, "seconds_gpu_result_alloc", g.seconds_result_alloc);
    add_d(o, "seconds_gpu_pack", g.seconds_pack);
    add_d(o, "seconds_gpu_lock", g.seconds_lock);
    add_d(o, "seconds_gpu_record", g.seconds_record);
    add_d(o, "seconds_gpu_submit", g.seconds_submit);
    add_d(o, "seconds_gpu_fence_wait", g.seconds_fence_wait);
    add_d(o, "seconds_gpu_readback", g.seconds_readback);
    add_d(o, "seconds_gpu_decode", g.seconds_decode);
    add_u(o, "gpu_readback_bytes", g.readback_bytes);
    add_u(o, "gpu_ring_slots", g.ring_slots);
    add_u(o, "gpu_reused_jobs", g.reused_jobs);
    add_u(o, "gpu_reused_job_bytes", g.reused_job_bytes);
    add_u(o, "gpu_plain_buffer_bytes", g.plain_buffer_bytes);
    add_u(o, "gpu_ring_buffer_bytes", g.ring_buffer_bytes);
    add_u(o, "resident_bands", g.resident_bands);
    add_d(o, "seconds_resident_readback", g.seconds_resident_readback);
    add_u(o, "resident_readback_bytes", g.resident_readback_bytes);
    add_u(o, "resident_gpu_bytes", g.resident_gpu_bytes);
    add_u(o, "gpu_device_epoch", f.gpu_device_epoch);
    // Either condition is enough. With 0 out-of-memory events and 3 CPU fall-back calls the object
    // still appears, showing "gpu_oom_events" as 0.
    if (g.gpu_oom_events > 0 || r.cpu_fallback_calls > 0) {
        std::string oom;
        add_u(oom, "gpu_oom_events", g.gpu_oom_events);
        add_u(oom, "gpu_shrink_retries", g.gpu_shrink_retries);
        add_u(oom, "min_batch_reached", g.min_batch_reached);
        add_u(oom, "last_capacity", g.last_capacity);
        add_u(oom, "cpu_fallback_calls", r.cpu_fallback_calls);
        add_u(oom, "cpu_fallback_jobs", r.cpu_fallback_jobs);
        json_add_raw(o, "gpu_oom", json_object(oom));
    }
    // The per-stage resident times are left out when no band was resident; "resident_bands" above
    // is written regardless and tells the two cases apart.
    if (g.resident_bands > 0) {
        add_d(o, "seconds_resident_cover_gpu", g.seconds_resident_cover_gpu);
        add_d(o, "seconds_resident_main_gpu", g.seconds_resident_main_gpu);
        add_d(o, "seconds_resident_bent_gpu", g.seconds_resident_bent_gpu);
        add_d(o, "seconds_resident_reduce_gpu", g.seconds_resident_reduce_gpu);
    }
}

// A work count when every resident band came back whole, else "unavailable".
void put_gpu_field(std::string& o, const MeshMapsResult& r, const char* key, uint64_t n) {
    // The value's type depends on this flag, a number or a string, so a client must check the type
    // before calculating with it. A plain 0 would look like a bake that had no such work.
    if (r.resident_complete) {
        add_u(o, key, n);
    } else {
        json_add_string(o, key, "unavailable");
    }
}

// Builds the work account in a string of its own and returns it as a closed object. It separates
// rays actually counted from nominal ones, which are worked out as rays per job times jobs.
std::string work_object(const MeshMapsResult& r, const MeshMapsSettings& s) {
    std::string w;
    json_add_string(w, "accounting_scope", "whole_bake");
    add_u(w, "output_width", static_cast<uint64_t>(r.width));
    add_u(w, "output_height", static_cast<uint64_t>(r.height));
    const uint64_t aa = static_cast<uint64_t>(r.aa);
    add_u(w, "aa_side", aa);
    add_u(w, "aa_location_count", aa * aa);
    // The side count is squared because each texel has aa x aa locations: 2048 x 1024 with a side
    // of 2 gives 8,388,608. The factors are widened before multiplying, since 16384 x 16384 with a
    // side of 4 already gives 4,294,967,296, one more than 32 bits can hold.
    add_u(w, "total_raster_locations", uint64_t(r.width) * uint64_t(r.height) * aa * aa);
    add_u(w, "covered_raster_locations", r.covered_raster_locations);
    add_u(w, "hit_locations", r.hit_locations);
    put_gpu_field(w, r, "secondary_jobs", r.secondary_jobs);
    put_gpu_field(w, r, "bent_jobs", r.bent_jobs);
    // A negative count becomes 0. Cast directly, it would wrap to a huge unsigned number and spoil
    // the products in "rays_by_map_nominal" too.
    const auto nominal = [](int32_t n) { return static_cast<uint64_t>(n < 0 ? 0 : n); };
    std::string directions;
    add_u(directions, "ao", nominal(r.ao_rays_nominal));
    add_u(directions, "thickness", nominal(r.thickness_rays_nominal));
    add_u(directions, "curvature", nominal(r.curvature_rays_nominal));
    add_u(directions, "bent", nominal(r.bent_rays_nominal));
    json_add_raw(w, "directions_per_job", json_object(directions));
    add_u(w, "primary_rays_actual", r.primary_rays_actual);
    add_u(w, "secondary_rays_actual", r.secondary_rays);
    add_u(w, "gpu_bent_rays_actual", r.gpu_bent_rays);
    // Secondary rays include the GPU bent rays, and primary rays include the CPU bent rays, so
    // both are split by subtraction. With 5,000 secondary of which 1,500 bent, and 1,000 primary
    // of which 800 actual, the parts are 3,500 + 1,500 + 800 + 200, which equals the total of
    // 6,000. The subtractions are unsigned, so a part must not exceed its whole.
    add_u(w, "secondary_main_rays_actual", r.secondary_rays - r.gpu_bent_rays);
    add_b01(w, "shared_band_jobs", r.shared_band_jobs);
    add_u(w, "cpu_bent_rays_actual", r.primary_rays - r.primary_rays_actual);
    add_u(w, "rays_actual_total", r.secondary_rays + r.primary_rays);
    std::string by_map;
    // AO, thickness and curvature share one job count, while bent normals have their own. At 64
    // nominal AO rays and 1,000,000 secondary jobs this gives 64,000,000. When the job counts are
    // incomplete the products are "unavailable" as well.
    put_gpu_field(by_map, r, "ao", nominal(r.ao_rays_nominal) * r.secondary_jobs);
    put_gpu_field(by_map, r, "thickness", nominal(r.thickness_rays_nominal) * r.secondary_jobs);
    put_gpu_field(by_map, r, "curvature", nominal(r.curvature_rays_nominal) * r.secondary_jobs);
    put_gpu_field(by_map, r, "bent", nominal(r.bent_rays_nominal) * r.bent_jobs);
    json_add_raw(w, "rays_by_map_nominal", json_object(by_map));
    std::string stages;
    json_add_string(stages, "coverage", r.coverage_gpu ? "gpu" : "cpu");
    json_add_string(stages, "primary", backend_label(r.primary_gpu, r.primary_cpu));
    // Bent work counts as secondary. Bent jobs without the GPU bent flag mark the CPU as used, so
    // a GPU secondary pass with 500 such bent jobs reads "cpu+gpu".
    json_add_string(stages, "secondary",
                    backend_label(r.secondary_gpu || r.bent_gpu, r.secondary_cpu || (r.bent_jobs > 0 && !r.bent_gpu)));
    // The CPU side is fixed to true, so this stage reads "cpu" or "cpu+gpu" but not "gpu" alone.
    json_add_string(stages, "reduction", backend_label(r.reduction_gpu, true));
    json_add_raw(w, "backend_by_stage", json_object(stages));
    std::string policy;
    json_add_string(policy, "direction_budget", "FullSubsampleV1");
    json_add_string(policy, "gpu_math", "LegacyExactArithmetic");
    // The only policy member that follows the settings; the two before it are fixed texts.
    json_add_string(policy, "lah_gpu", s.gpu_exact ? "exact" : "keep");
    json_add_raw(w, "policy", json_object(policy));
    std::string dedup;
    add_u(dedup, "normal_memo_calls", r.normal_memo_calls);
    add_u(dedup, "normal_memo_reuses", r.normal_memo_reuses);
    add_u(dedup, "filter_refine_calls", r.filter_refine_calls);
    add_u(dedup, "final_refine_calls", r.final_refine_calls);
    add_u(dedup, "final_refine_cache_hit", r.final_refine_cache_hit);
    add_u(dedup, "final_refine_cache_miss", r.final_refine_cache_miss);
    json_add_raw(w, "cpu_dedup", json_object(dedup));
    return json_object(w);
}

}  // namespace

// The combined case must be tested first, or a stage that used both would be reported as "gpu"
// only. With neither flag set the answer is "none".
const char* backend_label(bool gpu, bool cpu) {
    if (gpu && cpu) return "cpu+gpu";
    if (gpu) return "gpu";
    return cpu ? "cpu" : "none";
}

// Unlisted numbers fall through to "fallback", which is also the name for the request's default of
// 0.
const char* failure_policy_name(uint32_t policy) {
    if (policy == 1) return "fail-fast";
    if (policy == 2) return "retry-then-fail";
    return "fallback";
}

// The order of the block calls is the key order clients see, so a new member must be placed with
// care. The facts must be complete beforehand, including the write time and writer counts, because
// nothing is added once the string is closed.
std::string job_report(const MeshMapsResult& r, const MeshMapsSettings& s, const Request& q, const ReportFacts& f) {
    std::string o;
    identity_block(o, r, s, q, f);
    timing_block(o, r, f);
    optional_inputs_block(o, r, s, q, f);
    memory_block(o, r, q, f);
    // The gate is the request, not the effective backend, so a job that fell back to the CPU still
    // reports its GPU statistics.
    if (q.backend_gpu) gpu_block(o, r, f);
    // Present when either filter is in force: a non-empty material list or a UV tile other than 0.
    if (!s.raster_materials.empty() || s.uv_tile != 0)
        json_add_raw(o, "raster_filter", materials_json(s.raster_materials, s.uv_tile));
    std::string coverage;
    add_u(coverage, "texels", f.coverage.texels);
    add_u(coverage, "hits", f.coverage.hits);
    add_u(coverage, "filled", f.coverage.filled);
    json_add_raw(o, "coverage", json_object(coverage));
    // A missing key here means that nothing was skipped.
    if (f.stacked_skipped > 0) add_u(o, "stacked_skipped", f.stacked_skipped);
    // Written only for Y-up output; without the key the up axis is z, the request's default.
    if (q.world_normal_up_y) json_add_string(o, "world_normal_up", "y");
    json_add_raw(o, "work", work_object(r, s));
    return json_object(o);
}

}  // namespace kr::meshmaps_job
