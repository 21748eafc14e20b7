// The check of options and inputs that every GPU mesh-maps evaluator runs before it touches
// the device. The order is part of the contract: the first failing rule names the error.
#include <cmath>

#include "core/error.h"
#include "meshmaps/gpu/mesh_maps_vulkan.h"

namespace kr {
namespace {

constexpr size_t kNoiseFloats = 256 * 256 * 3;
// 327680 floats: the 196608 of the plain table plus two more for each of the 65536 texels.
constexpr size_t kCompactNoiseFloats = 256 * 256 * 5;

bool positive(float x) { return std::isfinite(x) && x > 0.0f; }
bool in_rays(size_t n) { return n >= 1 && n <= 1000; }

// The compact mesh-curvature case is tested first, so such a call needs the long table even when
// bent is also set. Compact curvature taken from the normal map falls through to the plain length.
bool noise_length_ok(const MeshMapsSecondaryInputs& in) {
    const size_t n = in.noise.size();
    if (in.compact && in.curvature && !in.curvature_from_normal_map) return n == kCompactNoiseFloats;
    if (in.bent) return n == kCompactNoiseFloats || n == kNoiseFloats;
    return n == kNoiseFloats;
}

}  // namespace

void check_mesh_maps_vulkan_settings(const MeshMapsSecondaryInputs& in, const MeshMapsGpuOptions& o) {
    // Infinity would pass the comparison alone, and the target scales the next batch's job count.
    if (!std::isfinite(o.batch_target_ms) || !(o.batch_target_ms > 0.0))
        throw Error("meshmaps Vulkan: batch_target_ms must be finite and positive");
    // Written as a negated range so that NaN, which fails both comparisons, is rejected too; 0
    // means no pause.
    if (!(o.batch_pause_ms >= 0.0 && o.batch_pause_ms <= 100.0))
        throw Error("meshmaps Vulkan: batch_pause_ms must be 0 to 100");
    if (o.workgroup_size != 32 && o.workgroup_size != 64 && o.workgroup_size != 128)
        throw Error("meshmaps Vulkan: workgroup_size must be 32, 64 or 128");
    if (o.parallel_samples && o.workgroup_size != 32) throw Error("meshmaps Vulkan: parallel samples require 32 lanes");
    if (!noise_length_ok(in))
        throw Error("meshmaps Vulkan: noise must contain 256 x 256 x 3 floats (x 5 for compact mesh Curvature)");
    // Settings of a map that is switched off are not looked at, so they may hold anything.
    if (in.ao && !(in.ao_rays >= 1 && in.ao_rays <= 1000 && positive(in.ao_max)))
        throw Error("meshmaps Vulkan: invalid AO rays or distance");
    // The sample count is the length of the direction list, so an empty list fails here.
    if (in.thickness && !(in_rays(in.th_dirs.size()) && positive(in.th_max)))
        throw Error("meshmaps Vulkan: invalid Thickness samples or distance");
    if (in.curvature && !(in_rays(in.cv_dirs.size()) && positive(in.radius)))
        throw Error("meshmaps Vulkan: invalid Curvature samples or radius");
    if (in.bent) {
        if (in.ao || in.thickness || in.curvature || !in.low_surfaces.empty())
            throw Error("meshmaps Vulkan: Bent Normals are evaluated alone");
        // Bent distances need only be finite: zero or a negative value passes, unlike the maxima
        // above.
        if (!(in_rays(in.bent_dirs.size()) && std::isfinite(in.bent_min) && std::isfinite(in.bent_max)))
            throw Error("meshmaps Vulkan: invalid Bent Normals samples or distances");
    }
}

}  // namespace kr
