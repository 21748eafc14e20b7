#pragma once
// What one Normal bake did, and the summary line built from it. Every field is named after the
// summary key it feeds.
#include <cstdint>
#include <string>
#include <vector>

#include "bake/normal_bake_settings.h"
#include "core/memory_budget.h"
#include "pipeline/pipeline_options.h"
#include "pipeline/setup_figures.h"

namespace kr::pipeline {

// The bake's resolve counters come as the result holds them, the set-up's figures as the tracer
// set-up holds them.
struct Report : BakeCounters, SetupFigures {
    double load_seconds = 0;
    uint64_t low_quads_split = 0;
    uint64_t high_quads_split = 0;
    double total_seconds = 0;
    std::string backend;
    std::string gpu_unavailable;
    std::string gpu_pipeline;
    std::string gpu_pipeline_fallback;
    bool resident = false;
    uint32_t gpu_bands = 0;
    uint64_t low_triangles = 0;
    uint64_t high_triangles = 0;
    uint64_t unmatched_low_objects = 0;
    uint64_t texels_padded = 0;
    uint64_t stacked_skipped = 0;
    uint64_t coverage_texels = 0;
    uint64_t coverage_hits = 0;
    uint64_t coverage_filled = 0;
    // Rays that found nothing but faces turned away, as the CPU tracer and the resident GPU bake
    // count them (the batched GPU tracers count none); for the warnings only, the summary line
    // leaves it out.
    uint64_t backface_misses = 0;
    float front = 0;
    float rear = 0;
    float scale = 0;
    uint64_t zero_uv_area_triangles = 0;
    uint64_t corners_without_normal = 0;
    double setup_seconds = 0;
    double trace_seconds = 0;
    int32_t band_rows = 0;
    int32_t band_retries = 0;
    bool bands_pipelined = false;
    double trace_rays_seconds = 0;
    double trace_wait_seconds = 0;
    double trace_resolve_seconds = 0;
    double gpu_fill_seconds = 0;
    double gpu_submit_seconds = 0;
    double gpu_busy_seconds = 0;
    double gpu_copy_seconds = 0;
    uint64_t gpu_dispatches = 0;
    double gpu_low_seconds = 0;
    double gpu_busy_resident_seconds = 0;
    double padding_seconds = 0;
    double write_seconds = 0;
    uint64_t budget_mb = 0;
    std::vector<MemoryNotice> notices;
};

// The one summary line, without a line feed.
std::string report_json(const Report& report, const Options& options);

}  // namespace kr::pipeline

namespace kr {
// {"materials":[names...],"uv_tile":N}: the raster filter a bake or job was asked for.
std::string materials_json(const std::vector<std::string>& materials, uint32_t uv_tile);
}  // namespace kr
