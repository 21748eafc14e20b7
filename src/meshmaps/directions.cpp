/*
 * Builds sample directions on a cap around +z and the frame that turns them onto a surface.
 * direction_set pairs an evenly stepped u1 with golden_fraction for sample_direction, whose
 * cos_max is what cos_half_angle returns for a full opening angle. No state is kept between calls.
 */
#include "meshmaps/directions.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace kr {

Vec3f sample_direction(float u1, float u2, float cos_max, int cosine) {
    float z, s;
    if (cosine != 0) {
        const float m2 = cos_max * cos_max;
        // q runs linearly from cos_max squared at the rim to 1 at the pole; with cos_max 0 and u1
        // 0.25, z is 0.5 where the uniform branch gives 0.25.
        const float q = (1.0f - m2) * u1 + m2;
        z = std::sqrt(q);
        s = std::sqrt(std::max(1.0f - q, 0.0f));
    } else {
        z = (1.0f - cos_max) * u1 + cos_max;
        s = std::sqrt(std::max(1.0f - z * z, 0.0f));
    }
    const float phi = 6.2831855f * u2;
    return Vec3f{std::cos(phi) * s, std::sin(phi) * s, z};
}

float golden_fraction(uint32_t i) {
    // The product wraps modulo 2^32, which leaves the fraction; its top 23 bits become the
    // mantissa of a float in [1, 2). i = 1 gives about 0.618.
    const uint32_t bits = ((i * 0x9E3779B9u) >> 9) | 0x3F800000u;
    return std::bit_cast<float>(bits) - 1.0f;
}

std::vector<Vec3f> direction_set(int count, float cos_max, int cosine) {
    std::vector<Vec3f> dirs;
    if (count < 1) return dirs;
    dirs.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const float u1 = (static_cast<float>(i) + 0.5f) / static_cast<float>(count);
        dirs.push_back(sample_direction(u1, golden_fraction(static_cast<uint32_t>(i)), cos_max, cosine));
    }
    return dirs;
}

float cos_half_angle(float degrees) {
    double a = degrees;
    if (a > 180.0) a = 180.0;
    else if (a < 0.0) a = 0.0;
    return static_cast<float>(std::cos(a * 0.5 * std::numbers::pi / 180.0));
}

void rotated_tangents(const Vec3f& n, float angle, Vec3f& t, Vec3f& b) {
    const float s = n.z >= 0.0f ? 1.0f : -1.0f;  // -0.0 counts as positive
    // s has the sign of n.z, so the divisor's magnitude is at least 1 even for a normal near -z.
    const float a = -1.0f / (n.z + s);
    const float k = n.x * n.y * a;
    const Vec3f t1{1.0f + s * n.x * n.x * a, s * k, -s * n.x};
    const Vec3f t2{k, s + n.y * n.y * a, -n.y};
    const float sn = std::sin(angle);
    const float cs = std::cos(angle);
    t = Vec3f{t2.x * sn + t1.x * cs, t2.y * sn + t1.y * cs, t2.z * sn + t1.z * cs};
    b = Vec3f{t2.x * cs - t1.x * sn, t2.y * cs - t1.y * sn, t2.z * cs - t1.z * sn};
}

}  // namespace kr
