#pragma once
// Directions the queries take from the client or from a triangle, scaled to unit length. The
// length is taken in float as it always was, and in double where the float squares leave the
// float range: a direction of length 1e-25 or 1e25 is as valid as one of length 1.
#include "mesh/mesh.h"

namespace kr::service {

// `v` x (1 / |v|) in float. False, with `out` untouched, when `v` is zero or has a NaN or
// infinite component.
bool unit_direction(const Vec3f& v, Vec3f& out);

// The unit normal of the triangle p0 p1 p2, along (p1 - p0) x (p2 - p0). False, with `out`
// untouched, for a degenerate triangle (no area even in double) or one with a non-finite corner.
bool unit_face_normal(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2, Vec3f& out);

}  // namespace kr::service
