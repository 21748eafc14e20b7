#pragma once
// The coordinates korrin traces. Embree takes rays whose origin and direction components lie
// within about 1.8e18 and stops the whole process on any other; a far vertex or a huge ray
// distance would make exactly such rays. Mesh positions and the ray distances in use are
// therefore each kept within kTraceRange, so that every ray origin (a surface point plus its
// front distance) stays within 2^60, and the tracers refuse any query beyond kTraceRayLimit
// instead of handing it on, whoever built it.
#include <cstdint>

#include "bake/normal_bake_settings.h"
#include "bake/tracer.h"
#include "mesh/mesh.h"

namespace kr {

inline constexpr float kTraceRange = 0x1p59f;      // about 5.76e17
inline constexpr float kTraceRayLimit = 1.8e18f;   // just inside Embree's 1.844e18

// True when every component of the query's origin and direction lies within kTraceRayLimit
// (NaN fails) and its tmax is not NaN.
bool ray_within_trace_limits(const RayQuery& query);

// kr::Error "the " + which + " mesh has a coordinate of " + value + " (position " + index +
// "); the tracer supports coordinates up to " + kTraceRange, for the first position with a
// coordinate beyond kTraceRange. `which` is "low" or "high".
void check_mesh_trace_range(const Mesh& mesh, const char* which);

// Both meshes, then the ray distances in use (the settings' front and rear times the distance
// scale, kr::ray_distance_scale): kr::Error "the ray distances in use (front F, rear R: the
// settings times the scale S) pass " + kTraceRange + ", the largest the tracer supports".
void check_trace_range(const Mesh& low, const Mesh& high, const NormalBakeSettings& settings);

// The part that needs no mesh: absolute distances (relative scale off) beyond kTraceRange give
// kr::Error "ray distances must be at most " + kTraceRange + " when they are absolute".
void check_distance_settings_range(const NormalBakeSettings& settings);

}  // namespace kr
