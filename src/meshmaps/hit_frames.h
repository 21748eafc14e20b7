#pragma once
// Values at a point of a triangle: the blend of three corner values (positions, colours), the
// interpolated corner normal of the traced mesh (the shading normal of every secondary job and
// of the curvature samples) and the tangent-space encoding of a world vector in the low
// surface's frame (the bent-normal map).
#include <array>
#include <cstddef>
#include <vector>

#include "bake/low_prep.h"
#include "mesh/mesh.h"

namespace kr::meshmaps {

// (w c0 + u c1) + v c2 with w = (1 - u) - v, in floats and in this order: every corner value the
// bake interpolates at a hit or a sub-sample is blended alike.
inline Vec3f blend_corners(const Vec3f& c0, const Vec3f& c1, const Vec3f& c2, float u, float v) {
    const float w = (1.0f - u) - v;
    return {(w * c0.x + u * c1.x) + v * c2.x, (w * c0.y + u * c1.y) + v * c2.y, (w * c0.z + u * c1.z) + v * c2.z};
}

// The point at (u, v) of a triangle of `mesh`.
inline Vec3f triangle_point(const Mesh& mesh, size_t triangle, float u, float v) {
    const Triangle& t = mesh.triangles[triangle];
    return blend_corners(mesh.positions[t.corners[0].position], mesh.positions[t.corners[1].position],
                         mesh.positions[t.corners[2].position], u, v);
}

// normalize((w m0 + u m1) + v m2) with w = (1 - u) - v and m_k the corner normals
// (kr::corner_normal: the stored normal, else the unit face normal), all in floats. False,
// with out untouched, when a corner has no normal or the sum has no direction.
bool interpolate_corner_vec3(const Mesh& mesh, size_t triangle, float u, float v, Vec3f& out);

// The unit coordinates (tangent, bitangent, normal) of `world` in the frame interpolated at
// (u, v) from the triangle's three corner frames, in doubles. The bitangent is interpolated
// from the corners' own (per_vertex_bitangent) or is sign x (N x T) with corner 0's sign. The
// frame is inverted by Cramer's rule; when it is singular the frame is made orthonormal first
// (Gram-Schmidt), and a vector without direction there gives (0, 0, 1). normal_format 1
// (DirectX) negates the bitangent coordinate.
std::array<double, 3> interpolate_hit_f64(const std::vector<CornerFrame>& frames, size_t triangle, double u, double v,
                                          bool per_vertex_bitangent, int normal_format, const float world[3]);

}  // namespace kr::meshmaps
