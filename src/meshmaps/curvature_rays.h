#pragma once
// Curvature of one secondary job by rays: short rays sample the traced surface inside a ball
// of the curvature radius around the job point, and an algebraic sphere fitted to the sampled
// points and their normals gives the signed curvature (positive where the surface bulges
// towards its normal). The normals come from the traced mesh's corner normals, or, in a
// low-as-high bake with a normal map, from the low normal field driven by the map or from the
// curvature image; with a detail base only the part the normal map adds is kept.
#include <cstddef>
#include <cstdint>

#include "bake/tracer.h"
#include "meshmaps/mesh_maps_jobs.h"
#include "meshmaps/prepared.h"

namespace kr::meshmaps {

// The curvature at point p of `triangle` of the traced mesh, for texel (x, y). nc enters as
// the job normal and leaves as the normal the fit used at p. `surface` is the job's low-surface
// record (low-as-high), else null; the normal-field and curvature-image sources need it and
// are not used without it. 0 for a degenerate triangle, no directions or no usable sample.
// Passes on the errors of the normal-map samplers ("singular normal map tangent frame", ...).
float evaluate_job_cpu(const Tracer& tracer, const Mesh& mesh, size_t triangle, const Prepared& prepared,
                       const Vec3f& p, Vec3f& nc, uint32_t x, uint32_t y, uint64_t& rays, int32_t group,
                       const LowSurface* surface);

}  // namespace kr::meshmaps
