#pragma once
// The arrays a mesh-maps bake hands its GPU evaluators whose size grows with the job, and what
// a bake will hand them, known from its settings before it starts. The job's GPU set-up holds
// them to the device's limits there, so that its failure policy decides: found only by the
// evaluators in the first band, they would end the job after its set-up had been paid for.
#include <cstdint>

#include "image/image.h"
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

// gpu_input_bytes for a bake whose normal map is not decoded yet, from its header's shape `map`
// (data null) in place of settings.links.normal_map: the same figures for a map of 8- or 16-bit
// samples; for a map of floats, which may turn out flat, the least the decoded map can give (no
// normal field and no curvature image), so that what passes here may still fail once it is
// decoded, and what fails here fails then too.
MeshMapsGpuInputBytes gpu_input_bytes_before_map(const MeshMapsSettings& settings, const Mesh& low, const Mesh& high,
                                                 bool resident_evaluator, const tex::ImageView& map);

}  // namespace kr
