// What a mesh-maps bake will hand its GPU evaluators, from its settings alone.
#include "meshmaps/gpu_input_bytes.h"

#include "image/image.h"
#include "meshmaps/bake_setup.h"
#include "meshmaps/experiments.h"

namespace kr {

MeshMapsGpuInputBytes gpu_input_bytes(const MeshMapsSettings& s, const Mesh& low, const Mesh& high,
                                      bool resident_evaluator) {
    MeshMapsGpuInputBytes bytes;
    if (!s.low_as_high) return bytes;
    const bool field = meshmaps::builds_normal_field(s);
    const meshmaps::GpuPaths paths = meshmaps::decide_gpu_paths(s, {&low, &high, field, true, resident_evaluator});
    // The main inputs go with every call of ambient-occlusion, thickness and curvature jobs
    // (compact jobs leave curvature from the normal map to the bake) and with every resident
    // band; the bent normals' inputs carry none of these arrays.
    const bool curvature_rays = s.curvature_enabled && !(paths.compact && s.curvature_from_normal_map);
    if (!(s.ao_enabled || s.thickness_enabled || curvature_rays || paths.resident)) return bytes;
    constexpr uint64_t kFourFloats = 4 * sizeof(float);
    if (const tex::ImageData* map = s.links.normal_map) {
        bytes.normal_map = kFourFloats * uint64_t(static_cast<uint32_t>(map->width)) *
                           uint64_t(static_cast<uint32_t>(map->height));
        if (lah_cv_image_enabled(s))
            bytes.curvature_image =
                kFourFloats * uint64_t(static_cast<uint32_t>(s.width)) * uint64_t(static_cast<uint32_t>(s.height));
    }
    const uint64_t triangles = low.triangles.size();
    if (field) bytes.normal_field = 27 * sizeof(double) * triangles;
    if (paths.compact) bytes.corner_frames = meshmaps::kFrameWords * sizeof(uint32_t) * triangles;
    return bytes;
}

}  // namespace kr
