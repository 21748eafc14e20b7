#pragma once
// Stacked UV shells: the raster gives a texel shared by several low triangles to the one with
// the highest index. When that triangle sees nothing of the high mesh while one beneath it
// would, the texel would stay empty; these two functions find the triangles to leave out of
// the raster so that the ones beneath get their texels.
#include <atomic>
#include <cstdint>
#include <vector>

#include "bake/low_prep.h"
#include "bake/normal_bake_settings.h"
#include "bake/tracer.h"
#include "mesh/mesh.h"

namespace kr {

// The rasterised low triangles that share at least one texel centre with another rasterised
// triangle (the unsnapped containment test), ascending, each once. One row per item on
// `threads` (<= 0: all hardware threads). A triangle stacked thousands of times is tested at
// every texel it covers, so both functions watch the cancel flag (here `cancel`, below the
// settings') texel by texel and throw kr::Cancelled once it is set.
std::vector<int32_t> stacked_triangles(const LowPrep& prep, int32_t threads,
                                       const std::atomic<bool>* cancel = nullptr);

// The rays stacked_miss_triangles traces for `stacked` triangles, in one batch.
inline uint64_t stacked_probe_rays(size_t stacked) { return uint64_t{7} * stacked; }

// What stacked_triangles holds at its most on `threads` threads: a mark per low triangle, the
// list it returns and each thread's lists of one texel's triangles (as long as the raster's
// fullest cell).
uint64_t stacked_search_bytes(const LowPrep& prep, int32_t threads);

// What stacked_miss_triangles holds at its most for `stacked` triangles on `threads` threads:
// the queries and hits of its rays (84 bytes a ray, seven rays a triangle), a miss flag and a
// mark per low triangle, the list it returns and each thread's lists of one texel's triangles.
// What the tracer holds to trace them is the tracer's.
uint64_t stacked_probe_bytes(const LowPrep& prep, size_t stacked, int32_t threads);

// Probes each stacked triangle with seven rays made as the bake makes them (its distances,
// averaged normals and back-face rule) and traced in one trace_batch. Returns, ascending and
// once each, the stacked triangles whose seven rays all miss (a triangle without a usable
// normal misses) and that share a texel centre with a triangle that is not such a miss.
// Empty for an empty list. Throws kr::Error for an index that is not a triangle of the low
// mesh; anything the tracer throws reaches the caller.
std::vector<int32_t> stacked_miss_triangles(const LowPrep& prep, const std::vector<int32_t>& stacked,
                                            const Mesh& high, const Tracer& tracer,
                                            const NormalBakeSettings& settings);

}  // namespace kr
