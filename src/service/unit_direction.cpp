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

bool unit_face_normal(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2, Vec3f& out) {
    const float ex = p1.x - p0.x, ey = p1.y - p0.y, ez = p1.z - p0.z;
    const float gx = p2.x - p0.x, gy = p2.y - p0.y, gz = p2.z - p0.z;
    const Vec3f n{ey * gz - ez * gy, ez * gx - ex * gz, ex * gy - ey * gx};
    const float squared = n.x * n.x + n.y * n.y + n.z * n.z;
    if (float_length_holds(squared)) {
        const float inverse = 1.0f / std::sqrt(squared);
        out = {n.x * inverse, n.y * inverse, n.z * inverse};
        return true;
    }
    // A very small or very large triangle: its float cross product itself may have underflowed
    // to zero or overflowed, so it is taken again from the corners in double.
    const double dx = double(p1.x) - p0.x, dy = double(p1.y) - p0.y, dz = double(p1.z) - p0.z;
    const double hx = double(p2.x) - p0.x, hy = double(p2.y) - p0.y, hz = double(p2.z) - p0.z;
    return unit_in_double(dy * hz - dz * hy, dz * hx - dx * hz, dx * hy - dy * hx, out);
}

}  // namespace kr::service
