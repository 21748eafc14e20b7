// The mesh-maps bake driver: set-up, the CPU band loop with its recovery from failed bands,
// and the finish (means, low-as-high fields, tone mapping).
#include "meshmaps/bake_mesh_maps.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <future>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

#include "bake/trace_counters.h"
#include "core/error.h"
#include "core/memory_budget.h"
#include "core/parallel.h"
#include "core/stopwatch.h"
#include "mesh/mesh_utils.h"
#include "meshmaps/band_evaluation.h"
#include "meshmaps/bake_setup.h"
#include "meshmaps/bake_state.h"
#include "meshmaps/lah_fields.h"
#include "meshmaps/primary_pass.h"
#include "meshmaps/secondary_inputs.h"
#include "meshmaps/tonemap.h"

namespace kr {
namespace {

using namespace meshmaps;

constexpr uint64_t kBatchSubsamples = 8388608;   // larger bands trace per sample on the CPU
constexpr uint64_t kBytesPerSubsample = 256;
constexpr uint64_t kBytesPerLowSurfaceSubsample = 400;
constexpr int kMaxSide = 65536;

void check_cancel(const MeshMapsSettings& s) {
    if (s.cancel != nullptr && s.cancel->load()) throw Cancelled();
}

uint64_t sorted_groups_shared(std::vector<int32_t> low_groups, std::vector<int32_t> high_groups) {
    std::sort(low_groups.begin(), low_groups.end());
    low_groups.erase(std::unique(low_groups.begin(), low_groups.end()), low_groups.end());
    std::sort(high_groups.begin(), high_groups.end());
    high_groups.erase(std::unique(high_groups.begin(), high_groups.end()), high_groups.end());
    return count_shared_groups(low_groups.data(), low_groups.data() + low_groups.size(), high_groups);
}

template <typename T>
void release(std::vector<T>& v) {
    std::vector<T>().swap(v);
}

}  // namespace

MeshMapsResult bake_mesh_maps(const Mesh& low, const Mesh& high, const Tracer& tracer, const MeshMapsSettings& s,
                              const MeshMapsSecondaryEvaluator& secondary, const MeshMapsResidentEvaluator& resident) {
    const Stopwatch entry;
    validate_mesh_maps_settings(s);
    const TraceCounters counters_before = tracer_counters();
    if ((s.normal_map != nullptr && !s.low_as_high) ||
        (s.curvature_from_normal_map && !(s.low_as_high && s.normal_map != nullptr)))
        throw Error("normal-map baking requires low-as-high and a normal map");

    const bool lah = s.low_as_high != 0;
    const Mesh& surface = lah ? low : high;
    NameGroups groups;
    if (needs_name_groups(s)) {
        if (!tracer.has_name_groups()) throw Error("meshmaps: name filters require tracer name groups");
        groups = match_name_groups(low, surface, s.low_suffix, lah ? s.low_suffix : s.high_suffix, s.match_objects);
        if (!s.match_by_name) {
            // The groups then serve only the same-name rules of the secondary rays.
            groups.low_object_groups.clear();
            groups.unmatched_low_objects = 0;
        }
    }
    const LowPrep prep(low, groups.low_object_groups, s);

    MeshMapsResult result;
    result.unmatched_low_objects = groups.unmatched_low_objects;
    if (s.match_by_name)
        result.matched_groups = sorted_groups_shared(groups.low_object_groups, groups.high_triangle_groups);

    const int width = s.width;
    const int height = s.height;
    const int aa = s.aa;
    const float scale = static_cast<float>(mesh_diagonal(surface));
    result.scale = scale;
    const RayDistances distances = make_ray_distances(s, s.relative_scale ? scale : 1.0f);
    result.front = distances.front;
    result.rear = distances.rear;
    if (width > kMaxSide || height > kMaxSide) throw Error("meshmaps: at most 65536 texels per side");

    Prepared prepared = prepare_parameters(s, low, prep, scale);

    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    result.width = width;
    result.height = height;
    result.hit.assign(n, 0);
    result.empty.assign(n, 0);
    result.height_raw.assign(n, 0.0f);
    result.ao_raw.assign(n, 0.0f);
    result.thickness_raw.assign(n, 0.0f);
    result.curvature_raw.assign(n, 0.0f);
    const bool direct16 = s.compact_vector_maps != 0;
    const auto vector_plane = [&](bool on, std::vector<float>& plane, MapU16& map) {
        if (!on) return;
        if (direct16) map = MapU16(width, height, 3);
        else plane.assign(3 * n, 0.0f);
    };
    vector_plane(s.world_normal_enabled, result.world_normal_raw, result.world_normal_map);
    vector_plane(s.bent_enabled, result.bent_normals_raw, result.bent_normals_map);
    vector_plane(s.position_enabled, result.position_raw, result.position_map);
    vector_plane(wants_id_map(s), result.id_raw, result.id_map);

    BakeContext ctx;
    ctx.low = &low;
    ctx.traced = &surface;
    ctx.tracer = &tracer;
    ctx.settings = &s;
    ctx.prep = &prep;
    ctx.prepared = &prepared;
    ctx.groups = &groups;
    ctx.distances = distances;
    ctx.width = width;
    ctx.height = height;
    ctx.aa = aa;
    ctx.threads = std::max(resolve_thread_count(s.threads), 1);
    ctx.tile_u = (s.udim - 1001) % 10;
    ctx.tile_v = (s.udim - 1001) / 10;
    position_normalisation(s, low, ctx.centre, ctx.position_scale);

    result.seconds_setup = entry.seconds();
    memtrace("mm.setup");
    const Stopwatch traced_watch;

    BakeFlags& f = ctx.flags;
    f.low_as_high = lah;
    f.main_jobs = s.ao_enabled || s.thickness_enabled || s.curvature_enabled;
    f.bent = s.bent_enabled != 0;
    f.bent_by_evaluator = f.bent && static_cast<bool>(secondary);
    f.shared_bent = f.bent_by_evaluator && f.main_jobs && !lah;
    if (f.shared_bent) f.job_share_stamps = s.share_gpu_jobs || env_string("KR_MESHMAPS_GPU_JOB_SHARE") == "1";
    result.shared_band_jobs = f.job_share_stamps;
    f.normal_memo = env_flag("KR_MESHMAPS_NORMAL_MEMO");
    f.direct16 = direct16;
    f.id = wants_id_map(s);
    f.keep_checks = s.gpu_primary_exact || s.gpu_primary_check;

    std::vector<TriangleUvGradient> gradients;
    if (lah) gradients = triangle_uv_gradients(low);
    ctx.gradients = &gradients;
    const uint64_t wanted_subsamples = band_subsamples(s);
    const uint64_t row_subsamples =
        static_cast<uint64_t>(width) * static_cast<uint64_t>(aa) * static_cast<uint64_t>(aa);

    // The resident band loop arrives with the GPU mesh-map evaluators; until then no resident
    // evaluator counts as available and the decision reports why.
    (void)resident;
    const GpuPaths paths =
        decide_gpu_paths(s, GpuPathInputs{&low, &high, !prepared.normal_field.empty(), static_cast<bool>(secondary),
                                          false});
    f.compact = paths.compact;
    result.compact_low = paths.compact;
    result.compact_fallback = paths.compact_fallback;
    result.resident_low = paths.resident;
    result.resident_auto = paths.resident_auto;
    result.resident_fallback = paths.resident_fallback;

    const uint64_t bytes = lah && !f.compact ? kBytesPerLowSurfaceSubsample : kBytesPerSubsample;
    const BandPlan plan =
        plan_bands(s, wanted_subsamples, bytes, static_cast<bool>(secondary) && s.pipeline_bands, ctx.threads);
    MemoryBudget own_budget;
    MemoryBudget& budget = s.budget != nullptr ? *s.budget : own_budget;

    f.curvature_field = lah && s.curvature_from_normal_map && s.curvature_enabled;
    f.ao_field = lah && s.normal_map != nullptr && s.ao_enabled;
    RowStores rows;
    rows.jobs.resize(static_cast<size_t>(height));
    if (f.bent_by_evaluator) {
        rows.bent_jobs.resize(static_cast<size_t>(height));
        rows.bent_samples.resize(static_cast<size_t>(height));
    }
    if (lah) rows.low_surfaces.resize(static_cast<size_t>(height));
    rows.counters.resize(static_cast<size_t>(height));
    if (f.keep_checks) rows.checks.resize(static_cast<size_t>(height));
    rows.weights.assign(n, 0.0f);
    if (f.curvature_field || f.ao_field) {
        rows.fields.valid.assign(n, 0);
        rows.fields.positions.assign(n, Vec3f{});
        rows.fields.normals.assign(n, Vec3f{});
        if (f.ao_field) rows.fields.triangles.assign(n, -1);
    }
    const bool reporting = s.band_rows_hook && s.band_rows_limit > 0 && !f.curvature_field && !f.ao_field;

    MeshMapsSecondaryInputs main_inputs;
    MeshMapsSecondaryInputs bent_inputs;
    if (secondary) main_inputs = stamp_secondary_inputs(make_secondary_inputs(s, prepared, groups));
    if (f.bent_by_evaluator) {
        bent_inputs = fill_noise_inputs(s, prepared, groups);
        bent_inputs.th_dirs = main_inputs.th_dirs;
        bent_inputs.cv_dirs = main_inputs.cv_dirs;
    }
    make_curvature_image(prepared, s, prep, gradients, static_cast<bool>(secondary), ctx.threads);
    if (secondary && !prepared.cv_image.pixels.empty()) {
        // The image exists only now; the GPU evaluator reads it from its inputs.
        main_inputs.cv_image = prepared.cv_image.pixels;
        main_inputs.cv_image_width = static_cast<uint32_t>(prepared.cv_image.width);
        main_inputs.cv_image_height = static_cast<uint32_t>(prepared.cv_image.height);
    }
    const Tracer* batch_tracer = s.primary_tracer != nullptr && s.primary_tracer->is_gpu() && !lah &&
                                         groups.low_object_groups.empty()
                                     ? s.primary_tracer
                                     : nullptr;
    if (f.compact) fill_compact_inputs(s, prep, main_inputs, f.bent_by_evaluator ? &bent_inputs : nullptr);
    memtrace("mm.inputs");

    // Band loop state. Everything a background band evaluation writes is declared above the
    // future that runs it, so that an exception leaving the bake first waits for the task.
    int band_rows = plan.rows;
    bool pipelined = plan.pipelined;
    int rows_done = 0;
    int rows_reported = 0;
    int pending_end = 0;
    int oom_retries = 0;
    PrimaryBand band;
    std::vector<MeshMapsJob> band_jobs;
    std::vector<LowSurface> band_lows;
    const BandEvaluation evaluation{&ctx, &secondary, &main_inputs, &bent_inputs, &rows, &result, &budget};
    std::future<std::vector<MeshMapsJob>> pending;

    const auto report_rows = [&](int done) {
        rows_done = done;
        if (reporting && done > rows_reported) {
            s.band_rows_hook(rows_reported, done - rows_reported, result, rows.weights);
            rows_reported = done;
        }
    };

    // A failed band: collect the background band, shrink, clear every row not finished and
    // resume from the last finished row.
    const auto recover = [&](int y0, int failed_rows, const char* reason, std::exception_ptr error) -> int {
        if (pending.valid()) {
            try {
                pending.get();
                report_rows(pending_end);
            } catch (const std::bad_alloc&) {
            } catch (const OutOfMemory&) {
            }
        }
        if (band_rows < 2 && !pipelined) std::rethrow_exception(error);
        if (std::string_view(reason) == "gpu_out_of_memory") {
            if (s.gpu_oom_retries >= 0 && oom_retries >= s.gpu_oom_retries) std::rethrow_exception(error);
            ++oom_retries;
            ++result.band_shrinks;
        }
        const int old_rows = band_rows;
        band_rows = std::max(1, band_rows / 2);
        pipelined = false;
        clear_band_rows(ctx, rows, result, rows_done, std::min(y0 + failed_rows, height));
        release(band_jobs);
        release(band_lows);
        ++result.band_retries;
        budget.notice(MemoryNotice{"meshmaps", reason, static_cast<uint64_t>(old_rows) * row_subsamples,
                                   static_cast<uint64_t>(band_rows) * row_subsamples});
        return rows_done;
    };

    const auto run_band = [&](int y, int rows_y) {
        char label[64];
        std::snprintf(label, sizeof label, "mm.band y=%d rows=%d", y, rows_y);
        memtrace(label);
        const Stopwatch band_watch;
        band.y0 = y;
        band.rows = rows_y;
        band.chunk = band_chunk_width(ctx, rows_y, pipelined);
        band.chunks = (width + band.chunk - 1) / band.chunk;
        result.max_row_chunks = std::max(result.max_row_chunks, band.chunks);
        const int items = band.items();
        const auto item_count = static_cast<size_t>(items);
        if (band.chunked()) {
            band.jobs.assign(item_count, {});
            if (f.bent_by_evaluator) {
                band.bent_jobs.assign(item_count, {});
                band.bent_samples.assign(item_count, {});
            }
            if (lah && !f.compact) band.low_surfaces.assign(item_count, {});
        }
        band.counters.assign(item_count, PrimaryCounters{});
        if (f.keep_checks) band.checks.assign(item_count, PrimaryCheck{});

        const uint64_t subsamples = static_cast<uint64_t>(rows_y) * row_subsamples;
        band.batch = batch_tracer != nullptr && subsamples <= kBatchSubsamples;
        if (band.batch) {
            band.samples.resize(subsamples);
            band.queries.resize(subsamples);
            band.hits.resize(subsamples);
            band.valid.resize(subsamples);
            parallel_for(items, ctx.threads, [&](int i) { build_primary_queries(ctx, band, i); });
            check_cancel(s);
            const Stopwatch gpu_watch;
            batch_tracer->trace_batch(band.queries.data(), band.hits.data(), subsamples, ctx.threads);
            result.seconds_primary_gpu += gpu_watch.seconds();
            result.primary_gpu = true;
        } else {
            result.primary_cpu = true;
        }
        parallel_for(items, ctx.threads, [&](int i) { process_primary_item(ctx, band, rows, result, i); });
        check_cancel(s);
        parallel_for(rows_y, ctx.threads, [&](int r) { reduce_primary_row(ctx, band, rows, r); });

        band_jobs.clear();
        if (band.chunked()) append_chunks(band_jobs, band.jobs, 0, item_count);
        else append_chunks(band_jobs, rows.jobs, static_cast<size_t>(y), static_cast<size_t>(rows_y));
        band_lows.clear();
        if (lah && !f.compact) {
            append_chunks(band_lows, rows.low_surfaces, static_cast<size_t>(y), static_cast<size_t>(rows_y));
            if (band_lows.size() != band_jobs.size())
                throw Error("meshmaps: low-surface records do not match the jobs");
        }
        result.seconds_primary += band_watch.seconds();

        if (!pipelined) {
            band_jobs = evaluate_band(evaluation, y, rows_y, false, std::move(band_jobs), std::move(band_lows));
            report_rows(y + rows_y);
        } else {
            if (pending.valid()) {
                pending.get();
                report_rows(pending_end);
            }
            auto task = [&evaluation, y, rows_y, jobs = std::move(band_jobs), lows = std::move(band_lows)]() mutable {
                return evaluate_band(evaluation, y, rows_y, true, std::move(jobs), std::move(lows));
            };
            pending = std::async(std::launch::async, std::move(task));
            pending_end = y + rows_y;
            band_jobs = {};
            band_lows = {};
        }
        band.release_items();
    };

    // The loop is entered again when the last band fails in the final wait: its rows were
    // cleared and must be baked once more.
    int y = 0;
    for (;;) {
        while (y < height) {
            const int rows_y = std::min(band_rows, height - y);
            try {
                run_band(y, rows_y);
                y += rows_y;
            } catch (const std::bad_alloc&) {
                band.release_batch();
                y = recover(y, rows_y, "bad_alloc", std::current_exception());
            } catch (const OutOfMemory& e) {
                band.release_batch();
                y = recover(y, rows_y, e.where == 1 ? "gpu_out_of_memory" : "bad_alloc", std::current_exception());
            } catch (const std::system_error&) {
                if (!pipelined) throw;
                y = recover(y, rows_y, "no_thread", std::current_exception());
            }
        }
        if (!pending.valid()) break;
        try {
            pending.get();
            report_rows(pending_end);
            break;
        } catch (const std::bad_alloc&) {
            y = recover(pending_end, 0, "bad_alloc", std::current_exception());
        } catch (const OutOfMemory& e) {
            y = recover(pending_end, 0, e.where == 1 ? "gpu_out_of_memory" : "bad_alloc", std::current_exception());
        }
    }
    report_rows(rows_done);
    memtrace("mm.bands_done");
    band.release_batch();
    band.release_items();

    result.band_rows = band_rows;
    result.bands_pipelined = pipelined;
    result.aa = aa;
    PrimaryCounters counted;
    for (const PrimaryCounters& row : rows.counters) counted.add(row);
    result.primary_rays = counted.primary_rays;
    result.texels_covered = counted.texels_covered;
    result.covered_raster_locations = counted.covered_raster_locations;
    result.hit_locations = counted.hit_locations;
    result.secondary_jobs = counted.secondary_jobs;
    result.bent_jobs = counted.bent_jobs;
    result.primary_rays_actual = counted.primary_rays_actual;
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
    result.curvature_rays_nominal =
        s.curvature_enabled && !f.curvature_field ? static_cast<int32_t>(s.curvature_rays) : 0;
    result.bent_rays_nominal = s.bent_enabled ? static_cast<int32_t>(s.bent_rays) : 0;
    const TraceCounters counters_after = tracer_counters();
    result.final_refine_cache_hit = counters_after.final_refine_cache_hit - counters_before.final_refine_cache_hit;
    result.final_refine_cache_miss = counters_after.final_refine_cache_miss - counters_before.final_refine_cache_miss;
    result.filter_refine_calls = counters_after.filter_refine_calls - counters_before.filter_refine_calls;
    result.final_refine_calls = counters_after.final_refine_calls - counters_before.final_refine_calls;
    result.normal_memo_calls = counters_after.normal_memo_calls - counters_before.normal_memo_calls;
    result.normal_memo_reuses = counters_after.normal_memo_reuses - counters_before.normal_memo_reuses;
    release(rows.jobs);
    release(rows.bent_jobs);
    release(rows.bent_samples);
    release(rows.low_surfaces);

    // Each texel's job values are summed over its hits' jobs; the mean is over its hits.
    for (size_t t = 0; t < n; ++t) {
        const float w = rows.weights[t];
        result.ao_raw[t] *= w;
        result.thickness_raw[t] *= w;
        result.curvature_raw[t] *= w;
    }
    release(rows.weights);
    memtrace("mm.mean");

    FieldRecords& fields = rows.fields;
    if (f.curvature_field) {
        field_curvature_rows(fields.positions, fields.normals, 0, fields.valid, width, height,
                             prepared.curvature_radius, 0, height, result.curvature_raw, ctx.threads);
        build_mesh_field(low, result.hit, width, height, s.udim, scale, s.curvature_multiplier, result.curvature_raw);
        memtrace("mm.field.curvature");
    }
    if (f.ao_field) {
        const std::vector<int32_t>& triangles = fields.triangles;
        const TexelFrameFn frame = [&](uint64_t texel, float* out) {
            const int32_t tri = triangles[texel];
            if (tri < 0) {
                std::fill_n(out, 8, 0.0f);
                return;
            }
            triangle_uv_frame(low, static_cast<uint32_t>(tri), out);
        };
        field_ao_rows(fields.normals, 0, fields.valid, frame, result.hit, result.ao_raw, width, height, 0, height,
                      ctx.threads);
        memtrace("mm.field.ao");
    }
    fields = FieldRecords{};

    result.seconds_trace = traced_watch.seconds();
    const Stopwatch tone_watch;
    tonemap_mesh_maps(result, s);
    if (lah && s.height_enabled)
        std::fill(result.height_map.codes.begin(), result.height_map.codes.end(), uint16_t{32768});
    result.seconds_tonemap = tone_watch.seconds();
    memtrace("mm.tonemapped");
    return result;
}

}  // namespace kr
