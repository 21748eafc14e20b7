#pragma once
// The band evaluation of the mesh-maps bake: a band's secondary-ray jobs become map values.
// The jobs go to the caller's secondary evaluator (once for the main maps, once for bent
// normals) or to the CPU evaluator; a GPU out-of-memory call may be redone on the CPU,
// uncertain low-as-high jobs are evaluated again on the CPU, the bent vectors are resolved
// into the bent-normal map, and the values are added into the accumulation planes. Every
// texel's jobs are summed in job order by exactly one parallel item, so the planes do not
// depend on the thread count.
//
// The driver runs it directly, or for one band at a time on a background task while it does
// the next band's primary pass: it touches only its own band's rows of the stores and planes,
// the two inputs records and the result's secondary counters and flags.
#include <cstdint>
#include <vector>

#include "core/memory_budget.h"
#include "meshmaps/bake_state.h"
#include "meshmaps/mesh_maps_result.h"
#include "meshmaps/secondary_inputs.h"

namespace kr::meshmaps {

// Everything a band evaluation reads or writes besides its own jobs; owned by the driver.
struct BandEvaluation {
    const BakeContext* ctx = nullptr;
    const MeshMapsSecondaryEvaluator* evaluator = nullptr;  // an empty function: the CPU
    MeshMapsSecondaryInputs* main_inputs = nullptr;
    MeshMapsSecondaryInputs* bent_inputs = nullptr;
    RowStores* rows = nullptr;
    MeshMapsResult* result = nullptr;
    MemoryBudget* budget = nullptr;
};

// Width in texels of the row segments that split a band of `rows` rows: the whole row when
// there are at least four rows per thread (or when pipelined exact low-as-high bands keep rows
// whole), else narrower so that the band gives every thread about four items, but at least
// min(width, 4). The primary pass and the bent-normal resolve split alike.
int band_chunk_width(const BakeContext& ctx, int rows, bool pipelined);

// Evaluates band [y0, y0 + rows): its main jobs and, in low-as-high mode, one low-surface
// record per job. Returns the job list so that its storage can serve the next band. Adds the
// band's rays, seconds, calls and job counts into the result only when the whole band has
// succeeded: a band that fails leaves the counters as they were, so that redoing it counts it
// once. Throws the evaluators' errors, "meshmaps: the secondary evaluator returned a wrong
// count", "meshmaps: shared Bent Normals jobs do not match the band's jobs", "meshmaps: the
// Bent Normals evaluator returned a wrong count" and kr::Cancelled.
std::vector<MeshMapsJob> evaluate_band(const BandEvaluation& e, int y0, int rows, bool pipelined,
                                       std::vector<MeshMapsJob> jobs, std::vector<LowSurface> low_surfaces);

// Returns image rows [first, last) to the state before their band ran: releases their lists
// and clears their ambient-occlusion, thickness, curvature and bent-normal texels, so that a
// redone band adds its values to nothing and a texel whose bent vectors now sum to zero does
// not keep an earlier attempt's bent normal.
void clear_band_rows(const BakeContext& ctx, RowStores& rows, MeshMapsResult& result, int first, int last);

}  // namespace kr::meshmaps
