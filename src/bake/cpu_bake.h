#pragma once
// The tangent-space Normal bake on a kr::Tracer. For every texel it samples aa x aa points of
// the UV raster, makes one ray per point from the low surface, converts each hit's high-mesh
// normal into the low surface's tangent frame and averages the texel's samples into three
// 16-bit codes. Every step is fixed down to the grouping of additions, so the same inputs give
// the same codes bit for bit, whatever the thread count and whichever path traces the rays:
// a CPU tracer runs 64 x 64 tiles on the worker pool one ray at a time, a tracer whose is_gpu
// answers true gets whole bands of rows through trace_batch (banded_bake.h).
#include <cstdint>
#include <vector>

#include "bake/low_prep.h"
#include "bake/normal_bake_settings.h"
#include "bake/tracer.h"
#include "mesh/mesh.h"

namespace kr {

// Bakes with a preparation of its own, built from the low mesh, the low object groups (one name
// group per low object, or empty) and the settings, and dropped afterwards. Throws kr::Error
// for settings that fail kr::validate_normal_bake_settings (checked before anything else) and
// for name groups with a tracer built without them; kr::Cancelled when the settings' cancel
// flag is raised; anything the tracer, the callback or an allocation throws.
NormalBakeResult bake_normal(const Mesh& low, const Mesh& high, const Tracer& tracer,
                             const std::vector<int32_t>& low_object_groups,
                             const NormalBakeSettings& settings,
                             const NormalRegionCallback& region);

// The bake pipeline's entry: as bake_normal on a preparation built earlier, which must match
// the settings (LowPrep::matches), else kr::Error. The preparation, the high mesh and the
// tracer are only read.
NormalBakeResult bake_normal_prepared(const LowPrep& prep, const Mesh& high, const Tracer& tracer,
                                      const NormalBakeSettings& settings,
                                      const NormalRegionCallback& region);

// The fallback frame of a degenerate tangent basis: h expressed in the orthonormal frame built
// from n and the part of t orthogonal to it (bitangent (n x t) * sign), normalised, in double
// precision. False, with out untouched, when n, that part of t or the result has no length.
bool to_tangent_space(const double t[3], const double n[3], double sign, const double h[3],
                      double out[3]);

}  // namespace kr
