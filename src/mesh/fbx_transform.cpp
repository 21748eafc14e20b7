#include "mesh/fbx_transform.h"

#include <cmath>

namespace kr::fbx {
namespace {

Affine translate(const Vec3d& v) {
    Affine a;
    a.m[0][3] = v.x;
    a.m[1][3] = v.y;
    a.m[2][3] = v.z;
    return a;
}

Vec3d negate(const Vec3d& v) { return {-v.x, -v.y, -v.z}; }

Affine scale(const Vec3d& s) {
    Affine a;
    a.m[0][0] = s.x;
    a.m[1][1] = s.y;
    a.m[2][2] = s.z;
    return a;
}

// Exact for multiples of 90 degrees, so that the quarter turns exporters use for axis changes
// leave no 6e-17 residues in otherwise exact matrices.
void sin_cos_degrees(double degrees, double& s, double& c) {
    const double r = std::fmod(degrees, 360.0);
    if (std::isfinite(r) && std::fmod(r, 90.0) == 0.0) {
        const int k = ((static_cast<int>(r / 90.0) % 4) + 4) % 4;
        static constexpr double kSin[4] = {0, 1, 0, -1};
        static constexpr double kCos[4] = {1, 0, -1, 0};
        s = kSin[k];
        c = kCos[k];
        return;
    }
    const double radians = r * (3.14159265358979323846 / 180.0);
    s = std::sin(radians);
    c = std::cos(radians);
}

Affine axis_rotation(int axis, double degrees) {
    double s, c;
    sin_cos_degrees(degrees, s, c);
    Affine a;
    const int i = (axis + 1) % 3, j = (axis + 2) % 3;
    a.m[i][i] = c;
    a.m[i][j] = -s;
    a.m[j][i] = s;
    a.m[j][j] = c;
    return a;
}

Affine transpose_linear(const Affine& a) {
    Affine t;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) t.m[r][c] = a.m[c][r];
    }
    return t;
}

// Pre-rotation * rotation * post-rotation^-1: the rotation of the local transform.
Affine rotation_part(const NodeTransform& t) {
    if (!t.rotation_active) return euler_rotation(t.rotation, 0);
    const Affine pre = euler_rotation(t.pre_rotation, 0);
    const Affine rotation = euler_rotation(t.rotation, t.rotation_order);
    // A rotation's inverse is its transpose.
    const Affine post_inverse = transpose_linear(euler_rotation(t.post_rotation, 0));
    return multiply(multiply(pre, rotation), post_inverse);
}

}  // namespace

Affine multiply(const Affine& a, const Affine& b) {
    Affine r;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 4; ++j) {
            double sum = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j];
            if (j == 3) sum += a.m[i][3];
            r.m[i][j] = sum;
        }
    }
    return r;
}

double determinant(const Affine& a) {
    const auto& m = a.m;
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

Affine euler_rotation(const Vec3d& degrees, int32_t order) {
    const Affine x = axis_rotation(0, degrees.x);
    const Affine y = axis_rotation(1, degrees.y);
    const Affine z = axis_rotation(2, degrees.z);
    switch (order) {
        case 1: return multiply(multiply(y, z), x);  // XZY
        case 2: return multiply(multiply(x, z), y);  // YZX
        case 3: return multiply(multiply(z, x), y);  // YXZ
        case 4: return multiply(multiply(y, x), z);  // ZXY
        case 5: return multiply(multiply(x, y), z);  // ZYX
        default: return multiply(multiply(z, y), x);  // XYZ, and spheric XYZ
    }
}

Affine local_transform(const NodeTransform& t) {
    Affine a = translate(t.translation);
    a = multiply(a, translate(t.rotation_offset));
    a = multiply(a, translate(t.rotation_pivot));
    a = multiply(a, rotation_part(t));
    a = multiply(a, translate(negate(t.rotation_pivot)));
    a = multiply(a, translate(t.scaling_offset));
    a = multiply(a, translate(t.scaling_pivot));
    a = multiply(a, scale(t.scaling));
    return multiply(a, translate(negate(t.scaling_pivot)));
}

Affine geometry_transform(const NodeTransform& t) {
    Affine a = translate(t.geometric_translation);
    a = multiply(a, euler_rotation(t.geometric_rotation, 0));
    return multiply(a, scale(t.geometric_scaling));
}

Affine world_transform(const Affine& parent_world, const Vec3d& parent_scaling, const NodeTransform& t) {
    const Affine local = local_transform(t);
    if (t.inherit != InheritType::kRrSs && t.inherit != InheritType::kRrs) return multiply(parent_world, local);

    // The parent's world split into a rotation and a scale per axis. A mirrored parent takes
    // the mirror into its scale as a whole (all three negative), so that a uniformly scaled
    // parent, mirrored or not, gives the same result in every inherit type.
    const double sign = determinant(parent_world) < 0 ? -1.0 : 1.0;
    double parent_scale[3];
    Affine parent_rotation;
    for (int c = 0; c < 3; ++c) {
        const double x = parent_world.m[0][c], y = parent_world.m[1][c], z = parent_world.m[2][c];
        parent_scale[c] = sign * std::sqrt(x * x + y * y + z * z);
        for (int r = 0; r < 3; ++r) {
            parent_rotation.m[r][c] = parent_scale[c] != 0 ? parent_world.m[r][c] / parent_scale[c] : 0.0;
        }
    }
    if (t.inherit == InheritType::kRrs) {
        const double own[3] = {parent_scaling.x, parent_scaling.y, parent_scaling.z};
        for (int c = 0; c < 3; ++c) {
            if (own[c] != 0) parent_scale[c] /= own[c];
        }
    }
    const Vec3d combined{parent_scale[0] * t.scaling.x, parent_scale[1] * t.scaling.y, parent_scale[2] * t.scaling.z};
    Affine world = multiply(multiply(parent_rotation, rotation_part(t)), scale(combined));
    // The node's origin still follows the parent's full transform.
    for (int r = 0; r < 3; ++r) {
        world.m[r][3] = parent_world.m[r][0] * local.m[0][3] + parent_world.m[r][1] * local.m[1][3] +
                        parent_world.m[r][2] * local.m[2][3] + parent_world.m[r][3];
    }
    return world;
}

}  // namespace kr::fbx
