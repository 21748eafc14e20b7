#pragma once
// The gradients of u and v in the plane of each low triangle: grad_u . Pu = 1, grad_u . Pv =
// 0, grad_v . Pu = 0, grad_v . Pv = 1, with Pu and Pv the surface's derivatives along u and v.
// They carry finite differences of a normal map (in UV) onto the surface.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mesh/mesh.h"

namespace kr {

struct TriangleUvGradient {
    double grad_u[3] = {0, 0, 0};
    double grad_v[3] = {0, 0, 0};
    uint8_t valid = 0;  // 0 (all zero) for a triangle without a UV frame
};

// In doubles. Invalid for a corner without UV, collinear UVs (zero determinant) or a surface
// frame whose Gram determinant is not above 0.
TriangleUvGradient triangle_uv_gradient(const Mesh& mesh, size_t triangle);

// One record per triangle in triangle order.
std::vector<TriangleUvGradient> triangle_uv_gradients(const Mesh& mesh);

}  // namespace kr
