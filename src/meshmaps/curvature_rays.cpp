#include "meshmaps/curvature_rays.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "bake/low_prep.h"
#include "meshmaps/cv_image.h"
#include "meshmaps/directions.h"
#include "meshmaps/hit_frames.h"
#include "meshmaps/noise.h"
#include "meshmaps/normal_field.h"
#include "meshmaps/normal_map_input.h"
#include "meshmaps/secondary_rays.h"
#include "mesh/mesh_utils.h"

namespace kr::meshmaps {
namespace {

constexpr float kTwoPi = 6.2831855f;

float dot(const Vec3f& a, const Vec3f& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3f scaled(const Vec3f& a, float s) { return Vec3f{a.x * s, a.y * s, a.z * s}; }
void add(Vec3f& a, const Vec3f& b) {
    a.x += b.x;
    a.y += b.y;
    a.z += b.z;
}

// 2^-e for the binary exponent e of x (1 for 0, a subnormal or no number), as the GPU kernels
// compute it. The sphere fit works on offsets scaled by that of the probe radius, so that the
// ball's radius lies in [1, 2) at any scale. Scaling by a power of two is exact, and every
// step of the fit on scaled offsets rounds as on the unscaled ones, so the bits are those of
// the unscaled fit wherever its squares stay floats; on a mesh in tiny or huge units they no
// longer leave the float range.
float binade_scale(float x) {
    const uint32_t e = (std::bit_cast<uint32_t>(x) >> 23) & 0xFFu;
    if (e == 0u || e == 0xFFu) return 1.0f;
    return std::bit_cast<float>(std::max(254u - e, 1u) << 23);
}

// Weighted sums of the sphere fit; the detail sums hold the base normals instead.
struct FitSums {
    float w = 1.0f;
    Vec3f sn, sp;
    float spn = 0.0f, spp = 0.0f;
    Vec3f snd;
    float spnd = 0.0f;
};

// The curvature of the algebraic sphere u0 + ul . q + uq |q|^2 whose gradient best matches
// the normals, from the sums with normal sum `sn` and position-normal sum `spn`.
float sphere_curvature(const FitSums& s, const Vec3f& sn, float spn) {
    const float iw = 1.0f / s.w;
    const Vec3f m = scaled(s.sp, iw);
    const float d = s.spp - dot(s.sp, m);
    const float uq = 0.5f * (spn - dot(sn, m)) / d;
    const Vec3f ul{sn.x * iw - 2.0f * uq * m.x, sn.y * iw - 2.0f * uq * m.y, sn.z * iw - 2.0f * uq * m.z};
    const float u0 = -dot(ul, m) - uq * s.spp * iw;
    const float k = 2.0f * uq / std::sqrt(dot(ul, ul) - 4.0f * u0 * uq);
    return std::isfinite(k) ? k : 0.0f;
}

}  // namespace

float evaluate_job_cpu(const Tracer& tracer, const Mesh& mesh, size_t triangle, const Prepared& prepared,
                       const Vec3f& p, Vec3f& nc, uint32_t x, uint32_t y, uint64_t& rays, int32_t group,
                       const LowSurface* surface) {
    const CvImage& cv = prepared.cv_image;
    const std::vector<double>& field = prepared.normal_field;
    // The low-as-high sources are read at the record's barycentrics and through the normal
    // field (the curvature image exists only beside it); a job without a record has only the
    // traced mesh's normals.
    const bool has_field = surface != nullptr && !field.empty() && prepared.normal_map != nullptr;
    const bool image = has_field && !cv.pixels.empty();
    const bool field_mode = has_field && !image;
    bool detail = false;
    if (image) detail = cv.base_detail;
    else if (field_mode) detail = prepared.field_detail;
    else if (surface != nullptr) nc = Vec3f{surface->normal[0], surface->normal[1], surface->normal[2]};
    const double texel_u = (x + 0.5) / cv.width;
    const double texel_v = 1.0 - (y + 0.5) / cv.height;
    const bool analytic = image && analytic_normal_here(cv, texel_u, texel_v);
    const bool directx = prepared.normal_map_directx;

    Vec3f base;
    if (field_mode || analytic || detail) {
        base = field_normal_sample(field, triangle, surface->b1, surface->b2, *prepared.normal_map, directx);
        if (field_mode || analytic) nc = normal_map_tangent_frame(field, triangle, surface->b1, surface->b2, base);
    }
    if (image && !analytic) sample_texture_bilinear(cv, nc, texel_u, texel_v, nullptr, 0.0f, nullptr);

    Vec3f g;
    if (!unit_face_normal(mesh, triangle, g)) return 0.0f;
    Vec3f t, b;
    rotated_tangents(g, kTwoPi * noise_value(static_cast<int>(x), static_cast<int>(y), 0), t, b);
    const float r = prepared.curvature_radius;
    const std::vector<Vec3f>& dirs = prepared.curvature_dirs;
    const size_t count = dirs.size();
    if (count == 0) return 0.0f;

    const Vec3f nd0 =
        detail ? normal_map_tangent_frame(field, triangle, surface->b1, surface->b2, base) : nc;
    FitSums s;
    s.sn = nc;
    s.snd = nd0;
    const Vec3f above{p.x + r * g.x, p.y + r * g.y, p.z + r * g.z};
    const Vec3f below{p.x - r * g.x, p.y - r * g.y, p.z - r * g.z};
    const float scale = binade_scale(r);
    const float rs = r * scale;
    const float r2 = rs * rs;
    for (size_t i = 0; i < count; ++i) {
        const Vec3f& d = dirs[i];
        const float h = 2.0f * r * d.z;
        const Vec3f l{t.x * d.x + b.x * d.y, t.y * d.x + b.y * d.y, t.z * d.x + b.z * d.y};
        // Both chords leave the ball around p exactly at distance h.
        RayHit hit;
        ++rays;
        if (h > 0.0f) {
            const Vec3f dir{l.x - d.z * g.x, l.y - d.z * g.y, l.z - d.z * g.z};
            hit = tracer.trace(secondary_query(above, dir, h, group));
        }
        if (hit.prim < 0 && i >= count / 4) {
            ++rays;
            if (h > 0.0f) {
                const Vec3f dir{l.x + d.z * g.x, l.y + d.z * g.y, l.z + d.z * g.z};
                hit = tracer.trace(secondary_query(below, dir, h, group));
            }
        }
        if (hit.prim < 0) continue;

        const auto ht = static_cast<size_t>(hit.prim);
        const Triangle& tr = mesh.triangles[ht];
        const Vec3f q_abs = triangle_point(mesh, ht, hit.u, hit.v);
        Vec3f ni;
        Vec3f ndi;
        bool from_field = field_mode;
        if (image) {
            const double wd = (1.0 - double(hit.u)) - double(hit.v);
            double uv[2] = {0.0, 0.0};
            for (int k = 0; k < 3; ++k) {
                const int32_t index = tr.corners[k].uv;
                if (index < 0) continue;
                const Vec2d& c = mesh.uvs[static_cast<size_t>(index)];
                const double weight = k == 0 ? wd : (k == 1 ? double(hit.u) : double(hit.v));
                uv[0] += weight * c.u;
                uv[1] += weight * c.v;
            }
            from_field = analytic_normal_here(cv, uv[0], uv[1]);
            if (!from_field) {
                bool ok = true;
                sample_texture_bilinear(cv, ni, uv[0], uv[1], &q_abs, 2.0f * r, &ok);
                if (!ok) continue;
            }
        } else if (!field_mode) {
            if (!interpolate_corner_vec3(mesh, ht, hit.u, hit.v, ni)) continue;
        }
        if (from_field) {
            const Vec3f bi = field_normal_sample(field, ht, hit.u, hit.v, *prepared.normal_map, directx);
            ni = normal_map_tangent_frame(field, ht, hit.u, hit.v, bi);
        }
        if (detail) ndi = normal_map_tangent_frame(field, ht, hit.u, hit.v, base);

        const Vec3f q{(q_abs.x - p.x) * scale, (q_abs.y - p.y) * scale, (q_abs.z - p.z) * scale};
        const float qq = dot(q, q);
        const float a = qq / r2 - 1.0f;
        const float wt = a * a;
        s.w += wt;
        add(s.sn, scaled(ni, wt));
        add(s.sp, scaled(q, wt));
        s.spn += wt * dot(q, ni);
        s.spp += wt * qq;
        if (detail) {
            add(s.snd, scaled(ndi, wt));
            s.spnd += wt * dot(q, ndi);
        }
    }
    if (s.w == 1.0f) return 0.0f;
    // The fit's curvature is per scaled unit; times the scale it is per unit of the mesh.
    const float k = sphere_curvature(s, s.sn, s.spn);
    if (!detail) return k * scale;
    return (k - sphere_curvature(s, s.snd, s.spnd)) * scale;
}

}  // namespace kr::meshmaps
