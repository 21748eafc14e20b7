#pragma once
// The CPU secondary evaluator: a band's secondary-ray jobs become ambient occlusion, thickness
// and curvature values by rays through the CPU tracer. What the band evaluation runs when the
// bake has no GPU secondary evaluator, or when the GPU ran out of memory.
#include <atomic>
#include <cstdint>
#include <vector>

#include "bake/name_groups.h"
#include "bake/tracer.h"
#include "meshmaps/mesh_maps_jobs.h"
#include "meshmaps/mesh_maps_settings.h"
#include "meshmaps/prepared.h"

namespace kr::meshmaps {

// Jobs handed to one parallel index.
constexpr size_t kSecondaryBlock = 4096;

// Four values per job in job order: ambient occlusion and thickness (normalised, 1 open or
// nothing behind), curvature (signed, per length unit) and 0; a map that is off leaves 0. The
// traced mesh is the high mesh, or the low mesh under low-as-high. `low_surfaces` is empty or
// holds the jobs' low-surface records: record i belongs to job i, or to job j with
// (*index_map)[j] == i when an index map is given. Name groups apply per map by its same-name
// rule. Curvature from the normal map is left to the curvature field, which replaces the whole
// plane after the bands, so it costs nothing here. Blocks of kSecondaryBlock jobs run on the
// worker pool with `threads`; values do not depend on the thread count. A set cancel flag
// stops further blocks and throws kr::Cancelled; the first error of a block ends the call.
MeshMapsSecondaryOutput evaluate_secondary_cpu(const Tracer& tracer, const Mesh& traced, const MeshMapsSettings& settings,
                                               const Prepared& prepared, const std::vector<MeshMapsJob>& jobs,
                                               int threads, const std::atomic<bool>* cancel, const NameGroups& groups,
                                               const std::vector<LowSurface>& low_surfaces,
                                               const std::vector<uint64_t>* index_map);

}  // namespace kr::meshmaps
