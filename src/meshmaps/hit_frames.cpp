/*
 * Blends corner data across a triangle: one function yields a unit float normal, the other
 * expresses a world vector in a tangent frame in doubles. The frame path first inverts the blended
 * frame as it stands, skewed or not, and turns to the orthonormal fallback only if that inversion
 * gives no usable direction. Neither function keeps state between calls.
 */
#include "meshmaps/hit_frames.h"

#include <cmath>

#include "mesh/mesh_utils.h"

namespace kr::meshmaps {
namespace {

using D3 = std::array<double, 3>;

D3 cross(const D3& a, const D3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const D3& a, const D3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
D3 widen(const Vec3f& v) { return {v.x, v.y, v.z}; }
D3 blend(double w, const D3& a, double u, const D3& b, double v, const D3& c) {
    D3 r;
    for (int k = 0; k < 3; ++k) r[k] = w * a[k] + u * b[k] + v * c[k];
    return r;
}
bool finite(double x) { return std::isfinite(x); }

D3 unit_or_z(const D3& in) {
    D3 out;
    if (!normalize_vec3d(in.data(), out.data())) return {0.0, 0.0, 1.0};
    return out;
}

// The coordinates of n in the frame (T, B, N) after making it orthonormal around N.
D3 gram_schmidt(const D3& t, const D3& n_frame, double sign, const D3& n) {
    D3 nn;
    if (!normalize_vec3d(n_frame.data(), nn.data())) return {0.0, 0.0, 1.0};
    const double along = dot(nn, t);
    const D3 t_orth = {t[0] - nn[0] * along, t[1] - nn[1] * along, t[2] - nn[2] * along};
    D3 tt;
    if (!normalize_vec3d(t_orth.data(), tt.data())) return {0.0, 0.0, 1.0};
    const D3 nxt = cross(nn, tt);
    const D3 bb = {sign * nxt[0], sign * nxt[1], sign * nxt[2]};
    return unit_or_z({dot(n, tt), dot(n, bb), dot(n, nn)});
}

}  // namespace

bool interpolate_corner_vec3(const Mesh& mesh, size_t triangle, float u, float v, Vec3f& out) {
    Vec3f m[3];
    for (int k = 0; k < 3; ++k)
        if (!corner_normal(mesh, triangle, k, m[k])) return false;
    return normalize(blend_corners(m[0], m[1], m[2], u, v), out);
}

std::array<double, 3> interpolate_hit_f64(const std::vector<CornerFrame>& frames, size_t triangle, double u, double v,
                                          bool per_vertex_bitangent, int normal_format, const float world[3]) {
    // Corner frames lie three in a row per triangle, so triangle 5 reads entries 15 to 17. Nothing
    // checks the range: the caller must supply at least 3 * (triangle + 1) frames.
    const CornerFrame* c = &frames[3 * triangle];
    const double w = (1.0 - u) - v;
    const D3 t = blend(w, widen(c[0].tangent), u, widen(c[1].tangent), v, widen(c[2].tangent));
    const D3 nf = blend(w, widen(c[0].normal), u, widen(c[1].normal), v, widen(c[2].normal));
    const double sign = c[0].sign < 0 ? -1.0 : 1.0;
    D3 b;
    if (per_vertex_bitangent) {
        b = blend(w, bitangent(c[0]), u, bitangent(c[1]), v, bitangent(c[2]));
    } else {
        const D3 nxt = cross(nf, t);
        b = {sign * nxt[0], sign * nxt[1], sign * nxt[2]};
    }
    const D3 n = {world[0], world[1], world[2]};

    D3 result;
    bool solved = false;
    // Each numerator below is this determinant with one frame axis replaced by n. With t =
    // (2,0,0), b = (0,1,0), nf = (0,0,1) and n = (1,0,1), det is 2 and a is (0.5, 0, 1) before
    // normalizing.
    const D3 bxn = cross(b, nf);
    const double det = dot(t, bxn);
    if (finite(det) && det != 0.0) {
        const D3 a = {dot(n, bxn) / det, dot(t, cross(n, nf)) / det, dot(t, cross(b, n)) / det};
        // A tiny but nonzero det can still overflow the quotients, so they are tested again before
        // the result is accepted.
        solved = finite(a[0]) && finite(a[1]) && finite(a[2]) && normalize_vec3d(a.data(), result.data());
    }
    if (!solved) result = gram_schmidt(t, nf, sign, n);
    if (normal_format == 1) result[1] = -result[1];
    return result;
}

}  // namespace kr::meshmaps
