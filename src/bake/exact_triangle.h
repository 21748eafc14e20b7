#pragma once
// The double-precision ray-triangle test with which the CPU tracer refines its hits:
// Moeller-Trumbore on the triangle's exact float corners. The GPU primary check's diagnostics
// describe a hit with the very same arithmetic, so what they print is what the tracer saw.
#include <cstddef>

#include "bake/tracer.h"
#include "mesh/mesh.h"

namespace kr::exact {

struct D3 {
    double x, y, z;
};
inline D3 widen(const Vec3f& v) { return {v.x, v.y, v.z}; }
inline D3 sub(const D3& a, const D3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline D3 cross(const D3& a, const D3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double dot(const D3& a, const D3& b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }

// The test's terms: u, v and t are the numerators over det, which is 0 for a ray parallel to
// the triangle's plane (the caller decides whether to divide then).
struct TriangleTest {
    D3 p0, p1, p2;  // the corners
    D3 e1, e2;      // p1 - p0, p2 - p0
    double det;
    double u_num, v_num, t_num;
};

inline TriangleTest triangle_test(const Mesh& mesh, size_t prim, const RayQuery& q) {
    const Triangle& tri = mesh.triangles[prim];
    TriangleTest r;
    r.p0 = widen(mesh.positions[tri.corners[0].position]);
    r.p1 = widen(mesh.positions[tri.corners[1].position]);
    r.p2 = widen(mesh.positions[tri.corners[2].position]);
    const D3 o = widen(q.origin);
    const D3 d = widen(q.direction);
    r.e1 = sub(r.p1, r.p0);
    r.e2 = sub(r.p2, r.p0);
    const D3 pvec = cross(d, r.e2);
    r.det = dot(r.e1, pvec);
    const D3 tvec = sub(o, r.p0);
    const D3 qvec = cross(tvec, r.e1);
    r.u_num = dot(tvec, pvec);
    r.v_num = dot(d, qvec);
    r.t_num = dot(r.e2, qvec);
    return r;
}

}  // namespace kr::exact
