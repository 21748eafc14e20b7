#pragma once
// The unit in which the cage queries measure rounding: the spacing of single-precision values
// at a magnitude. Positions, ray starts and directions are floats, so what lies within a few of
// these steps of a surface cannot be told apart from lying on it.
#include <algorithm>
#include <cmath>
#include <limits>

#include "mesh/mesh.h"

namespace kr::service {

inline float largest_of(const Vec3f& v) { return std::max({std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)}); }

// One unit in the last place of a float of this magnitude (the subnormals' below them).
inline double float_step(double magnitude) {
    if (!(magnitude >= std::numeric_limits<float>::min())) return 0x1p-149;
    return std::ldexp(1.0, std::ilogb(magnitude) - 23);
}

}  // namespace kr::service
