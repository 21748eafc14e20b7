#include "pipeline/pipeline.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "bake/cpu_bake.h"
#include "bake/low_prep.h"
#include "bake/miss_fill.h"
#include "bake/stacked_triangles.h"
#include "bake/trace_range.h"
#include "core/error.h"
#include "core/memory_budget.h"
#include "core/staged_file.h"
#include "core/stopwatch.h"
#include "gpu/resident_bake.h"
#include "gpu/scene_primary_tracer.h"
#include "image/image.h"
#include "image/map_file.h"
#include "image/map_section.h"
#include "image/mean_dilation.h"
#include "image/padding.h"
#include "image/png.h"
#include "pipeline/bake_need.h"
#include "pipeline/budget_overrun.h"
#include "pipeline/tracer_setup.h"

namespace kr::pipeline {
namespace {

void call_phase(const Hooks& hooks, std::string_view name) {
    if (hooks.phase) hooks.phase(name);
}

// The padding of the options, with `color` for the gutter beyond the width.
PaddingSettings padding_of(const Options& o, const double color[4]) {
    PaddingSettings settings;
    settings.mode = o.padding;
    settings.width = o.dilation;
    settings.srgb = false;
    std::copy(color, color + 4, settings.color.begin());
    settings.threads = o.settings.threads;
    return settings;
}

bool normal_written(const MapU16& normal, size_t t) {
    const uint16_t* c = normal.codes.data() + 3 * t;
    return (c[0] | c[1] | c[2]) != 0;
}

void check_section(const std::string& name, uint64_t bytes, const NormalBakeSettings& s) {
    if (name.empty()) return;
    const uint64_t needed = uint64_t(static_cast<uint32_t>(s.height)) * uint64_t(static_cast<uint32_t>(s.width)) * 16;
    if (bytes < needed)
        throw Error("the section " + name + " has " + std::to_string(bytes) + " bytes; the maps need " +
                    std::to_string(needed));
}

// What the summary says of the set-up that traces the bake.
void report_tracer_setup(Report& report, const TracerSetup& setup) {
    report.backend = setup.backend;
    report.gpu_unavailable = setup.gpu_unavailable;
    report.gpu_pipeline = setup.gpu_pipeline;
    report.gpu_pipeline_fallback = setup.gpu_pipeline_fallback;
    report.resident = setup.resident;
}

void throw_if_cancelled(const Hooks& hooks) {
    if (hooks.cancel && hooks.cancel->load()) throw Cancelled();
}

// Whatever fails on the options and the meshes alone fails in milliseconds, before meshes are
// matched or a BVH is built; the low-object groups only matter for the name check, which runs
// again with the low mesh's preparation.
void check_inputs(const Mesh& low, const Mesh& high, const Options& options, const Outputs& outputs) {
    validate_normal_bake_settings(low, {}, options.settings);
    check_section(outputs.normal_section, outputs.normal_section_bytes, options.settings);
    check_section(outputs.opacity_section, outputs.opacity_section_bytes, options.settings);
    check_trace_range(low, high, options.settings);
}

// What the low mesh's preparation this bake builds keeps in its raster's cell references, counted
// before it is built; none when the caller hands the preparation in.
uint64_t raster_bytes_to_build(const Mesh& low, const Options& options, const Resources& res) {
    return res.low_prep != nullptr ? 0 : raster_reference_bytes(low, options.settings);
}

// The bake's bands fit themselves into the budget, but its maps, its padding, its writers and
// the scene it builds cannot shrink: when the process cannot get that much, the bake is
// refused before anything is built rather than ended by the kernel halfway through. The scene
// is counted as the smallest way the run may take builds it: a larger way asks for itself
// before it is built (make_tracer) and is not taken where it does not fit. A caller's tracer
// and low mesh's preparation are the caller's to count.
void admit_fixed_need(const Mesh& low, const Mesh& high, const Options& options, const Outputs& outputs,
                      const Resources& res) {
    const uint64_t lows = res.low_prep != nullptr ? 0 : low.triangles.size();
    const uint64_t raster = raster_bytes_to_build(low, options, res);
    admit_normal_bake_need(res.tracer_setup != nullptr
                               ? normal_bake_need(options, outputs, lows, TracerNeed{}, raster)
                               : smallest_way_need(options, outputs, lows, high.triangles.size(), raster));
}

// An admission made once the low mesh is prepared counts no preparation (as for a low mesh of
// no triangles): the room it measures holds it already.
constexpr uint64_t kPreparationHeld = 0;

// What one bake builds or borrows before its rays run, in the order it is built.
struct BakeSetup {
    NameGroups own_groups;
    const NameGroups* groups = nullptr;
    std::unique_ptr<TracerSetup> own_tracer;
    std::unique_ptr<TracerSetup> fallback_tracer;
    TracerSetup* tracer = nullptr;
    TracerStats before;  // the tracer's counters when the bake starts
    NormalBakeSettings settings;
    MemoryBudget budget;
    std::unique_ptr<LowPrep> own_prep;
    const LowPrep* prep = nullptr;
    // What the memory held now holds of the bake's own tracer and gets back once the rays have
    // run: an Embree scene, at the least of Embree's count and what its building added to the
    // process. A GPU tracer's memory is not counted back, nor a caller's tracer, which lives on.
    uint64_t given_back = 0;
};

// What the process holds, as the memory room counts it.
uint64_t held_bytes() { return private_bytes() + host_device_bytes(); }

// The bake's own tracer, built by `make`, with what it gives back after the rays.
template <class Make>
std::unique_ptr<TracerSetup> own_tracer(BakeSetup& b, Make&& make) {
    const uint64_t before = held_bytes();
    std::unique_ptr<TracerSetup> setup = make();
    const uint64_t after = held_bytes();
    b.given_back = std::min(setup->embree_bytes, after > before ? after - before : 0);
    return setup;
}

// The name groups and what traces the rays: the caller's, or built here.
void set_up_tracer(BakeSetup& b, const Mesh& low, const Mesh& high, const Options& options, const Outputs& outputs,
                   const Hooks& hooks, const Resources& res, Report& report) {
    if (!res.name_groups && options.match_names)
        b.own_groups = match_name_groups(low, high, options.low_suffix, options.high_suffix, options.match_objects);
    b.groups = res.name_groups ? res.name_groups : &b.own_groups;

    b.tracer = res.tracer_setup;
    if (!b.tracer) {
        call_phase(hooks, "bvh");
        b.own_tracer = own_tracer(b, [&] {
            return make_tracer(high, *b.groups, options, nullptr,
                               normal_bake_host_admission(options, outputs, low.triangles.size(),
                                                          raster_bytes_to_build(low, options, res)));
        });
        b.tracer = b.own_tracer.get();
        static_cast<SetupFigures&>(report) = *b.tracer;
    }
    report_tracer_setup(report, *b.tracer);
    b.before = b.tracer->tracer ? b.tracer->tracer->stats() : TracerStats{};
}

// The low mesh's preparation for the bake's settings: the caller's, or built here.
void prepare_low_mesh(BakeSetup& b, const Mesh& low, const Resources& res) {
    b.prep = res.low_prep;
    if (!b.prep) {
        b.own_prep = std::make_unique<LowPrep>(low, b.groups->low_object_groups, b.settings);
        b.prep = b.own_prep.get();
    }
}

// The bake's own settings and budget, and the low mesh's preparation: the caller's, or built
// here.
void prepare_low(BakeSetup& b, const Mesh& low, const Options& options, const Hooks& hooks, const Resources& res) {
    b.settings = options.settings;
    b.settings.cancel = hooks.cancel;
    b.budget =
        MemoryBudget::create(options.memory_budget_given ? options.memory_budget_mb : hooks.default_budget_mb, 1);
    b.budget.hook = hooks.notice;
    b.settings.budget = &b.budget;

    prepare_low_mesh(b, low, res);
}

// The set-up's tracer in place of the resident bake, for the reason `why`: the tracer the set-up
// would have fallen back to. The resident scene goes first: the other tracer is built in the
// memory it held.
void fall_back_from_resident(BakeSetup& b, const Mesh& high, const Options& options, const Outputs& outputs,
                             const std::string& why, Report& report) {
    b.tracer = nullptr;
    b.own_tracer.reset();
    b.given_back = 0;
    b.fallback_tracer = own_tracer(b, [&] {
        return make_tracer_instead_of_resident(high, *b.groups, options, why,
                                               normal_bake_host_admission(options, outputs, kPreparationHeld));
    });
    b.tracer = b.fallback_tracer.get();
    report.bvh_seconds += b.tracer->bvh_seconds;
    report_tracer_setup(report, *b.tracer);
    b.before = TracerStats{};
}

// A low mesh whose tables the device cannot bind would bake wrongly without an error: such a
// bake falls back. This is settled before the stacked triangles are probed, so that the tracer
// that bakes probes them; leaving triangles out only shortens the raster's reference table, so
// the preparation the probe rebuilds passes too.
void check_resident_low(BakeSetup& b, const Mesh& high, const Options& options, const Outputs& outputs,
                        Report& report) {
    if (!b.tracer->resident) return;
    try {
        check_resident_low_limits(*b.tracer->context, *b.prep);
    } catch (const Error& e) {
        fall_back_from_resident(b, high, options, outputs, e.what(), report);
    }
}

// A resident need weighed once the set-up is made: a caller's set-up keeps its scene whatever
// this bake takes, so only the room turns it away (a fall-back would build a second scene beside
// it); the set-up this bake made is held to an explicit budget too, as it was when it was made.
TracerNeed resident_need_of(const BakeSetup& b, TracerNeed need) {
    need.resident = b.own_tracer != nullptr;
    return need;
}

// On a device whose memory is the host's, a resident bake whose low tables and bands do not fit
// beside the maps falls back too. Asked of the final preparation, once the stacked triangles are
// left out (the scene is held by now, so the room measured has it). False when it fell back.
bool admit_resident_low(BakeSetup& b, const Mesh& high, const Options& options, const Outputs& outputs,
                        const Resources& res, Report& report) {
    if (!b.tracer->resident || !b.tracer->context->host_memory) return true;
    try {
        const bool tables_given = b.prep == res.low_prep && res.resident_low != nullptr;
        const TracerNeed tables = resident_low_host_need(*b.tracer->context, *b.prep, options, tables_given);
        admit_normal_bake(options, outputs, kPreparationHeld, resident_need_of(b, tables));
    } catch (const Error& e) {
        fall_back_from_resident(b, high, options, outputs, e.what(), report);
        return false;
    }
    return true;
}

// A step on the prepared low mesh that holds `bytes` of its own while it runs (the stacked
// triangles' search and probe) asks for them as a phase of their own beside the bake's phases to
// come, with what the tracer grows by for it and keeps through the rays (`tracer_kept`); the room
// it measures holds the preparation and the tracer, whose own memory the phases after the rays
// take again. Refused, the bake ends with the message: every tracer probes with the same rays.
void admit_beside_preparation(const BakeSetup& b, const Options& options, const Outputs& outputs, uint64_t bytes,
                              uint64_t tracer_kept = 0) {
    admit_normal_bake_need(normal_bake_need(options, outputs, kPreparationHeld,
                                            TracerNeed{host_figure(bytes) + tracer_kept, tracer_kept, b.given_back}));
}

// The preparation for the bake's settings as they stand now, in place of the one it has: the
// caller's where they are the caller's, else built here. The bake's need counts one
// preparation: the old one goes before the new is built, which is asked for in the room the old
// one leaves (a build takes more than a preparation keeps).
void prepare_again(BakeSetup& b, const Mesh& low, const Options& options, const Outputs& outputs,
                   const Resources& res) {
    b.prep = nullptr;
    b.own_prep.reset();
    if (res.low_prep != nullptr && res.low_prep->matches(b.settings)) {
        b.prep = res.low_prep;
        return;
    }
    admit_normal_bake_need(normal_bake_need(options, outputs, low.triangles.size(), TracerNeed{0, 0, b.given_back},
                                            raster_reference_bytes(low, b.settings)));
    b.own_prep = std::make_unique<LowPrep>(low, b.groups->low_object_groups, b.settings);
    b.prep = b.own_prep.get();
}

// On a device whose memory is the host's, the resident scene's probe of `stacked` triangles
// asks for its buffers and pipeline beside the scene the room now holds, with the probe's own
// lists (`probe_bytes`); how many rays it traces is known only here. Refused, the bake takes the
// tracer the set-up would have fallen back to, which probes in its place.
void admit_resident_probe(BakeSetup& b, const Mesh& high, const Options& options, const Outputs& outputs,
                          size_t stacked, uint64_t probe_bytes, Report& report) {
    if (!b.tracer->resident || !b.tracer->context->host_memory) return;
    try {
        TracerNeed probe = resident_probe_host_need(*b.tracer->context, stacked_probe_rays(stacked));
        probe.building += host_figure(probe_bytes);
        admit_normal_bake(options, outputs, kPreparationHeld, resident_need_of(b, probe));
    } catch (const Error& e) {
        fall_back_from_resident(b, high, options, outputs, e.what(), report);
    }
}

// The preparation without the stacked triangles that see nothing. Which rays see something is
// the baking device's answer: the resident bake's probe traces through its scene with the
// batched tracer's trace shader, so both GPU pipelines leave out the same triangles. Far from
// the origin, where a float coordinate is coarser than the ray window, Embree and the GPU part
// on many rays, and a probe by Embree would leave out other triangles than the batched bake.
// The search and the probe hold lists by the low mesh's triangles and seven rays a stacked one:
// a low given hundreds of times over the same UVs probes every copy.
void skip_stacked_triangles(BakeSetup& b, const Mesh& low, const Mesh& high, const Options& options,
                            const Outputs& outputs, const Resources& res, Report& report) {
    const int32_t threads = b.settings.threads;
    admit_beside_preparation(b, options, outputs, stacked_search_bytes(*b.prep, threads));
    const std::vector<int32_t> stacked = stacked_triangles(*b.prep, threads, b.settings.cancel);
    if (stacked.empty()) return;
    const uint64_t probe_bytes = stacked_probe_bytes(*b.prep, stacked.size(), threads);
    admit_resident_probe(b, high, options, outputs, stacked.size(), probe_bytes, report);
    if (!b.tracer->resident || !b.tracer->context->host_memory) {
        // The batched GPU tracer grows its buffers to the probe's chunks, up to a million rays.
        const uint64_t rays = stacked_probe_rays(stacked.size());
        const uint64_t grown = b.tracer->tracer ? b.tracer->tracer->batch_host_bytes(rays) : 0;
        admit_beside_preparation(b, options, outputs, probe_bytes, grown);
    }
    std::unique_ptr<Tracer> scene_probe;
    if (!b.tracer->tracer) scene_probe = make_scene_primary_tracer(*b.tracer->context, *b.tracer->scene);
    const Tracer& probe = b.tracer->tracer ? *b.tracer->tracer : *scene_probe;
    const std::vector<int32_t> skipped = stacked_miss_triangles(*b.prep, stacked, high, probe, b.settings);
    if (!skipped.empty()) {
        report.stacked_skipped = skipped.size();
        b.settings.skip_triangles = skipped;
        prepare_again(b, low, options, outputs, res);
    }
}

// A bake that fell back once the resident scene's probe had left its stacked triangles out:
// the tracer it takes now probes them again on the whole preparation, so that the bake is the
// one a run that chose that tracer from the start gives (Embree and the GPU part on rays far
// from the origin).
void probe_again(BakeSetup& b, const Mesh& low, const Mesh& high, const Options& options, const Outputs& outputs,
                 const Resources& res, Report& report) {
    if (b.settings.skip_triangles != options.settings.skip_triangles) {
        b.settings.skip_triangles = options.settings.skip_triangles;
        report.stacked_skipped = 0;
        prepare_again(b, low, options, outputs, res);
    }
    skip_stacked_triangles(b, low, high, options, outputs, res, report);
}

// The rays and their resolve: the resident GPU bake, or the CPU bake on the set-up's tracer.
NormalBakeResult bake_maps(const BakeSetup& b, const Mesh& high, const Options& options, const Hooks& hooks,
                           const Resources& res, const NormalRegionCallback& region, Report& report) {
    NormalBakeResult result;
    if (b.tracer->resident) {
        const Stopwatch clock;
        VulkanBakeOptions vo;
        vo.precision = resident_precision(options);
        vo.band_ms = options.gpu_band_ms;
        vo.pause_ms = options.gpu_band_pause_ms;
        vo.growth = static_cast<int32_t>(options.gpu_band_growth);
        vo.rows = 0;
        vo.cancel = hooks.cancel;
        vo.resident = b.prep == res.low_prep ? res.resident_low : nullptr;
        VulkanBakeTimes times;
        result = bake_normal_vulkan(*b.tracer->context, *b.prep, *b.tracer->scene, high, b.settings, vo, region,
                                    &times);
        report.gpu_low_seconds = clock.seconds() - times.total_seconds;
        report.gpu_busy_resident_seconds = times.gpu_seconds;
        report.gpu_bands = times.bands;
    } else {
        result = bake_normal_prepared(*b.prep, high, *b.tracer->tracer, b.settings, region);
    }
    report.backface_misses = result.backface_misses;
    if (b.tracer->tracer) {
        const TracerStats after = b.tracer->tracer->stats();
        report.gpu_fill_seconds = after.fill_seconds - b.before.fill_seconds;
        report.gpu_submit_seconds = after.submit_seconds - b.before.submit_seconds;
        report.gpu_busy_seconds = after.busy_seconds - b.before.busy_seconds;
        report.gpu_copy_seconds = after.copy_seconds - b.before.copy_seconds;
        report.gpu_dispatches = after.dispatches - b.before.dispatches;
    }
    return result;
}

// The tracer this bake built is not needed once the rays have run; the padding and the
// writers get its memory (a caller's set-up stays the caller's).
void release_after_rays(BakeSetup& b) {
    b.tracer = nullptr;
    const bool own = b.own_tracer || b.fallback_tracer;
    b.own_tracer.reset();
    b.fallback_tracer.reset();
    // What the tracer freed into the heap goes back to the system, where the padding's maps,
    // which the heap may map apart, find it.
    if (own) release_heap_memory();
}

// Padding of both maps, the miss fill, and a second padding of the Normal map around the
// texels the fill wrote. One byte a texel carries what the passes need of each other (padded
// by a pass, Normal written before the fill), `hit` becomes the second pass's valid mask and
// `empty` goes once the Opacity is padded: on a large map each byte a texel is tens of MB.
void pad_and_fill(NormalBakeResult& result, const LowPrep& prep, const Options& options, int32_t threads,
                  Report& report) {
    constexpr uint8_t kPadded = 1, kWrittenBefore = 2;
    std::vector<uint8_t> flags = pad_map(result.normal, result.hit, padding_of(options, options.padding_color));
    if (options.padding == PaddingMode::ring) {
        if (options.dilation > 0) dilate_mean_empty(result.mask, result.empty, options.dilation, threads);
    } else {
        std::vector<uint8_t>& valid = result.empty;
        for (size_t i = 0; i < valid.size(); ++i) valid[i] = valid[i] == 0 ? 1 : 0;
        const double clear[4] = {0, 0, 0, 0};
        pad_map(result.mask, valid, padding_of(options, clear));
    }
    std::vector<uint8_t>().swap(result.empty);
    const size_t texels = result.hit.size();
    if (flags.empty()) flags.assign(texels, 0);
    for (size_t t = 0; t < texels; ++t)
        if (normal_written(result.normal, t)) flags[t] |= kWrittenBefore;
    const MissFill fill = fill_normal_misses(result, prep);
    report.coverage_texels = fill.texels;
    report.coverage_hits = fill.hits;
    report.coverage_filled = fill.filled;
    if (fill.filled > 0) {
        // Texels the first pass padded are not data: the second pass pads from baked and filled
        // texels only, so the gutter stays --dilation wide around both.
        std::vector<uint8_t>& valid = result.hit;
        for (size_t t = 0; t < texels; ++t)
            valid[t] = (valid[t] || (!(flags[t] & kWrittenBefore) && normal_written(result.normal, t))) ? 1 : 0;
        const std::vector<uint8_t> second = pad_map(result.normal, valid, padding_of(options, options.padding_color));
        for (size_t t = 0; t < second.size(); ++t)
            if (second[t]) flags[t] |= kPadded;
        // A texel the first pass padded may be data now (filled): it no longer counts.
        for (size_t t = 0; t < texels; ++t)
            if (valid[t]) flags[t] &= static_cast<uint8_t>(~kPadded);
    }
    report.texels_padded = static_cast<uint64_t>(
        std::count_if(flags.begin(), flags.end(), [](uint8_t f) { return (f & kPadded) != 0; }));
}

// Both files are finished before either replaces its target: a failure or a cancellation in
// between leaves the old pair as it was. A missing folder is made for either format, as the
// other commands make it for every output, in the place the output check found.
void write_maps(const NormalBakeResult& result, const Outputs& outputs, const Hooks& hooks, int32_t threads) {
    StagedFiles own_staged;
    StagedFiles& staged = outputs.staged ? *outputs.staged : own_staged;
    if (!outputs.out_normal.empty())
        staged.add(stage_map_file(outputs.out_normal, result.normal, hooks.cancel, threads, staged.places()));
    throw_if_cancelled(hooks);
    if (!outputs.out_opacity.empty())
        staged.add(stage_map_file(outputs.out_opacity, result.mask, hooks.cancel, threads, staged.places()));
    throw_if_cancelled(hooks);
    if (!outputs.normal_section.empty()) write_section(outputs.normal_section, result.normal, threads);
    if (!outputs.opacity_section.empty()) write_section(outputs.opacity_section, result.mask, threads);
    if (!outputs.staged) own_staged.commit_all();
}

// What the result and the set-up tell the summary.
void report_result(Report& report, const NormalBakeResult& result, const Mesh& low, const Mesh& high,
                   const BakeSetup& b) {
    report.front = result.front;
    report.rear = result.rear;
    report.scale = result.scale;
    static_cast<BakeCounters&>(report) = result;
    report.zero_uv_area_triangles = result.zero_uv_area_triangles;
    report.corners_without_normal = result.corners_without_normal;
    report.setup_seconds = result.setup_seconds;
    report.trace_seconds = result.trace_seconds;
    report.band_rows = static_cast<int32_t>(result.band_rows);
    report.band_retries = static_cast<int32_t>(result.band_retries);
    report.bands_pipelined = result.bands_pipelined != 0;
    report.trace_rays_seconds = result.trace_rays_seconds;
    report.trace_wait_seconds = result.trace_wait_seconds;
    report.trace_resolve_seconds = result.trace_resolve_seconds;
    report.low_triangles = low.triangles.size();
    report.high_triangles = high.triangles.size();
    report.unmatched_low_objects = b.groups->unmatched_low_objects;
    report.budget_mb = b.budget.limit_bytes == kNoLimit ? 0 : b.budget.limit_bytes >> 20;
    report.notices = b.budget.notices();
}

}  // namespace

Report run_bake(const Mesh& low, const Mesh& high, const Options& options, const Outputs& outputs,
                PreviewSink* preview, const Hooks& hooks, const Resources* resources) {
    static const Resources kNone;
    const Resources& res = resources ? *resources : kNone;
    Report report;
    check_inputs(low, high, options, outputs);
    admit_fixed_need(low, high, options, outputs, res);
    memtrace("bake.admitted");
    const uint64_t peak_at_start = peak_private_bytes();

    BakeSetup b;
    set_up_tracer(b, low, high, options, outputs, hooks, res, report);
    memtrace("bake.tracer");

    call_phase(hooks, "bake");
    if (hooks.started) hooks.started(report.backend);
    // The caller's own files are made as the bake starts: the room measured from here on holds them.
    Outputs started = outputs;
    started.files_held_bytes = 0;
    NormalRegionCallback region;
    if (preview || hooks.region) {
        region = [preview, &hooks](const BakeRegion& r, const NormalBakeResult& result) {
            if (preview) preview->write(r, result);
            if (hooks.region) hooks.region(r, result);
        };
    }
    prepare_low(b, low, options, hooks, res);
    check_resident_low(b, high, options, started, report);
    skip_stacked_triangles(b, low, high, options, started, res, report);
    if (!admit_resident_low(b, high, options, started, res, report))
        probe_again(b, low, high, options, started, res, report);
    NormalBakeResult result = bake_maps(b, high, options, hooks, res, region, report);
    release_after_rays(b);
    memtrace("bake.traced");

    call_phase(hooks, "padding");
    const Stopwatch padding_clock;
    pad_and_fill(result, *b.prep, options, b.settings.threads, report);
    report.padding_seconds = padding_clock.seconds();
    b.own_prep.reset();
    b.prep = nullptr;
    std::vector<uint8_t>().swap(result.hit);
    memtrace("bake.padded");
    throw_if_cancelled(hooks);

    call_phase(hooks, "write");
    const Stopwatch write_clock;
    write_maps(result, started, hooks, b.settings.threads);
    report.write_seconds = write_clock.seconds();
    memtrace("bake.written");
    if (const std::optional<MemoryNotice> overrun =
            budget_overrun_notice(b.budget, b.budget.current_private_bytes(), peak_at_start, peak_private_bytes()))
        b.budget.notice(*overrun);

    report_result(report, result, low, high, b);
    return report;
}

}  // namespace kr::pipeline
