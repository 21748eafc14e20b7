// The behaviours every tracer gets from the base class: batches on the worker pool and the
// refusal of self exclusion for tracers that cannot do it.
#include "bake/tracer.h"

#include <algorithm>
#include <climits>

#include "core/error.h"
#include "core/parallel.h"

namespace kr {

namespace {

// The pool hands out one index at a time, so each index carries a chunk of queries.
constexpr uint64_t kBatchChunk = 1024;

}  // namespace

RayHit Tracer::trace_excluding(const RayQuery& query, int32_t exclude) const {
    if (exclude >= 0) throw Error("tracer does not support secondary self exclusion");
    return trace(query);
}

void Tracer::trace_batch(const RayQuery* queries, RayHit* hits, uint64_t count,
                         int32_t threads) const {
    const uint64_t chunks = (count + kBatchChunk - 1) / kBatchChunk;
    // parallel_for counts in int; a batch beyond INT_MAX chunks (over two billion rays) runs
    // as several loops instead of wrapping the count.
    for (uint64_t first = 0; first < chunks; first += INT_MAX) {
        const int slice = static_cast<int>(std::min<uint64_t>(chunks - first, INT_MAX));
        parallel_for(slice, threads, [&](int k) {
            const uint64_t begin = (first + static_cast<uint64_t>(k)) * kBatchChunk;
            const uint64_t end = std::min(begin + kBatchChunk, count);
            for (uint64_t i = begin; i < end; ++i) hits[i] = trace(queries[i]);
        });
    }
}

uint64_t Tracer::batch_host_bytes(uint64_t) const { return 0; }

}  // namespace kr
