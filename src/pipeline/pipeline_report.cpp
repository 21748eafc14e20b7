/*
 * Writes the outcome of a bake as one JSON object, putting what was asked for (Options) beside
 * what was done (Report). Members are appended to a string in the order they should appear, and
 * json_object turns that string into an object at the end. Nested objects are built the same way
 * in strings of their own and then added raw. Some members appear only when they have something to
 * tell, so a reader must allow for their absence.
 */
#include "pipeline/pipeline_report.h"

#include "core/json.h"
#include "core/version.h"

namespace kr {

// The array is put together by hand, with a comma before each entry but the first, so no materials
// gives []. It is added raw because it is already JSON; adding it as a string would quote the
// whole list.
std::string materials_json(const std::vector<std::string>& materials, uint32_t uv_tile) {
    std::string list = "[";
    for (size_t i = 0; i < materials.size(); ++i) {
        if (i) list += ',';
        list += json_quote(materials[i]);
    }
    list += ']';
    std::string o;
    json_add_raw(o, "materials", list);
    json_add_uint(o, "uv_tile", uv_tile);
    return json_object(o);
}

namespace pipeline {

std::string report_json(const Report& r, const Options& o) {
    const NormalBakeSettings& s = o.settings;
    std::string j;
    json_add_string(j, "korrin", kProductVersion);
    json_add_string(j, "backend", r.backend);
    json_add_string(j, "backend_request", o.backend);
    json_add_string(j, "gpu_unavailable", r.gpu_unavailable);
    json_add_string(j, "gpu_pipeline", r.gpu_pipeline);
    json_add_string(j, "gpu_pipeline_fallback", r.gpu_pipeline_fallback);
    // The option defaults to fp32-resolve even for bakes that do not run resident, so its value is
    // reported only when r.resident is set; otherwise the report says exact.
    json_add_string(j, "gpu_precision", r.resident ? o.gpu_precision : std::string("exact"));
    json_add_uint(j, "gpu_bands", r.gpu_bands);
    json_add_string(j, "low", o.low.string());
    json_add_string(j, "high", o.high.string());
    json_add_string(j, "out_normal", o.out_normal.string());
    json_add_string(j, "out_opacity", o.out_opacity.string());
    json_add_uint(j, "width", static_cast<uint64_t>(s.width));
    json_add_uint(j, "height", static_cast<uint64_t>(s.height));
    json_add_uint(j, "udim", static_cast<uint64_t>(s.udim));
    json_add_uint(j, "aa", static_cast<uint64_t>(s.aa));
    // A negative bit count is how the parser stores off. With 8 bits the text is "8 bits per
    // sample" for unit 0 and "8 bits per texel" for unit 1, the order of the names in
    // parse_options.
    json_add_string(j, "uv_snap", s.uv_snap_bits < 0 ? std::string("off")
                                                     : std::to_string(s.uv_snap_bits) +
                                                           (s.uv_snap_unit == 1 ? " bits per texel" : " bits per sample"));
    // The _setting members hold the distances as given in the options, while front and rear
    // further down come from the report.
    json_add_double(j, "front_setting", s.front);
    json_add_double(j, "rear_setting", s.rear);
    json_add_bool(j, "relative_scale", s.relative_scale != 0);
    json_add_double(j, "scale", r.scale);
    json_add_double(j, "front", r.front);
    json_add_double(j, "rear", r.rear);
    json_add_bool(j, "average_normals", s.average_normals != 0);
    json_add_bool(j, "ignore_backface", s.ignore_backface != 0);
    json_add_string(j, "match", o.match_names ? "name" : "always");
    // The 1 here and in the next line is the position of the name in the parser's choose lists, so
    // those lists and these tests must change together.
    json_add_string(j, "normal_format", s.normal_format == 1 ? "directx" : "opengl");
    json_add_string(j, "tangent_space", s.tangent_space == 1 ? "per-vertex" : "per-fragment");
    json_add_uint(j, "dilation", static_cast<uint64_t>(o.dilation));
    json_add_string(j, "padding", padding_mode_name(o.padding));
    // Each row becomes a top-level member in this order, zeros included, so a new counter needs
    // only a row here. The keys are part of the output and renaming one changes what readers find.
    const std::pair<const char*, uint64_t> counts[] = {
        {"low_triangles", r.low_triangles},
        {"high_triangles", r.high_triangles},
        {"low_quads_split", r.low_quads_split},
        {"high_quads_split", r.high_quads_split},
        {"unmatched_low_objects", r.unmatched_low_objects},
        {"gpu_blas_build_bytes", r.gpu_blas_build_bytes},
        {"texels_covered", r.texels_covered},
        {"texels_valid", r.texels_valid},
        {"texels_opaque", r.texels_opaque},
        {"texels_gutter", r.texels_gutter},
        {"texels_padded", r.texels_padded},
        {"samples_covered", r.samples_covered},
        {"rays", r.rays},
        {"hits", r.hits},
        {"invalid_ray_normals", r.invalid_ray_normals},
        {"invalid_hit_normals", r.invalid_hit_normals},
        {"degenerate_frames", r.degenerate_frames},
        {"zero_uv_area_triangles", r.zero_uv_area_triangles},
        {"corners_without_normal", r.corners_without_normal},
        {"gpu_dispatches", r.gpu_dispatches},
    };
    for (const auto& [key, value] : counts) json_add_uint(j, key, value);

    // These rows go into the nested seconds object, which is why their keys carry no unit.
    // gpu_busy has two sources in the report, and r.resident picks the one that belongs to the
    // pipeline that ran.
    const std::pair<const char*, double> times[] = {
        {"load", r.load_seconds},
        {"bvh", r.bvh_seconds},
        {"setup", r.setup_seconds},
        {"trace", r.trace_seconds},
        {"trace_rays", r.trace_rays_seconds},
        {"trace_wait", r.trace_wait_seconds},
        {"trace_resolve", r.trace_resolve_seconds},
        {"gpu_fill", r.gpu_fill_seconds},
        {"gpu_submit", r.gpu_submit_seconds},
        {"gpu_busy", r.resident ? r.gpu_busy_resident_seconds : r.gpu_busy_seconds},
        {"gpu_scene", r.gpu_scene_seconds},
        {"gpu_scene_upload", r.gpu_scene_upload_seconds},
        {"gpu_scene_build", r.gpu_scene_build_seconds},
        {"gpu_scene_compact", r.gpu_scene_compact_seconds},
        {"gpu_low", r.gpu_low_seconds},
        {"gpu_copy", r.gpu_copy_seconds},
        {"padding", r.padding_seconds},
        {"write", r.write_seconds},
        {"total", r.total_seconds},
    };
    std::string seconds;
    for (const auto& [key, value] : times) json_add_double(seconds, key, value);
    json_add_raw(j, "seconds", json_object(seconds));

    // The memory object exists only if the bake gave at least one notice, which is why low_memory
    // can be a constant true. Without notices the budget and band figures are left out as well.
    if (!r.notices.empty()) {
        std::string m;
        json_add_bool(m, "low_memory", true);
        json_add_uint(m, "budget_mb", r.budget_mb);
        json_add_uint(m, "band_rows", static_cast<uint64_t>(r.band_rows));
        json_add_uint(m, "band_retries", static_cast<uint64_t>(r.band_retries));
        json_add_bool(m, "bands_pipelined", r.bands_pipelined);
        json_add_raw(m, "notices", notices_to_json(r.notices));
        json_add_raw(j, "memory", json_object(m));
    }
    // Either filter is enough to write this member. A tile filter alone gives an empty materials
    // list, and materials alone give uv_tile 0.
    if (!s.raster_materials.empty() || s.uv_tile != 0)
        json_add_raw(j, "raster_filter", materials_json(s.raster_materials, s.uv_tile));
    // Unlike the memory and filter objects this one is always written, even with all three counts
    // at zero.
    std::string coverage;
    json_add_uint(coverage, "texels", r.coverage_texels);
    json_add_uint(coverage, "hits", r.coverage_hits);
    json_add_uint(coverage, "filled", r.coverage_filled);
    json_add_raw(j, "coverage", json_object(coverage));
    // Left out when zero, so a reader should take a missing member as 0.
    if (r.stacked_skipped != 0) json_add_uint(j, "stacked_skipped", r.stacked_skipped);
    return json_object(j);
}

}  // namespace pipeline
}  // namespace kr
