#pragma once
// The GPU work a mesh-maps bake will hand its evaluators, known from its settings and meshes
// before the bake starts: the job compiles the kernels of that work as a step of its own, before
// the bake holds its planes and bands, and counts what compiling them takes.
#include <vector>

#include "mesh/mesh.h"
#include "meshmaps/mesh_maps_settings.h"
#include "meshmaps/secondary_inputs.h"

namespace kr {

struct MeshMapsGpuPlan {
    std::vector<MeshMapsCallKind> calls;  // the secondary calls of every band: the main maps', bent normals'
    bool resident = false;                // whole bands on the resident evaluator, its passes in their place
};

namespace meshmaps {

// The calls a bake of `low` onto `high` with these settings makes through a GPU secondary
// evaluator, and through a resident one where `resident_evaluator` says the job makes one: the
// paths of decide_gpu_paths, the main call when ambient occlusion, thickness or curvature is on
// and the bent-normal call when bent normals are, each of the kind its inputs will have.
MeshMapsGpuPlan plan_gpu_calls(const MeshMapsSettings& settings, const Mesh& low, const Mesh& high,
                               bool resident_evaluator);

}  // namespace meshmaps
}  // namespace kr
