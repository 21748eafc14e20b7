// What a mesh-maps bake will hand its GPU evaluators, from its settings alone.
#include "meshmaps/gpu_input_bytes.h"

#include "image/image.h"
#include "meshmaps/bake_setup.h"
#include "meshmaps/experiments.h"

namespace kr {
namespace {

// The arrays for a normal map of `map`'s size (null: none), with the normal field and the
// curvature image as `field` and `image` say the bake builds them.
MeshMapsGpuInputBytes reckon(const MeshMapsSettings& s, const Mesh& low, const Mesh& high, bool resident_evaluator,
                             const tex::ImageView* map, bool field, bool image) {
    MeshMapsGpuInputBytes bytes;
    if (!s.low_as_high) return bytes;
    const meshmaps::GpuPaths paths = meshmaps::decide_gpu_paths(s, {&low, &high, field, true, resident_evaluator});
    // The main inputs go with every call of ambient-occlusion, thickness and curvature jobs
    // (compact jobs leave curvature from the normal map to the bake) and with every resident
    // band; the bent normals' inputs carry none of these arrays.
    const bool curvature_rays = s.curvature_enabled && !(paths.compact && s.curvature_from_normal_map);
    if (!(s.ao_enabled || s.thickness_enabled || curvature_rays || paths.resident)) return bytes;
    constexpr uint64_t kFourFloats = 4 * sizeof(float);
    if (map != nullptr) {
        bytes.normal_map = kFourFloats * uint64_t(static_cast<uint32_t>(map->width)) *
                           uint64_t(static_cast<uint32_t>(map->height));
        if (image)
            bytes.curvature_image =
                kFourFloats * uint64_t(static_cast<uint32_t>(s.width)) * uint64_t(static_cast<uint32_t>(s.height));
    }
    const uint64_t triangles = low.triangles.size();
    if (field) bytes.normal_field = 27 * sizeof(double) * triangles;
    if (paths.compact) bytes.corner_frames = meshmaps::kFrameWords * sizeof(uint32_t) * triangles;
    return bytes;
}

}  // namespace

MeshMapsGpuInputBytes gpu_input_bytes(const MeshMapsSettings& s, const Mesh& low, const Mesh& high,
                                      bool resident_evaluator) {
    const tex::ImageData* map = s.links.normal_map;
    const tex::ImageView shape = map != nullptr ? map->view() : tex::ImageView{};
    return reckon(s, low, high, resident_evaluator, map != nullptr ? &shape : nullptr,
                  meshmaps::builds_normal_field(s), lah_cv_image_enabled(s));
}

MeshMapsGpuInputBytes gpu_input_bytes_before_map(const MeshMapsSettings& s, const Mesh& low, const Mesh& high,
                                                 bool resident_evaluator, const tex::ImageView& map) {
    // Only a map of float samples can be flat (normal_map_is_flat), and the bake builds no
    // normal field and no curvature image of a flat map: those are counted for integer maps.
    const bool detail = s.low_as_high && s.curvature_enabled && !s.curvature_from_normal_map &&
                        tex::is_integer_type(map.type);
    return reckon(s, low, high, resident_evaluator, &map, detail, detail && lah_cv_image_switch());
}

}  // namespace kr
