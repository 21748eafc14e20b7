/*
 * Finds how fast u and v change across the surface of a triangle. The UV edges are inverted to get
 * the surface derivatives Pu and Pv from the position edges, and the Gram matrix of those two then
 * yields the gradients as their dual basis. A triangle that fails a check on the way returns the
 * default record, with valid still 0.
 */
#include "meshmaps/uv_gradients.h"

namespace kr {
namespace {

double dot3(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

}  // namespace

TriangleUvGradient triangle_uv_gradient(const Mesh& mesh, size_t triangle) {
    const Triangle& tri = mesh.triangles[triangle];
    for (const Corner& c : tri.corners)
        if (c.uv < 0) return {};
    const Vec2d& t0 = mesh.uvs[static_cast<size_t>(tri.corners[0].uv)];
    const Vec2d& t1 = mesh.uvs[static_cast<size_t>(tri.corners[1].uv)];
    const Vec2d& t2 = mesh.uvs[static_cast<size_t>(tri.corners[2].uv)];
    const double du1 = t1.u - t0.u, dv1 = t1.v - t0.v;
    const double du2 = t2.u - t0.u, dv2 = t2.v - t0.v;
    // Negative for mirrored UVs, which stay valid because the sign carries through the divisions
    // below.
    const double det = dv2 * du1 - du2 * dv1;
    if (det == 0.0) return {};

    const Vec3f& p0 = mesh.positions[tri.corners[0].position];
    const Vec3f& p1 = mesh.positions[tri.corners[1].position];
    const Vec3f& p2 = mesh.positions[tri.corners[2].position];
    const double e1[3] = {double(p1.x) - p0.x, double(p1.y) - p0.y, double(p1.z) - p0.z};
    const double e2[3] = {double(p2.x) - p0.x, double(p2.y) - p0.y, double(p2.z) - p0.z};
    double pu[3], pv[3];
    for (int k = 0; k < 3; ++k) {
        // UV edges (2, 0) and (0, 1) with position edges (4, 0, 0) and (0, 3, 0) give det 2, Pu
        // (2, 0, 0) and Pv (0, 3, 0).
        pu[k] = (e1[k] * dv2 - e2[k] * dv1) / det;
        pv[k] = (e2[k] * du1 - e1[k] * du2) / det;
    }
    const double a = dot3(pv, pv), b = dot3(pu, pv), c2 = dot3(pu, pu);
    const double gram = a * c2 - b * b;
    // The negated test rejects NaN as well as a degenerate surface.
    if (!(gram > 0.0)) return {};
    TriangleUvGradient g;
    for (int k = 0; k < 3; ++k) {
        // Continuing those numbers, a = 9, b = 0, c2 = 4 and gram = 36, so grad_u is (0.5, 0, 0)
        // and grad_v is (0, 1/3, 0).
        g.grad_u[k] = (a * pu[k] - b * pv[k]) / gram;
        g.grad_v[k] = (c2 * pv[k] - b * pu[k]) / gram;
    }
    g.valid = 1;
    return g;
}

std::vector<TriangleUvGradient> triangle_uv_gradients(const Mesh& mesh) {
    std::vector<TriangleUvGradient> out(mesh.triangles.size());
    for (size_t t = 0; t < out.size(); ++t) out[t] = triangle_uv_gradient(mesh, t);
    return out;
}

}  // namespace kr
