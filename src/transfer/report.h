#pragma once
// The report of one transfer job: one JSON object, its keys in a fixed order.
#include <cstdint>
#include <string>

#include "transfer/records.h"
#include "transfer/request.h"
#include "transfer/settings.h"

namespace kr::transfer_job {

// What the job learnt besides the request, the settings it ran with and the transfer's result.
struct ReportFacts {
    std::string gpu_unavailable;  // why the GPU took no part; empty: no key
    std::string tracer;           // the tracer's description (mode m2m)
    std::string outputs;          // the "outputs" array, as JSON
    uint64_t stacked_skipped = 0;
    uint64_t raster = 0;          // texels of the raster: all but the gutter
    double seconds_load = 0;      // the caller's mesh loading and the textures
    double seconds_write = 0;
    double seconds_total = 0;
};

std::string job_report(const Request& request, const transfer::Settings& settings, const transfer::Result& result,
                       const ReportFacts& facts);

}  // namespace kr::transfer_job
