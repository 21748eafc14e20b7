/*
 * Does the per-sample arithmetic at both ends of a trace. set_up_sub_sample turns a raster sample
 * into a record and a ray; after tracing, resolve_texel takes a texel's records and hits,
 * expresses each hit normal in the low surface's frame, and averages them into the texel's codes,
 * mask and flags. solve_frame does that conversion, with to_tangent_space as fallback and a flat
 * normal as the last resort. The grouping of additions and the switches between float and double
 * decide the exact codes, so rewriting an expression into an algebraically equal one can change
 * the output.
 */
#include "bake/cpu_bake_resolve.h"

#include <array>
#include <cmath>

#include "bake/cpu_bake.h"

namespace kr {
namespace {

using Vec3d = std::array<double, 3>;

// Written so that NaN fails as well, since NaN > 0.0 is false.
bool usable(double v) { return v > 0.0 && std::isfinite(v); }

// Each component as (X0 b0 + X1 b1) + X2 b2, widened from the frames' floats.
Vec3d blend(const Vec3f& a, const Vec3f& b, const Vec3f& c, double b0, double b1, double b2) {
    return {(double(a.x) * b0 + double(b.x) * b1) + double(c.x) * b2,
            (double(a.y) * b0 + double(b.y) * b1) + double(c.y) * b2,
            (double(a.z) * b0 + double(b.z) * b1) + double(c.z) * b2};
}

Vec3d cross(const Vec3d& a, const Vec3d& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// The dot products of the solve keep the y term first: the codes are pinned to this order.
double dot_yxz(const Vec3d& a, const Vec3d& b) { return (a[1] * b[1] + a[0] * b[0]) + a[2] * b[2]; }

// The high normal h in the tangent frame (t, b, n) by Cramer's rule; false when the frame is
// degenerate or the solution has no length.
bool solve_frame(const Vec3d& t, const Vec3d& b, const Vec3d& n, const Vec3d& h, Vec3d& out) {
    // Solves h = ct t + cb b + cn n, which also holds for skewed or unnormalised axes, where plain
    // dot products would not. With t = (2,0,0), b = (0,1,0), n = (0,0,1) and h = (1,0,1), det is 2
    // and the coefficients are 0.5, 0 and 1, which are then normalised.
    const Vec3d k = cross(b, n);
    const Vec3d d = cross(h, n);
    const Vec3d e = cross(b, h);
    const double det = dot_yxz(t, k);
    if (!(det != 0.0) || !std::isfinite(det)) return false;
    const double ct = ((k[0] * h[0] + k[1] * h[1]) + k[2] * h[2]) / det;
    const double cb = dot_yxz(t, d) / det;
    const double cn = dot_yxz(t, e) / det;
    // A tiny but nonzero det passes the test above and can still overflow these divisions to
    // infinity.
    if (!std::isfinite(ct) || !std::isfinite(cb) || !std::isfinite(cn)) return false;
    const double len = std::sqrt((cb * cb + ct * ct) + cn * cn);
    if (!usable(len)) return false;
    const double inv = 1.0 / len;
    out = {ct * inv, cb * inv, cn * inv};
    return true;
}

}  // namespace

bool to_tangent_space(const double t_in[3], const double n_in[3], double sign, const double h[3],
                      double out[3]) {
    const double n_len = std::sqrt((n_in[1] * n_in[1] + n_in[0] * n_in[0]) + n_in[2] * n_in[2]);
    if (!usable(n_len)) return false;
    const double n_inv = 1.0 / n_len;
    const Vec3d n = {n_in[0] * n_inv, n_in[1] * n_inv, n_in[2] * n_inv};
    const double d = (n[1] * t_in[1] + n[0] * t_in[0]) + n[2] * t_in[2];
    // Removes the part of t along n: t = (1,0,1) with n = (0,0,1) gives d = 1 and tp = (1,0,0). A
    // t parallel to n leaves nothing, and the length test below rejects it.
    const Vec3d tp = {t_in[0] - n[0] * d, t_in[1] - n[1] * d, t_in[2] - n[2] * d};
    const double t_len = std::sqrt((tp[1] * tp[1] + tp[0] * tp[0]) + tp[2] * tp[2]);
    if (!usable(t_len)) return false;
    const double t_inv = 1.0 / t_len;
    const Vec3d t = {tp[0] * t_inv, tp[1] * t_inv, tp[2] * t_inv};
    const Vec3d b = {(n[1] * t[2] - n[2] * t[1]) * sign, (n[2] * t[0] - n[0] * t[2]) * sign,
                     (n[0] * t[1] - n[1] * t[0]) * sign};
    const double th = (t[1] * h[1] + t[0] * h[0]) + t[2] * h[2];
    const double bh = (b[1] * h[1] + h[0] * b[0]) + b[2] * h[2];
    const double nh = (h[0] * n[0] + h[1] * n[1]) + h[2] * n[2];
    const double len = std::sqrt((bh * bh + th * th) + nh * nh);
    if (!usable(len)) return false;
    const double inv = 1.0 / len;
    // Written only after the last check, so a caller's out stays untouched on failure.
    out[0] = th * inv;
    out[1] = bh * inv;
    out[2] = nh * inv;
    return true;
}

void resolve_texel(const ResolveContext& ctx, int32_t x, int32_t y, const SubSample* records,
                   const RayHit* hits, BakeCounters& counters) {
    const NormalBakeSettings& settings = *ctx.settings;
    const std::vector<CornerFrame>& frames = *ctx.frames;
    NormalBakeResult& result = *ctx.result;
    const size_t texel = static_cast<size_t>(y) * static_cast<size_t>(ctx.width) + static_cast<size_t>(x);

    // cov counts samples inside a low triangle, hn those whose ray hit, and m those that added a
    // normal to sum, so m <= hn <= cov.
    uint64_t cov = 0, hn = 0, m = 0;
    float sum[3] = {0.0f, 0.0f, 0.0f};
    for (int32_t k = 0; k < ctx.samples; ++k) {
        const SubSample& rec = records[k];
        if (rec.tri >= 0) ++cov;
        if (!rec.ok || hits[k].prim < 0) continue;
        ++counters.hits;
        ++hn;

        Vec3f hf;
        // The sample still counts as a hit and makes the mask opaque, but adds nothing to the
        // average.
        if (!interpolated_normal(*ctx.high, static_cast<uint32_t>(hits[k].prim), hits[k].u, hits[k].v, hf)) {
            ++counters.invalid_hit_normals;
            continue;
        }
        const Vec3d h = {hf.x, hf.y, hf.z};

        const double b1 = rec.b1, b2 = rec.b2;
        const double b0 = (1.0 - b1) - b2;
        const CornerFrame& f0 = frames[3 * static_cast<size_t>(rec.tri)];
        const CornerFrame& f1 = frames[3 * static_cast<size_t>(rec.tri) + 1];
        const CornerFrame& f2 = frames[3 * static_cast<size_t>(rec.tri) + 2];
        const Vec3d t = blend(f0.tangent, f1.tangent, f2.tangent, b0, b1, b2);
        const Vec3d n = blend(f0.normal, f1.normal, f2.normal, b0, b1, b2);
        // The first corner's sign serves the whole triangle.
        const double s = f0.sign < 0.0f ? -1.0 : 1.0;

        Vec3d b;
        // Mode 0 derives the bitangent from the blended normal and tangent of this sample; other
        // modes blend the three corner bitangents, so b need not be perpendicular to t or n.
        if (settings.tangent_space == 0) {
            b = {(n[1] * t[2] - n[2] * t[1]) * s, (n[2] * t[0] - n[0] * t[2]) * s,
                 (n[0] * t[1] - n[1] * t[0]) * s};
        } else {
            const std::array<double, 3> c0 = bitangent(f0), c1 = bitangent(f1), c2 = bitangent(f2);
            for (int c = 0; c < 3; ++c) b[c] = (c0[c] * b0 + c1[c] * b1) + c2[c] * b2;
        }

        Vec3d d;
        if (!solve_frame(t, b, n, h, d)) {
            ++counters.degenerate_frames;
            if (!to_tangent_space(t.data(), n.data(), s, h.data(), d.data())) d = {0.0, 0.0, 1.0};
        }
        if (settings.normal_format == 1) d[1] = -d[1];

        // Each sample goes once through the map's [0, 1] encoding and back, in float, before it
        // is summed: that rounding is part of the codes every bake path must reproduce.
        for (int c = 0; c < 3; ++c) {
            const float e = static_cast<float>(d[c]) * 0.5f + 0.5f;
            sum[c] += (e + e) - 1.0f;
        }
        ++m;
    }

    counters.samples_covered += cov;
    if (cov == 0) {
        result.empty[texel] = 1;
        ++counters.texels_gutter;
    }
    // Set before the centre test below, so a texel whose centre lies outside the layout can have
    // an opaque mask while its hit flag stays 0.
    if (hn > 0) {
        result.mask.codes[texel] = 65535;
        ++counters.texels_opaque;
    }

    // With several sub-samples a texel counts as inside the layout only when its centre is, so
    // islands' outer texels that a few sub-samples graze are left to padding.
    const bool inside =
        ctx.aa == 1 ? cov > 0
                    : (ctx.snapped_texel != nullptr ? ctx.raster->sample(x, y, 1, *ctx.snapped_texel)
                                                    : ctx.raster->sample(x, y, 1))
                              .tri >= 0;
    if (!inside) return;
    ++counters.texels_covered;
    // Covered, but without a usable normal: the texel counts in texels_covered and not in
    // texels_valid.
    if (m == 0) return;

    const float len = std::sqrt((sum[0] * sum[0] + sum[1] * sum[1]) + sum[2] * sum[2]);
    // Opposite normals can cancel: (1,0,0) and (-1,0,0) sum to zero, which has no direction to
    // encode.
    if (!(len > 0.0f) || !std::isfinite(len)) return;
    // Normalising makes a division by m needless: two samples of (0,0,1) sum to (0,0,2), and inv =
    // 0.5 brings back (0,0,1), encoded as 0.5, 0.5, 1.
    const float inv = 1.0f / len;
    uint16_t* codes = &result.normal.codes[texel * 3];
    for (int c = 0; c < 3; ++c)
        codes[c] = static_cast<uint16_t>(to_unorm16(static_cast<double>((inv * sum[c]) * 0.5f + 0.5f)));
    result.hit[texel] = 1;
    ++counters.texels_valid;
}

void set_up_sub_sample(const LowPrep& prep, const RayDistances& distances, const UvSample& sample,
                       SubSample& record, RayQuery& query, BakeCounters& counters) {
    // Callers reuse their record arrays between runs, so the old content is cleared first; a
    // sample outside the triangles must not keep an earlier ok or tri.
    record = SubSample{};
    if (sample.tri < 0) return;
    record.tri = sample.tri;
    record.b1 = sample.b1;
    record.b2 = sample.b2;
    // tri stays set even when no ray can be made, so resolve_texel still counts the sample as
    // covered while skipping its hit.
    record.ok = make_ray(prep, distances, sample, query);
    if (record.ok) ++counters.rays;
    else ++counters.invalid_ray_normals;
}

}  // namespace kr
