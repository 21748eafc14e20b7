#pragma once
// One mesh-maps bake between its three steps: what the set-up builds, what the band loop runs
// on and what the finish reads. kr::bake_mesh_maps builds it in place and never moves it: the
// bake's context points into it. Internal to the bake.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "bake/low_prep.h"
#include "bake/name_groups.h"
#include "bake/trace_counters.h"
#include "core/memory_budget.h"
#include "core/stopwatch.h"
#include "meshmaps/bake_setup.h"
#include "meshmaps/bake_state.h"
#include "meshmaps/mesh_maps_result.h"
#include "meshmaps/secondary_inputs.h"

namespace kr::meshmaps {

struct BakeRun {
    BakeRun(const MeshMapsSettings& settings, const MeshMapsSecondaryEvaluator& evaluator)
        : s(settings), secondary(evaluator) {}
    BakeRun(const BakeRun&) = delete;
    BakeRun& operator=(const BakeRun&) = delete;

    const MeshMapsSettings& s;
    const MeshMapsSecondaryEvaluator& secondary;  // empty: the CPU evaluates the jobs
    TraceCounters counters_before;                // the tracers' counters when the bake began
    NameGroups groups;
    std::optional<LowPrep> prep;
    Prepared prepared;
    size_t texels = 0;                            // width x height
    BakeContext ctx;
    std::vector<TriangleUvGradient> gradients;    // low_as_high only
    BandPlan plan;
    uint64_t row_subsamples = 0;                  // sub-samples of one image row
    MemoryBudget own_budget;
    MemoryBudget* budget = nullptr;               // the settings' budget, or own_budget
    RowStores rows;
    bool reporting = false;                       // the settings' band-rows hook runs after bands
    MeshMapsSecondaryInputs main_inputs;
    MeshMapsSecondaryInputs bent_inputs;
    const Tracer* batch_tracer = nullptr;         // traces batched primary bands on the GPU, or null
};

// The CPU band loop: every band's primary pass on this thread and its evaluation, directly or
// on a background task while the next band's primary pass runs. A band that runs out of host
// or GPU memory, or whose task cannot start, is redone with half the rows. Sets the result's
// band size, pipelining and band counters.
void run_cpu_bands(BakeRun& run, MeshMapsResult& result);

// The resident band loop in place of the CPU one: every band evaluated whole by `evaluator`,
// checked, and unpacked into the result while the evaluator runs the next band. A band the
// evaluator refuses as too large is handed again in halves. Sets the band size and the stage
// flags of the GPU stages.
void run_resident_bands(BakeRun& run, MeshMapsResult& result, const MeshMapsResidentEvaluator& evaluator);

// The finish once every band is done: the counters, the means of the summed planes, the
// low-as-high fields and the tone mapping. `traced` started when the bands' set-up began.
void finish_bake(BakeRun& run, MeshMapsResult& result, const Stopwatch& traced);

}  // namespace kr::meshmaps
