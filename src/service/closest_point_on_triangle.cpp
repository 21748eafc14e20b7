// Ericson, Real-Time Collision Detection, 5.1.5: the regions are tested vertex, edge, vertex,
// edge, edge and interior, so every point gets exactly one answer even on degenerate triangles.
#include "service/low_scene.h"

namespace kr::service {
namespace {

Vec3f sub(const Vec3f& a, const Vec3f& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
float dot(const Vec3f& a, const Vec3f& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// q with the weights (a, b, c) of the three corners.
Vec3f answer(const Vec3f& q, float w[3], float a, float b, float c) {
    w[0] = a;
    w[1] = b;
    w[2] = c;
    return q;
}

Vec3f along(const Vec3f& from, const Vec3f& edge, float v) {
    return {from.x + edge.x * v, from.y + edge.y * v, from.z + edge.z * v};
}

}  // namespace

Vec3f closest_point_on_triangle(const Vec3f& p, const Vec3f& t0, const Vec3f& t1, const Vec3f& t2, float w[3]) {
    const Vec3f ab = sub(t1, t0), ac = sub(t2, t0), ap = sub(p, t0);
    const float d1 = dot(ab, ap), d2 = dot(ac, ap);
    if (d1 <= 0 && d2 <= 0) return answer(t0, w, 1, 0, 0);
    const Vec3f bp = sub(p, t1);
    const float d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) return answer(t1, w, 0, 1, 0);
    const float vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0) {
        const float v = d1 / (d1 - d3);
        return answer(along(t0, ab, v), w, 1 - v, v, 0);
    }
    const Vec3f cp = sub(p, t2);
    const float d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) return answer(t2, w, 0, 0, 1);
    const float vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) {
        const float v = d2 / (d2 - d6);
        return answer(along(t0, ac, v), w, 1 - v, 0, v);
    }
    const float va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
        const float v = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        return answer(along(t1, sub(t2, t1), v), w, 0, 1 - v, v);
    }
    const float denom = 1.0f / (va + vb + vc);
    const float v = vb * denom, u = vc * denom;
    const Vec3f q = along(along(t0, ab, v), ac, u);
    return answer(q, w, 1 - v - u, v, u);
}

}  // namespace kr::service
