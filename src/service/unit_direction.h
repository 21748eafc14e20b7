#pragma once
// Directions the queries take from the client, scaled to unit length. The
// length is taken in float as it always was, and in double where the float squares leave the
// float range: a direction of length 1e-25 or 1e25 is as valid as one of length 1.
#include "mesh/mesh.h"

namespace kr::service {

// `v` x (1 / |v|) in float. False, with `out` untouched, when `v` is zero or has a NaN or
// infinite component.
bool unit_direction(const Vec3f& v, Vec3f& out);

}  // namespace kr::service
