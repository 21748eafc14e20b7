#pragma once
// The arrays a mesh-maps bake hands its GPU evaluators whose size grows with the job, and what
// a bake will hand them, known from its settings before it starts. The job's GPU set-up holds
// them to the device's limits there, so that its failure policy decides: found only by the
// evaluators in the first band, they would end the job after its set-up had been paid for.
#include <cstdint>

#include "mesh/mesh.h"
#include "meshmaps/mesh_maps_settings.h"

namespace kr {

// Bytes of each array as the GPU evaluators bind it; 0 for one they are not handed.
struct MeshMapsGpuInputBytes {
    uint64_t normal_map = 0;       // the normal map's pixels, four floats each
    uint64_t curvature_image = 0;  // four floats a texel, bound in one buffer after the map's pixels
    uint64_t normal_field = 0;     // the low triangles' tangent frames, 27 doubles each
    uint64_t corner_frames = 0;    // the compact jobs' corner frames, 20 words per low triangle
};

// What a bake of `low` onto `high` with these settings hands its GPU evaluators (a secondary
// one, and a resident one when `resident_evaluator`), decided as the bake decides: its normal
// field, its curvature image and its compact and resident paths. Only a low-as-high bake hands
// over arrays of its own size; what else the evaluators bind is the scene's, of a fixed size,
// or jobs in batches the evaluators fit to the device. Throws the switches' errors the bake
// would throw reading them (KR_EXP_LAH_CV_IMAGE).
MeshMapsGpuInputBytes gpu_input_bytes(const MeshMapsSettings& settings, const Mesh& low, const Mesh& high,
                                      bool resident_evaluator);

}  // namespace kr
