#pragma once
// The Normal bake for batch tracers (is_gpu true): the map is cut into bands of whole rows;
// each band is sampled on the worker pool, traced by one trace_batch call and resolved on the
// worker pool with the tile path's resolve, so its codes equal the tile path's. The band is
// fitted into the memory budget; when the budget allows two bands at once, one band's trace
// runs asynchronously while the next is set up. Running out of memory or threads halves the
// band and redoes the unfinished rows instead of failing the bake.
#include <cstdint>
#include <mutex>

#include "bake/cpu_bake.h"
#include "bake/cpu_bake_resolve.h"
#include "bake/low_prep.h"
#include "bake/make_ray.h"
#include "bake/normal_bake_settings.h"
#include "bake/tracer.h"
#include "core/memory_budget.h"

namespace kr {

// Bytes one sub-sample of a band holds: its record, query and hit.
inline constexpr uint64_t kBandBytesPerSample = 108;

struct BandPlan {
    int32_t rows = 1;        // rows per band: 1 to the map height, a multiple of 64 above 64
    bool pipelined = false;  // tracing overlaps the next band's set-up
};

// The band size of a bake from its settings (band_samples, budget_policy, size, aa) and the
// budget (null: no limit). When the budget cannot hold the wanted band, the band is fitted for
// one copy, overlap is dropped and a notice {"normal", "budget", wanted, fitted} is recorded
// on the budget.
BandPlan plan_bands(const NormalBakeSettings& settings, MemoryBudget* budget);

// The banded body of a bake whose result maps are allocated: fills the texels through
// resolve_texel, adds every band's counter blocks into `counters` under `counter_mutex`, calls
// `region` on this thread for each 64 x 64 block of a resolved band, and sets band_rows,
// band_retries, bands_pipelined and the three trace_*_seconds of the result. Throws
// kr::Cancelled when the cancel flag is raised before a band; other failures reach the caller
// after any asynchronous trace has ended.
void bake_banded(const ResolveContext& ctx, const LowPrep& prep, const RayDistances& distances,
                 const Tracer& tracer, const NormalBakeSettings& settings,
                 const NormalRegionCallback& region, BakeCounters& counters,
                 std::mutex& counter_mutex);

}  // namespace kr
