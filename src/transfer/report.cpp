/*
 * Turns a finished job into its report text by appending one key after another to a string, which
 * json_object wraps at the end. The request supplies what was asked for, the settings the values
 * the run used, the result its counters and times, and the facts what the caller measured around
 * the run. The tracer key appears only in mode m2m.
 */
#include "transfer/report.h"

#include "core/json.h"
#include "image/padding.h"

namespace kr::transfer_job {

std::string job_report(const Request& request, const transfer::Settings& settings, const transfer::Result& result,
                       const ReportFacts& facts) {
    std::string r;
    json_add_string(r, "mode", request.mode);
    json_add_uint(r, "width", settings.width);
    json_add_uint(r, "height", settings.height);
    json_add_uint(r, "aa", settings.aa);
    json_add_uint(r, "dilation", static_cast<uint64_t>(settings.dilation));
    json_add_string(r, "padding", padding_mode_name(settings.padding));
    json_add_string(r, "backend_request", request.backend);
    // Fixed text, whatever backend was requested; compare backend_request and gpu_unavailable.
    json_add_string(r, "engine", "cpu");
    if (request.mode == "m2m") json_add_string(r, "tracer", facts.tracer);
    if (!facts.gpu_unavailable.empty()) json_add_string(r, "gpu_unavailable", facts.gpu_unavailable);
    // Added raw because facts.outputs is already a JSON array; as a string it would be quoted and
    // escaped.
    json_add_raw(r, "outputs", facts.outputs);
    json_add_uint(r, "samples", result.samples);
    json_add_uint(r, "covered", result.covered);
    json_add_uint(r, "rays", result.rays);
    json_add_uint(r, "hits", result.hits);
    json_add_uint(r, "invalid_uv", result.invalid_uv);
    json_add_uint(r, "window_rejects", result.window_rejects);
    json_add_uint(r, "stacked_skipped", facts.stacked_skipped);
    json_add_uint(r, "texels_gutter", result.texels_gutter);
    json_add_uint(r, "texels_raster", facts.raster);
    json_add_double(r, "seconds_load", facts.seconds_load);
    json_add_double(r, "seconds_setup", result.seconds_setup);
    json_add_double(r, "seconds_transfer", result.seconds_transfer);
    json_add_double(r, "seconds_padding", result.seconds_padding);
    json_add_double(r, "seconds_write", facts.seconds_write);
    json_add_double(r, "seconds_total", facts.seconds_total);
    return json_object(r);
}

}  // namespace kr::transfer_job
