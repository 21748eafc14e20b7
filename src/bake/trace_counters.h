#pragma once
// Per-thread counters of the tracing hot path. Each tracing thread counts into a block of
// its own (no shared cache line, no lock per ray); a process-wide registry sums the live
// blocks and keeps what ended threads counted, so a job can take a snapshot before and after
// and report the differences.
#include <cstdint>

namespace kr {

struct TraceCounters {
    uint64_t final_refine_cache_hit = 0;   // final hits that reused the filter's refinement
    uint64_t final_refine_cache_miss = 0;  // final hits that could not (cache on)
    uint64_t filter_refine_calls = 0;      // exact tests run by the intersection filter
    uint64_t final_refine_calls = 0;       // exact tests run for the final hit
    uint64_t normal_memo_calls = 0;        // the mesh-maps bake's normal memo
    uint64_t normal_memo_reuses = 0;
    // Rays that found nothing because every face in their window turned its back to them: the
    // nearest hit was dropped as a back face and no front face lay beyond it. The coverage
    // warnings name reversed high faces when these make up most of the misses.
    uint64_t backface_misses = 0;
};

enum class TraceCounter : int {
    final_refine_cache_hit,
    final_refine_cache_miss,
    filter_refine_calls,
    final_refine_calls,
    normal_memo_calls,
    normal_memo_reuses,
    backface_misses,
};

// Adds `amount` to the calling thread's counter; registers the thread's block on first use.
void count_trace(TraceCounter which, uint64_t amount = 1);

// The totals of ended threads plus every live block, taken under the registry's lock.
TraceCounters tracer_counters();

// A switch read from the environment: false only when the variable is exactly "0" or
// exactly "off"; true when it is unset, unreadable or anything else.
bool env_flag(const char* name);

}  // namespace kr
