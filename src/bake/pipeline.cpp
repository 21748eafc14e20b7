/*
 * Runs one Normal bake from two meshes to written maps and a filled report. Settings and output
 * sections are checked first, then names are matched, a tracer is set up and the low mesh is
 * prepared, with stacked triangles that see nothing left out. The bake itself runs either on the
 * resident GPU path or through a tracer, after which the maps are padded, remaining holes are
 * filled and the outputs are staged and committed. The order matters: padding must come before the
 * fill, and the low-mesh check for the resident path needs the final preparation.
 */
#include "bake/pipeline.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "bake/cpu_bake.h"
#include "bake/embree_tracer.h"
#include "bake/low_prep.h"
#include "bake/miss_fill.h"
#include "bake/stacked_triangles.h"
#include "bake/trace_range.h"
#include "bake/tracer_setup.h"
#include "core/error.h"
#include "core/memory_budget.h"
#include "core/staged_file.h"
#include "core/stopwatch.h"
#include "image/image.h"
#include "image/map_file.h"
#include "image/map_section.h"
#include "image/mean_dilation.h"
#include "image/padding.h"

namespace kr::pipeline {
namespace {

void call_phase(const Hooks& hooks, std::string_view name) {
    if (hooks.phase) hooks.phase(name);
}

uint64_t count_nonzero(const std::vector<uint8_t>& mask) {
    return static_cast<uint64_t>(std::count_if(mask.begin(), mask.end(), [](uint8_t m) { return m != 0; }));
}

// The padded-texel mask of one pass (all zeros when nothing was padded).
std::vector<uint8_t> pad_map(const Options& o, MapU16& map, const std::vector<uint8_t>& valid, const double color[4]) {
    // The padding works on an image, so the codes are copied in and back out, and the map changes
    // in place. An empty map returns an empty mask, not one of zeros.
    if (map.codes.empty()) return {};
    tex::ImageData image(map.width, map.height, map.channels, tex::ComponentType::u16);
    std::copy(map.codes.begin(), map.codes.end(), reinterpret_cast<uint16_t*>(image.bytes.data()));
    PaddingSettings settings;
    settings.mode = o.padding;
    settings.width = o.dilation;
    settings.srgb = false;
    std::copy(color, color + 4, settings.color.begin());
    settings.threads = o.settings.threads;
    const std::vector<uint8_t> padded = pad_image(image, valid, settings);
    std::copy_n(reinterpret_cast<const uint16_t*>(image.bytes.data()), map.codes.size(), map.codes.begin());
    return padded;
}

// In ring mode a dilation below 1 pads nothing and returns an empty mask, so callers must not
// index the result without looking at its size.
std::vector<uint8_t> pad_or_dilate(const Options& o, MapU16& map, const std::vector<uint8_t>& valid) {
    if (o.padding != PaddingMode::ring) return pad_map(o, map, valid, o.padding_color);
    if (o.dilation < 1) return {};
    return dilate_mean(map, valid, o.dilation, o.settings.threads);
}

// All three codes at 0 mark a texel nobody wrote; one nonzero code is enough to count as written.
bool normal_written(const MapU16& normal, size_t t) {
    const uint16_t* c = normal.codes.data() + 3 * t;
    return (c[0] | c[1] | c[2]) != 0;
}

// Both maps are held to 16 bytes a texel. At 16384 x 16384 that is 4294967296 bytes, one more than
// 32 bits can hold, hence the 64-bit product. The sides must have been validated before, as a
// negative one would turn into a huge number in the cast.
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

}  // namespace

// Resources given by the caller are borrowed; whatever is absent is built here and lives until the
// call returns. Each working pointer below refers to one or the other, so it must be set again
// whenever its owner is replaced.
Report run_bake(const Mesh& low, const Mesh& high, const Options& options, const Outputs& outputs,
                PreviewSink* preview, const Hooks& hooks, const Resources* resources) {
    static const Resources kNone;
    const Resources& res = resources ? *resources : kNone;
    Report report;

    // A bad size or distance must fail in milliseconds, before meshes are matched or a BVH is
    // built; the low-object groups only matter for the name check, which runs again below.
    validate_normal_bake_settings(low, {}, options.settings);

    check_section(outputs.normal_section, outputs.normal_section_bytes, options.settings);
    check_section(outputs.opacity_section, outputs.opacity_section_bytes, options.settings);
    check_trace_range(low, high, options.settings);

    NameGroups own_groups;
    // Groups handed in are used even when match_names is off. With neither, the groups stay empty
    // and the bake does not match by name.
    if (!res.name_groups && options.match_names)
        own_groups = match_name_groups(low, high, options.low_suffix, options.high_suffix, options.match_objects);
    const NameGroups& groups = res.name_groups ? *res.name_groups : own_groups;

    std::unique_ptr<TracerSetup> own_setup;
    TracerSetup* setup = res.tracer_setup;
    if (!setup) {
        call_phase(hooks, "bvh");
        own_setup = make_tracer(high, groups, options, nullptr);
        setup = own_setup.get();
        // Set-up times are reported only for a set-up made by this call; one passed in was paid
        // for elsewhere.
        report.bvh_seconds = setup->bvh_seconds;
        report.gpu_scene_seconds = setup->gpu_scene_seconds;
        report.gpu_scene_upload_seconds = setup->gpu_scene_upload_seconds;
        report.gpu_scene_build_seconds = setup->gpu_scene_build_seconds;
        report.gpu_scene_compact_seconds = setup->gpu_scene_compact_seconds;
        report.gpu_blas_build_bytes = setup->gpu_blas_build_bytes;
    }
    report_tracer_setup(report, *setup);
    // The tracer's statistics are running totals, and a borrowed tracer may have earlier work in
    // them, so the report takes differences from this point. The stacked probe below comes after
    // it and is counted too when it uses this tracer.
    TracerStats before = setup->tracer ? setup->tracer->stats() : TracerStats{};

    call_phase(hooks, "bake");
    if (hooks.started) hooks.started(report.backend);

    NormalRegionCallback region;
    // With no listener the callback stays empty. It holds hooks by reference and so must not
    // outlive this call.
    if (preview || hooks.region) {
        region = [preview, &hooks](const BakeRegion& r, const NormalBakeResult& result) {
            if (preview) preview->write(r, result);
            if (hooks.region) hooks.region(r, result);
        };
    }

    // A copy, because the options are const and the cancel flag, the budget and later the skip
    // list are filled in here. The budget is a local, so this pointer is valid only until the
    // function returns.
    NormalBakeSettings settings = options.settings;
    settings.cancel = hooks.cancel;
    MemoryBudget budget =
        MemoryBudget::create(options.memory_budget_given ? options.memory_budget_mb : hooks.default_budget_mb, 1);
    budget.hook = hooks.notice;
    settings.budget = &budget;

    std::unique_ptr<LowPrep> own_prep;
    const LowPrep* prep = res.low_prep;
    if (!prep) {
        own_prep = std::make_unique<LowPrep>(low, groups.low_object_groups, settings);
        prep = own_prep.get();
    }

    const std::vector<int32_t> stacked = stacked_triangles(*prep, settings.threads);
    if (!stacked.empty()) {
        std::unique_ptr<Tracer> probe_only;
        const Tracer* probe = setup->tracer.get();
        // A set-up without a tracer cannot answer the probe's rays, so an Embree tracer is built
        // for them alone and released at the end of this block.
        if (!probe) {
            bool compact = false;
            probe_only = make_embree_tracer(high, groups.high_triangle_groups, &compact);
            if (compact) budget.notice({"normal", "stacked_probe_compact", 0, 1});
            probe = probe_only.get();
        }
        // Returns the triangles whose probe rays all miss and which share a texel with one that
        // hits. If A hits and B misses, B is skipped; if both miss, both stay.
        const std::vector<int32_t> skipped = stacked_miss_triangles(*prep, stacked, high, *probe, settings);
        if (!skipped.empty()) {
            report.stacked_skipped = skipped.size();
            settings.skip_triangles = skipped;
            // The skip list acts through the raster, so the preparation is built again. A
            // preparation from the caller is left as it is, and prep now differs from
            // res.low_prep, which the resident path tests below.
            own_prep = std::make_unique<LowPrep>(low, groups.low_object_groups, settings);
            prep = own_prep.get();
        }
    }

    // A low mesh whose tables the device cannot bind would bake wrongly without an error: such a
    // bake takes the path the tracer set-up would have fallen back to.
    std::unique_ptr<TracerSetup> fallback;
    if (setup->resident) {
        try {
            check_resident_low_limits(*setup->context, *prep);
        } catch (const Error& e) {
            fallback = make_tracer_instead_of_resident(high, groups, options, e.what());
            // Only a set-up made here is released; a borrowed one stays with its owner. The
            // message in e was handed over before this.
            if (own_setup) own_setup.reset();
            setup = fallback.get();
            // Added rather than assigned, so the time of the first set-up stays in the sum.
            report.bvh_seconds += setup->bvh_seconds;
            report_tracer_setup(report, *setup);
            // The totals taken earlier belong to the set-up just replaced and must not be
            // subtracted from the new tracer's.
            before = TracerStats{};
        }
    }

    NormalBakeResult result;
    if (setup->resident) {
        const Stopwatch clock;
        VulkanBakeOptions vo;
        vo.precision = options.gpu_precision == "fp32" ? 2 : options.gpu_precision == "fp32-resolve" ? 1 : 0;
        vo.band_ms = options.gpu_band_ms;
        vo.pause_ms = options.gpu_band_pause_ms;
        vo.growth = static_cast<int32_t>(options.gpu_band_growth);
        vo.rows = 0;
        vo.cancel = hooks.cancel;
        // The caller's resident tables belong to the caller's preparation. Once prep was built
        // here, for want of one or because triangles were skipped, they no longer fit and null is
        // passed.
        vo.resident = prep == res.low_prep ? res.resident_low : nullptr;
        VulkanBakeTimes times;
        result = bake_normal_vulkan(*setup->context, *prep, *setup->scene, high, settings, vo, region, &times);
        // The time around the call less what the bake reports for itself: 5.0 s around a total of
        // 4.2 s leaves 0.8 s.
        report.gpu_low_seconds = clock.seconds() - times.total_seconds;
        report.gpu_busy_resident_seconds = times.gpu_seconds;
        report.gpu_bands = times.bands;
    } else {
        result = bake_normal_prepared(*prep, high, *setup->tracer, settings, region);
    }
    if (setup->tracer) {
        const TracerStats after = setup->tracer->stats();
        report.gpu_fill_seconds = after.fill_seconds - before.fill_seconds;
        report.gpu_submit_seconds = after.submit_seconds - before.submit_seconds;
        report.gpu_busy_seconds = after.busy_seconds - before.busy_seconds;
        report.gpu_copy_seconds = after.copy_seconds - before.copy_seconds;
        report.gpu_dispatches = after.dispatches - before.dispatches;
    }

    call_phase(hooks, "padding");
    const Stopwatch padding_clock;
    // Only texels hit by rays are sources for this pass. It runs before the flat fill, so a hole
    // gets a colour from its neighbours where padding reaches it and the flat normal only where it
    // does not.
    std::vector<uint8_t> padded = pad_or_dilate(options, result.normal, result.hit);
    if (options.padding == PaddingMode::ring) {
        if (options.dilation > 0) dilate_mean_empty(result.mask, result.empty, options.dilation, settings.threads);
    } else {
        std::vector<uint8_t> valid(result.empty.size());
        // The mask pads outward from every texel that had a sub-sample on a triangle, hit or not,
        // so a covered miss keeps its own opacity.
        for (size_t i = 0; i < valid.size(); ++i) valid[i] = result.empty[i] == 0 ? 1 : 0;
        const double clear[4] = {0, 0, 0, 0};
        pad_map(options, result.mask, valid, clear);
    }
    const size_t texels = result.hit.size();
    std::vector<uint8_t> written_before_fill(texels);
    // Taken between padding and fill, since afterwards a padded texel and a filled one both just
    // look written.
    for (size_t t = 0; t < texels; ++t) written_before_fill[t] = normal_written(result.normal, t) ? 1 : 0;
    const MissFill fill = fill_normal_misses(result, *prep);
    report.coverage_texels = fill.texels;
    report.coverage_hits = fill.hits;
    report.coverage_filled = fill.filled;
    if (fill.filled > 0) {
        // Texels the first pass padded are not data: the second pass pads from baked and filled
        // texels only, so the gutter stays --dilation wide around both.
        std::vector<uint8_t> valid(texels);
        // A texel with a hit gives 1. Without one, a texel padded earlier was already written and
        // gives 0, a texel the fill wrote gives 1, and one still at (0, 0, 0) gives 0.
        for (size_t t = 0; t < texels; ++t)
            valid[t] = (result.hit[t] || (!written_before_fill[t] && normal_written(result.normal, t))) ? 1 : 0;
        const std::vector<uint8_t> second = pad_or_dilate(options, result.normal, valid);
        // The first pass may have returned an empty mask, which has to reach full size before it
        // is indexed. The second may be empty as well, so the merge runs over its own length.
        if (padded.empty()) padded.assign(texels, 0);
        for (size_t t = 0; t < second.size(); ++t) padded[t] |= second[t];
        // A texel the first pass padded may be data now (filled): it no longer counts.
        for (size_t t = 0; t < texels; ++t)
            if (valid[t]) padded[t] = 0;
    }
    report.texels_padded = count_nonzero(padded);
    report.padding_seconds = padding_clock.seconds();

    throw_if_cancelled(hooks);

    call_phase(hooks, "write");
    const Stopwatch write_clock;
    // Both files are finished before either replaces its target: a failure or a cancellation
    // in between leaves the old pair as it was.
    StagedFiles own_staged;
    // With the caller's list the files are only staged here, and replacing the targets is left to
    // the caller, who can commit several bakes together.
    StagedFiles& staged = outputs.staged ? *outputs.staged : own_staged;
    if (!outputs.out_normal.empty()) staged.add(stage_map_file(outputs.out_normal, result.normal, hooks.cancel));
    throw_if_cancelled(hooks);
    if (!outputs.out_opacity.empty()) staged.add(stage_map_file(outputs.out_opacity, result.mask, hooks.cancel));
    throw_if_cancelled(hooks);
    // The last look at the cancel flag is behind us, so a later cancellation no longer stops the
    // output. Sections are written directly, before the commit, so an exception from them leaves
    // the files uncommitted.
    if (!outputs.normal_section.empty()) write_section(outputs.normal_section, result.normal, settings.threads);
    if (!outputs.opacity_section.empty()) write_section(outputs.opacity_section, result.mask, settings.threads);
    if (!outputs.staged) own_staged.commit_all();
    report.write_seconds = write_clock.seconds();

    report.front = result.front;
    report.rear = result.rear;
    report.scale = result.scale;
    report.texels_covered = result.texels_covered;
    report.texels_valid = result.texels_valid;
    report.texels_opaque = result.texels_opaque;
    report.texels_gutter = result.texels_gutter;
    report.samples_covered = result.samples_covered;
    report.rays = result.rays;
    report.hits = result.hits;
    report.invalid_ray_normals = result.invalid_ray_normals;
    report.invalid_hit_normals = result.invalid_hit_normals;
    report.degenerate_frames = result.degenerate_frames;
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
    report.unmatched_low_objects = groups.unmatched_low_objects;
    // Bytes to whole MiB: 4294967296 >> 20 is 4096. No limit is reported as 0.
    report.budget_mb = budget.limit_bytes == kNoLimit ? 0 : budget.limit_bytes >> 20;
    report.notices = budget.notices();
    return report;
}

}  // namespace kr::pipeline
