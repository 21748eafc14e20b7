#pragma once
// The FBX transform chain of one node, evaluated as the FBX SDK does:
//   local = T * Roff * Rp * Rpre * R * Rpost^-1 * Rp^-1 * Soff * Sp * S * Sp^-1
//   geometry = Tg * Rg * Sg (applies to the node's own geometry only)
// with R in the node's Euler order and Rpre, Rpost, Rg in XYZ order, all angles in degrees.
#include <cstdint>

namespace kr::fbx {

struct Vec3d {
    double x = 0, y = 0, z = 0;
};

// Row-major 3 x 4 affine matrix: columns 0..2 the linear part, column 3 the translation.
struct Affine {
    double m[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
};

enum class InheritType : int32_t {
    kRrSs = 0,  // the parent's scale applies in the child's rotated frame, axis by axis
    kRSrs = 1,  // plain matrix composition
    kRrs = 2,   // the parent's own scale is not inherited (scale compensation)
};

struct NodeTransform {
    Vec3d translation, rotation, scaling{1, 1, 1};
    Vec3d rotation_offset, rotation_pivot, scaling_offset, scaling_pivot;
    Vec3d pre_rotation, post_rotation;
    int32_t rotation_order = 0;  // 0 XYZ, 1 XZY, 2 YZX, 3 YXZ, 4 ZXY, 5 ZYX, 6 spheric (as XYZ)
    // Without it the file's pre- and post-rotation and rotation order are not applied.
    bool rotation_active = false;
    InheritType inherit = InheritType::kRSrs;
    Vec3d geometric_translation, geometric_rotation, geometric_scaling{1, 1, 1};
};

Affine multiply(const Affine& a, const Affine& b);
double determinant(const Affine& a);

// The rotation of Euler angles in degrees, the first letter of the order applied first
// (XYZ: Rz * Ry * Rx). Multiples of 90 degrees are exact.
Affine euler_rotation(const Vec3d& degrees, int32_t order);

Affine local_transform(const NodeTransform& t);
Affine geometry_transform(const NodeTransform& t);

// The node's world transform from its parent's world transform and the parent's own
// Lcl Scaling (which kRrs leaves out). For a node directly under the scene root the
// parent's world is the identity.
Affine world_transform(const Affine& parent_world, const Vec3d& parent_scaling, const NodeTransform& t);

}  // namespace kr::fbx
