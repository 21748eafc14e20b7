#include "service/unit_direction.h"

#include <cmath>
#include <limits>

namespace kr::service {
namespace {

// True when the float sum of squares neither underflowed nor overflowed, so the float length
// is as exact as float allows.
bool float_length_holds(float squared) {
    return squared >= std::numeric_limits<float>::min() && squared <= std::numeric_limits<float>::max();
}

// Squares of float components cannot leave the double range: the double path is always exact
// enough, and only zero or non-finite input fails it.
bool unit_in_double(double x, double y, double z, Vec3f& out) {
    const double length = std::sqrt(x * x + y * y + z * z);
    if (!(length > 0) || !std::isfinite(length)) return false;
    out = {static_cast<float>(x / length), static_cast<float>(y / length), static_cast<float>(z / length)};
    return true;
}

}  // namespace

bool unit_direction(const Vec3f& v, Vec3f& out) {
    const float squared = v.x * v.x + v.y * v.y + v.z * v.z;
    if (float_length_holds(squared)) {
        // The float path of old, kept bit for bit for every direction it handled right.
        const float inverse = 1.0f / std::sqrt(squared);
        out = {v.x * inverse, v.y * inverse, v.z * inverse};
        return true;
    }
    return unit_in_double(v.x, v.y, v.z, out);
}

}  // namespace kr::service
