#pragma once
// The Normal bake's warnings: a bake that leaves the maps empty or nearly so still succeeds,
// so the command's standard error and the service's events say what happened and what
// usually causes it.
#include <vector>

#include "bake/coverage_warnings.h"
#include "mesh/mesh.h"
#include "pipeline/pipeline_options.h"
#include "pipeline/pipeline_report.h"

namespace kr::pipeline {

// The warnings of a bake whose UVs miss the baked tile, whose rays found nothing or hit fewer
// than half of the covered texels, and of low objects that name matching left without a high
// partner, in that order. A bake that went well has none.
std::vector<BakeWarning> bake_warnings(const Report& report, const Options& options, const Mesh& low,
                                       const Mesh& high);

}  // namespace kr::pipeline
