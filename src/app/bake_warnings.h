#pragma once
// The Normal bake's own warnings: a bake that leaves the maps empty or nearly so still
// succeeds, so standard error says what happened and what usually causes it.
#include "mesh/mesh.h"
#include "pipeline/pipeline_options.h"
#include "pipeline/pipeline_report.h"

namespace kr::app {

// Writes "korrin: warning: " lines for a bake whose UVs miss the baked tile, whose rays found
// nothing or hit fewer than half of the covered texels, and for low objects that name matching
// left without a high partner. A bake that went well writes nothing.
void warn_about_bake(const pipeline::Report& report, const pipeline::Options& options, const Mesh& low,
                     const Mesh& high);

}  // namespace kr::app
