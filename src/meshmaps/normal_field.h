#pragma once
// The two samplers of a low-as-high bake's normal map that the curvature rays and the
// curvature image read: the raw sample at a low surface record's normal-map coordinates, and
// the unit sample at a point of a low triangle given by barycentrics through the low normal
// field (build_tangent_frames).
#include <cstddef>
#include <vector>

#include "image/image.h"
#include "meshmaps/mesh_maps_jobs.h"
#include "meshmaps/prepared.h"

namespace kr::meshmaps {

// decode_normal_map of prepared.normal_map at the record's (u, v), green negated with
// prepared.normal_map_directx. prepared.normal_map must be set. Throws "invalid normal field UV"
// when the sample fails.
Vec3f sample_normal_field(const Prepared& prepared, const LowSurface& record);

// The unit tangent-space direction of `map` at barycentric (u, v) of low `triangle`: the
// point's UV interpolated from the field's corner records, then sample_normal_map.
Vec3f field_normal_sample(const std::vector<double>& field, size_t triangle, double u, double v,
                          const tex::ImageData& map, bool directx);

}  // namespace kr::meshmaps
