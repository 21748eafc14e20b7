// The mesh-maps bake driver: its three steps are the set-up (here), the band loop (the CPU band
// loop with its recovery from failed bands, cpu_band_loop.cpp, or the resident band loop,
// resident_band_loop.cpp) and the finish (bake_finish.cpp: means,
// low-as-high fields, tone mapping).
#include "meshmaps/bake_mesh_maps.h"

#include <algorithm>
#include <vector>

#include "bake/trace_counters.h"
#include "core/error.h"
#include "core/memory_budget.h"
#include "core/parallel.h"
#include "core/stopwatch.h"
#include "mesh/mesh_utils.h"
#include "meshmaps/bake_run.h"
#include "meshmaps/bake_setup.h"
#include "meshmaps/secondary_inputs.h"

namespace kr {
namespace {

using namespace meshmaps;

// Bytes the band plan charges per sub-sample. A row 1024 texels wide at aa 2 has 4096 sub-samples,
// which is 1 MiB at 256 bytes and 1638400 bytes at the 400 that low-as-high bakes use outside
// compact mode.
constexpr uint64_t kBytesPerSubsample = 256;
constexpr uint64_t kBytesPerLowSurfaceSubsample = 400;
constexpr int kMaxSide = 65536;

// The vectors are taken by value because sorting and removing duplicates would destroy the
// callers' per-object and per-triangle order. Groups {3,1,3} and {1,1,2,3} reach the count as
// {1,3} and {1,2,3}, so a name used by many triangles counts once.
uint64_t sorted_groups_shared(std::vector<int32_t> low_groups, std::vector<int32_t> high_groups) {
    std::sort(low_groups.begin(), low_groups.end());
    low_groups.erase(std::unique(low_groups.begin(), low_groups.end()), low_groups.end());
    std::sort(high_groups.begin(), high_groups.end());
    high_groups.erase(std::unique(high_groups.begin(), high_groups.end()), high_groups.end());
    return count_shared_groups(low_groups.data(), low_groups.data() + low_groups.size(), high_groups);
}

// The set-up the bake's set-up time covers: the checks, the name groups, the low mesh's
// preparation, the distances and per-bake parameters, the result's planes and the context.
void set_up(BakeRun& run, MeshMapsResult& result, const Mesh& low, const Mesh& high, const Tracer& tracer) {
    const MeshMapsSettings& s = run.s;
    validate_mesh_maps_settings(s);
    // Taken before any preparation, so that the differences in the finish cover the whole bake.
    run.counters_before = tracer_counters();
    // Two combinations are refused: a normal map without low-as-high, and curvature from a normal
    // map when either low-as-high or the map is absent.
    if ((s.links.normal_map != nullptr && !s.low_as_high) ||
        (s.curvature_from_normal_map && !(s.low_as_high && s.links.normal_map != nullptr)))
        throw Error("normal-map baking requires low-as-high and a normal map");

    const bool lah = s.low_as_high != 0;
    // The surface the rays are to find. Name matching, the scale and the context all use it, so a
    // low-as-high bake matches and measures the low mesh against itself.
    const Mesh& surface = lah ? low : high;
    NameGroups& groups = run.groups;
    if (needs_name_groups(s)) {
        if (!tracer.has_name_groups()) throw Error("meshmaps: name filters require tracer name groups");
        // Under low-as-high both sides are the low mesh, so its suffix is used for both.
        groups = match_name_groups(low, surface, s.low_suffix, lah ? s.low_suffix : s.high_suffix, s.match_objects);
        if (!s.match_by_name) {
            // The groups then serve only the same-name rules of the secondary rays.
            groups.low_object_groups.clear();
            groups.unmatched_low_objects = 0;
        }
    }
    // Built after the clearing above because it takes the low object groups. The context keeps a
    // pointer to this object inside the optional, which must not be emplaced again during the
    // bake.
    const LowPrep& prep = run.prep.emplace(low, groups.low_object_groups, s);

    result.unmatched_low_objects = groups.unmatched_low_objects;
    if (s.match_by_name)
        result.matched_groups = sorted_groups_shared(groups.low_object_groups, groups.high_triangle_groups);

    const int width = s.width;
    const int height = s.height;
    const float scale = static_cast<float>(mesh_largest_side(surface));
    result.scale = scale;
    // A scale of 1 leaves the distances in mesh units; relative_scale passes the largest side of
    // the traced surface instead.
    const RayDistances distances = make_ray_distances(s, s.relative_scale ? scale : 1.0f);
    result.front = distances.front;
    result.rear = distances.rear;
    if (width > kMaxSide || height > kMaxSide) throw Error("meshmaps: at most 65536 texels per side");

    run.prepared = prepare_parameters(s, low, prep, scale);

    // Both sides are widened before multiplying: the largest permitted map, 65536 by 65536, has
    // 4294967296 texels, which does not fit in 32 bits.
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    run.texels = n;
    result.width = width;
    result.height = height;
    result.hit.assign(n, 0);
    result.empty.assign(n, 0);
    result.height_raw.assign(n, 0.0f);
    result.ao_raw.assign(n, 0.0f);
    result.thickness_raw.assign(n, 0.0f);
    result.curvature_raw.assign(n, 0.0f);
    const bool direct16 = s.compact_vector_maps != 0;
    // An enabled vector map gets one store of three channels per texel, either 16-bit codes or
    // floats. A disabled one leaves both stores empty.
    const auto vector_plane = [&](bool on, std::vector<float>& plane, MapU16& map) {
        if (!on) return;
        if (direct16) map = MapU16(width, height, 3);
        else plane.assign(3 * n, 0.0f);
    };
    vector_plane(s.world_normal_enabled, result.world_normal_raw, result.world_normal_map);
    vector_plane(s.bent_enabled, result.bent_normals_raw, result.bent_normals_map);
    vector_plane(s.position_enabled, result.position_raw, result.position_map);
    vector_plane(wants_id_map(s), result.id_raw, result.id_map);

    BakeContext& ctx = run.ctx;
    ctx.low = &low;
    ctx.traced = &surface;
    ctx.tracer = &tracer;
    ctx.settings = &s;
    ctx.prep = &prep;
    ctx.prepared = &run.prepared;
    ctx.groups = &groups;
    ctx.distances = distances;
    ctx.width = width;
    ctx.height = height;
    ctx.aa = s.aa;
    ctx.threads = std::max(resolve_thread_count(s.threads), 1);
    // UDIM tiles run ten to a row from 1001, so tile 1014 gives an offset of 13, hence u 3 and v
    // 1.
    ctx.tile_u = (s.udim - 1001) % 10;
    ctx.tile_v = (s.udim - 1001) / 10;
    position_normalisation(s, low, ctx.centre, ctx.position_scale);
}

// The set-up of the bands, counted in the trace time: the bake's flags, the GPU paths, the
// row stores, the secondary inputs, the curvature image and then the band plan.
void set_up_bands(BakeRun& run, MeshMapsResult& result, const Mesh& low, const Mesh& high,
                  const MeshMapsResidentEvaluator& resident) {
    const MeshMapsSettings& s = run.s;
    const MeshMapsSecondaryEvaluator& secondary = run.secondary;
    BakeContext& ctx = run.ctx;
    const bool lah = s.low_as_high != 0;
    const size_t n = run.texels;
    const int height = ctx.height;

    // The flags are a reference into the context, so each assignment below is at once visible to
    // everything that receives the context. Later steps read flags set earlier, which fixes the
    // order.
    BakeFlags& f = ctx.flags;
    f.low_as_high = lah;
    f.main_jobs = s.ao_enabled || s.thickness_enabled || s.curvature_enabled;
    f.bent = s.bent_enabled != 0;
    f.bent_by_evaluator = f.bent && static_cast<bool>(secondary);
    // Bent jobs can share a band with the main jobs only if an evaluator takes them, there are
    // main jobs to share with, and the bake is not low-as-high. The job-sharing switches are not
    // consulted otherwise.
    f.shared_bent = f.bent_by_evaluator && f.main_jobs && !lah;
    if (f.shared_bent) f.job_share_stamps = s.share_gpu_jobs || env_string("KR_MESHMAPS_GPU_JOB_SHARE") == "1";
    result.shared_band_jobs = f.job_share_stamps;
    f.normal_memo = env_flag("KR_MESHMAPS_NORMAL_MEMO");
    f.direct16 = s.compact_vector_maps != 0;
    f.id = wants_id_map(s);
    f.keep_checks = s.gpu_primary_exact || s.gpu_primary_check;

    if (lah) run.gradients = triangle_uv_gradients(low);
    ctx.gradients = &run.gradients;
    const uint64_t wanted_subsamples = band_subsamples(s);
    run.row_subsamples =
        static_cast<uint64_t>(ctx.width) * static_cast<uint64_t>(ctx.aa) * static_cast<uint64_t>(ctx.aa);

    // The evaluators count as present only when they hold a callable. The normal field was built
    // in set_up, so whether it is empty is already settled here.
    const GpuPaths paths =
        decide_gpu_paths(s, GpuPathInputs{&low, &high, !run.prepared.normal_field.empty(),
                                          static_cast<bool>(secondary), static_cast<bool>(resident)});
    f.compact = paths.compact;
    result.compact_low = paths.compact;
    result.compact_fallback = paths.compact_fallback;
    result.resident_low = paths.resident;
    result.resident_auto = paths.resident_auto;
    result.resident_fallback = paths.resident_fallback;


    f.curvature_field = low_as_high_curvature_field(s);
    f.ao_field = low_as_high_ao_field(s, s.links.normal_map != nullptr);
    RowStores& rows = run.rows;
    // The row stores have a slot for each row of the whole image, not of one band, so rows can be
    // indexed directly whatever the band size.
    rows.jobs.resize(static_cast<size_t>(height));
    if (f.bent_by_evaluator) {
        rows.bent_jobs.resize(static_cast<size_t>(height));
        rows.bent_samples.resize(static_cast<size_t>(height));
    }
    if (lah) rows.low_surfaces.resize(static_cast<size_t>(height));
    rows.counters.resize(static_cast<size_t>(height));
    if (f.keep_checks) rows.checks.resize(static_cast<size_t>(height));
    // The resident bands write means and size their own field window.
    if (!paths.resident) rows.weights.assign(n, 0.0f);
    // Both paths need the validity plane. The CPU path also records positions and normals for the
    // finish, and triangles for the AO field, where -1 marks a texel without one and
    // triangle_frames answers with a zero frame.
    if (f.curvature_field || f.ao_field) {
        rows.fields.valid.assign(n, 0);
        if (!paths.resident) {
            rows.fields.positions.assign(n, Vec3f{});
            rows.fields.normals.assign(n, Vec3f{});
            if (f.ao_field) rows.fields.triangles.assign(n, -1);
        }
    }
    // The fields change whole planes after the last CPU band, so rows reported band by band would
    // not be final. The hook therefore stays off when either field is on.
    run.reporting = s.links.band_rows_hook && s.links.band_rows_limit > 0 && !f.curvature_field && !f.ao_field;

    Prepared& prepared = run.prepared;
    MeshMapsSecondaryInputs& main_inputs = run.main_inputs;
    MeshMapsSecondaryInputs& bent_inputs = run.bent_inputs;
    if (secondary) main_inputs = stamp_secondary_inputs(make_secondary_inputs(s, prepared, run.groups));
    // bent_by_evaluator implies an evaluator, so the main inputs are already filled and their
    // thickness and curvature directions can be reused.
    if (f.bent_by_evaluator) {
        bent_inputs = fill_noise_inputs(s, prepared, run.groups);
        bent_inputs.th_dirs = main_inputs.th_dirs;
        bent_inputs.cv_dirs = main_inputs.cv_dirs;
    }
    make_curvature_image(prepared, s, *run.prep, run.gradients, static_cast<bool>(secondary), ctx.threads);
    if (secondary && !prepared.cv_image.pixels.empty()) {
        // The image exists only now; the GPU evaluator reads it from its inputs.
        main_inputs.cv_image = prepared.cv_image.pixels;
        main_inputs.cv_image_width = static_cast<uint32_t>(prepared.cv_image.width);
        main_inputs.cv_image_height = static_cast<uint32_t>(prepared.cv_image.height);
    }
    // Null means that primary rays are not batched on the GPU. The test for empty object groups
    // comes on top of the settings test, since it looks at the groups this bake actually kept.
    run.batch_tracer = s.links.primary_tracer != nullptr && s.links.primary_tracer->is_gpu() &&
                               takes_gpu_primary_tracer(s) && run.groups.low_object_groups.empty()
                           ? s.links.primary_tracer
                           : nullptr;
    // Must follow the creation of the main inputs, because it extends the noise table they hold.
    if (f.compact) fill_compact_inputs(s, *run.prep, main_inputs, f.bent_by_evaluator ? &bent_inputs : nullptr);
    // Planned last: the bands take what is left once the row stores, the fields, the inputs and
    // the curvature image above are held, which under a tight budget is far less than before.
    const uint64_t bytes = lah && !f.compact ? kBytesPerLowSurfaceSubsample : kBytesPerSubsample;
    run.plan = plan_bands(s, wanted_subsamples, bytes, static_cast<bool>(secondary) && s.pipeline_bands, ctx.threads);
    // Falling back to the run's own budget is possible because the run cannot be copied or moved,
    // so the pointer stays valid.
    run.budget = s.links.budget != nullptr ? s.links.budget : &run.own_budget;
    memtrace("mm.inputs");
}

}  // namespace

bool takes_gpu_primary_tracer(const MeshMapsSettings& s) { return !s.low_as_high && !s.match_by_name; }

MeshMapsResult bake_mesh_maps(const Mesh& low, const Mesh& high, const Tracer& tracer, const MeshMapsSettings& s,
                              const MeshMapsSecondaryEvaluator& secondary, const MeshMapsResidentEvaluator& resident) {
    const Stopwatch entry;
    BakeRun run(s, secondary);
    MeshMapsResult result;
    set_up(run, result, low, high, tracer);
    result.seconds_setup = entry.seconds();
    memtrace("mm.setup");

    // Started before the band set-up, so that work counts as trace time and not as set-up time.
    const Stopwatch traced_watch;
    set_up_bands(run, result, low, high, resident);
    // resident_low was decided in set_up_bands, and the finish tests it again to know whether
    // means and fields are still to be done.
    if (result.resident_low) run_resident_bands(run, result, resident);
    else run_cpu_bands(run, result);
    finish_bake(run, result, traced_watch);
    return result;
}

}  // namespace kr
