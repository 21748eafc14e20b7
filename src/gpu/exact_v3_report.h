#pragma once
// What the exact-v3 GPU primary tracer of a mesh-maps job records about its builds; the job
// owns the record and writes it into its report, the tracer fills it.
#include <cstdint>
#include <string>

namespace kr {

struct ExactV3PrimaryReport {
    uint8_t fallback = 0;          // 1 once the tracer has fallen back
    std::string fallback_reason;   // the error that caused the fall-back
    uint32_t builds = 0;           // structure builds tried
    uint32_t boxes = 0;            // boxes of the last build
    double seconds_build = 0;
    double seconds_aabb = 0;
    double seconds_blas = 0;
    double seconds_compact = 0;
    double seconds_tlas = 0;
    uint64_t aabb_bytes = 0;
    uint64_t blas_bytes = 0;
    uint64_t blas_scratch_bytes = 0;
    uint64_t blas_compacted_bytes = 0;
    uint64_t tlas_bytes = 0;
    uint64_t vram_before = 0;
    uint64_t vram_peak = 0;
    uint64_t vram_after = 0;
    uint64_t vram_budget = 0;
};

}  // namespace kr
