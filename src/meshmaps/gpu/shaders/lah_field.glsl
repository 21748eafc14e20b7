// Low-surface mesh curvature of a low-as-high job (mesh_maps_rays.comp, KR_FIELD): the sphere
// fit of the ray curvature, its probes traced against the low mesh itself, with the hit
// normals read from the low mesh's normal field (per-corner UV, tangent, normal and sign, 27
// doubles per triangle) through the normal map, or from the encoded curvature image, or from
// the mesh's own normals. Every hit is refined in f64 before it is used.
//
// Divisions and square roots run in f64 and are narrowed: both then give the correctly rounded
// f32 results the host computes.

double lah_div64(double a, double b) {
#ifdef KR_COMPACT
    return kr_div64(a, b);
#else
    precise double q = a / b;
    return q;
#endif
}

double lah_sqrt64(double a) {
#ifdef KR_COMPACT
    return kr_sqrt64(a);
#else
    return sqrt(a);
#endif
}

float lah_div(float a, float b) { return float(lah_div64(double(a), double(b))); }

float lah_sqrt(float a) {
#ifdef KR_COMPACT
    return float(kr_sqrt64(double(a)));
#else
    return float(sqrt(double(a)));
#endif
}

bool lah_unit(vec3 a, out vec3 n) {
    precise float len2 = (a.x * a.x + a.y * a.y) + a.z * a.z;
    float len = lah_sqrt(len2);
    n = vec3(0.0);
    if (!(len > 0.0) || isinf(len) || isnan(len)) return false;
    float inv = lah_div(1.0, len);
    precise vec3 r = vec3(a.x * inv, a.y * inv, a.z * inv);
    n = r;
    return true;
}

// v / |v| in f64 with the exact square root and division, rounded to float; false (and zero)
// for a zero or non-finite v.
bool lah_unit64(dvec3 v, out vec3 n) {
    precise double len2 = (v.x * v.x + v.y * v.y) + v.z * v.z;
    double len = lah_sqrt64(len2);
    n = vec3(0.0);
    if (!(len > 0.0LF) || isinf(len) || isnan(len)) return false;
    n = vec3(float(lah_div64(v.x, len)), float(lah_div64(v.y, len)), float(lah_div64(v.z, len)));
    return true;
}

// The host's unit_face_normal: in float where the squared length is a normal float, else, for
// a mesh in tiny or huge units, from the cross product in f64.
bool lah_face(uint tri, out vec3 n) {
    vec3 p0 = position(tri, 0u), p1 = position(tri, 1u), p2 = position(tri, 2u);
    precise vec3 a = p1 - p0;
    precise vec3 b = p2 - p0;
    precise vec3 c = vec3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
    precise float len2 = (c.x * c.x + c.y * c.y) + c.z * c.z;
    if (len2 >= kSmallestNormal && len2 <= kLargestFloat) return lah_unit(c, n);
    precise dvec3 da = dvec3(p1) - dvec3(p0);
    precise dvec3 db = dvec3(p2) - dvec3(p0);
    precise dvec3 dc = dvec3(da.y * db.z - da.z * db.y, da.z * db.x - da.x * db.z, da.x * db.y - da.y * db.x);
    return lah_unit64(dc, n);
}

bool lah_corner_normal(uint tri, uint c, out vec3 n) {
    int k = normal_indices[3u * tri + c];
    if (k < 0) return lah_face(tri, n);
    uint i = uint(k);
    n = vec3(normals[3u * i], normals[3u * i + 1u], normals[3u * i + 2u]);
    return true;
}

bool lah_normal(Hit h, out vec3 n) {
    vec3 m0, m1, m2;
    n = vec3(0.0);
    uint tri = uint(h.triangle);
    if (!lah_corner_normal(tri, 0u, m0) || !lah_corner_normal(tri, 1u, m1) || !lah_corner_normal(tri, 2u, m2))
        return false;
    return lah_unit(blend3(m0, m1, m2, h.uv), n);
}

// The hit recomputed in f64 by the Moller-Trumbore formulas; an exactly zero determinant keeps
// the hardware's hit. u and v are clamped into the triangle.
void lah_refine(inout Hit h, vec3 origin, vec3 dir) {
    uint tri = uint(h.triangle);
    dvec3 p0 = dvec3(position(tri, 0u)), p1 = dvec3(position(tri, 1u)), p2 = dvec3(position(tri, 2u));
    dvec3 d = dvec3(dir);
    precise dvec3 e1 = p1 - p0;
    precise dvec3 e2 = p2 - p0;
    precise dvec3 p = dvec3(d.y * e2.z - d.z * e2.y, d.z * e2.x - d.x * e2.z, d.x * e2.y - d.y * e2.x);
    precise double det = e1.x * p.x + e1.y * p.y + e1.z * p.z;
    if (det == 0.0LF) return;
    precise dvec3 s = dvec3(origin) - p0;
    precise dvec3 q = dvec3(s.y * e1.z - s.z * e1.y, s.z * e1.x - s.x * e1.z, s.x * e1.y - s.y * e1.x);
    precise double su = s.x * p.x + s.y * p.y + s.z * p.z;
    precise double dq = d.x * q.x + d.y * q.y + d.z * q.z;
    precise double eq = e2.x * q.x + e2.y * q.y + e2.z * q.z;
    double u = clamp(lah_div64(su, det), 0.0LF, 1.0LF);
    double v = clamp(lah_div64(dq, det), 0.0LF, 1.0LF);
    double t = lah_div64(eq, det);
    precise double sum = u + v;
    if (sum > 1.0LF) {
        u = lah_div64(u, sum);
        v = lah_div64(v, sum);
    }
    h.uv = vec2(float(u), float(v));
    h.t = float(t);
}

// Field value k of a triangle's corners weighted by the barycentrics, as the host weighs them.
double lah_field_blend(uint tri, uint k, vec2 bary) {
    double u = double(bary.x), v = double(bary.y);
    uint f = 27u * tri + k;
    precise double w = (1.0LF - u) - v;
    precise double r = (w * low_field[f] + u * low_field[f + 9u]) + v * low_field[f + 18u];
    return r;
}

// The map's unit tangent-space normal at the field's UV of a point of `tri`: bilinear with the
// 8-bit weights, the weighted pixels summed in tap order with zero weights skipped, decoded as
// 2 c / normal_scale - 1; (0, 0, 1) when it has no length.
vec3 lah_field_sample(uint tri, vec2 bary) {
    double u = lah_field_blend(tri, 0u, bary), v = lah_field_blend(tri, 1u, bary);
    uint t[4];
    int wt[4];
    lah_taps(u, v, t, wt);
    float d[3];
    for (uint c = 0u; c < 3u; ++c) {
        precise double value = lah_float_sum(t, wt, c) * 0.00390625LF;
        precise double decoded = lah_div64(2.0LF * value, double(pc.pad3)) - 1.0LF;
        d[c] = float(decoded);
    }
    if ((pc.flags & kDirectX) != 0u) d[1] = -d[1];
    vec3 n;
    if (!lah_unit(vec3(d[0], d[1], d[2]), n)) n = vec3(0.0, 0.0, 1.0);
    return n;
}

// The tangent-space direction nt carried into world space by the field's frame at a point of
// `tri`; false when the frame gives it no length.
bool lah_field_world(uint tri, vec2 bary, vec3 nt, out vec3 world) {
    dvec3 t, n;
    for (uint k = 0u; k < 3u; ++k) {
        double u = double(bary.x), v = double(bary.y);
        uint f = 27u * tri + k;
        precise double w = (1.0LF - u) - v;
        precise double tk = ((0.0LF + w * low_field[f + 2u]) + u * low_field[f + 11u]) + v * low_field[f + 20u];
        precise double nk = ((0.0LF + w * low_field[f + 5u]) + u * low_field[f + 14u]) + v * low_field[f + 23u];
        t[k] = tk;
        n[k] = nk;
    }
    double sign = low_field[27u * tri + 8u] < 0.0LF ? -1.0LF : 1.0LF;
    precise dvec3 b = dvec3(sign * (n.y * t.z - n.z * t.y), sign * (n.z * t.x - n.x * t.z),
                            sign * (n.x * t.y - n.y * t.x));
    precise dvec3 r = dvec3(double(nt.x) * t.x + double(nt.y) * b.x + double(nt.z) * n.x,
                            double(nt.x) * t.y + double(nt.y) * b.y + double(nt.z) * n.y,
                            double(nt.x) * t.z + double(nt.y) * b.z + double(nt.z) * n.z);
    return lah_unit64(r, world);
}

// The encoded curvature image (pad4 x pad5 pixels of 4 floats from float pad2 on, top row
// first), sampled bilinearly with float weights and decoded as 2 value - 1; (0, 0, 0) when the
// value has no direction.
vec3 lah_raster_sample(vec2 uv) {
    int w = int(pc.pad4), h = int(pc.pad5);
    precise float x = uv.x * pc.pad4 - 0.5;
    precise float y = (1.0 - uv.y) * pc.pad5 - 0.5;
    float x0 = floor(x), y0 = floor(y);
    precise float tx = x - x0;
    precise float ty = y - y0;
    precise vec3 value = vec3(0.0);
    for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
            int i = lah_wrap(int(x0) + dx, w), j = lah_wrap(int(y0) + dy, h);
            uint p = pc.pad2 + 4u * uint(j * w + i);
            precise float wx = dx == 0 ? 1.0 - tx : tx;
            precise float wy = dy == 0 ? 1.0 - ty : ty;
            precise float weight = wx * wy;
            value = vec3(value.x + weight * normal_pixels[p], value.y + weight * normal_pixels[p + 1u],
                         value.z + weight * normal_pixels[p + 2u]);
        }
    }
    precise vec3 decoded = vec3(2.0 * value.x - 1.0, 2.0 * value.y - 1.0, 2.0 * value.z - 1.0);
    vec3 n;
    if (!unit(decoded, n)) n = vec3(0.0);
    return n;
}

vec3 lah_raster_center(uint texel) {
    precise float u = (float(texel & 0xFFFFu) + 0.5) / pc.pad4;
    precise float v = 1.0 - (float(texel >> 16) + 0.5) / pc.pad5;
    return lah_raster_sample(vec2(u, v));
}

vec3 lah_raster_hit(uint tri, vec2 bary) {
    return lah_raster_sample(vec2(float(lah_field_blend(tri, 0u, bary)), float(lah_field_blend(tri, 1u, bary))));
}

// The fit of the sums (Guennebaud and Gross's algebraic sphere) with the host's order and its
// correctly rounded divisions and square root: the signed inverse radius, 0 when not finite.
float lah_fit_result(float s0, float s2, vec3 s1, float sdn, vec3 sn) {
    float iw = lah_div(1.0, s0);
    precise vec3 m = vec3(s1.x * iw, s1.y * iw, s1.z * iw);
    precise float den = s2 - (s1.x * m.x + s1.y * m.y + s1.z * m.z);
    precise float num = 0.5 * (sdn - (sn.x * m.x + sn.y * m.y + sn.z * m.z));
    float uq = lah_div(num, den);
    precise vec3 ul = vec3(sn.x * iw - 2.0 * uq * m.x, sn.y * iw - 2.0 * uq * m.y, sn.z * iw - 2.0 * uq * m.z);
    precise float u0 = -(ul.x * m.x + ul.y * m.y + ul.z * m.z) - uq * s2 * iw;
    precise float root = (ul.x * ul.x + ul.y * ul.y + ul.z * ul.z) - 4.0 * u0 * uq;
    precise float twice = 2.0 * uq;
    float k = lah_div(twice, lah_sqrt(root));
    return (isinf(k) || isnan(k)) ? 0.0 : k;
}

// The curvature of the low surface at the job by probe rays against the low mesh itself.
// `geometry` is the job's unit low-surface normal, `bary` its barycentrics on its triangle.
float lah_mesh_curvature(Job job, vec3 geometry, vec2 bary, uint i, inout uint rays) {
    vec3 nf;
    if (!lah_face(job.triangle, nf)) return 0.0;
    float s = nf.z >= 0.0 ? 1.0 : -1.0;
    precise float sz = s + nf.z;
    float aa = lah_div(-1.0, sz);
    precise float c = nf.x * nf.y * aa;
    precise vec3 t0 = vec3(1.0 + s * nf.x * nf.x * aa, s * c, -s * nf.x);
    precise vec3 b0 = vec3(c, s + nf.y * nf.y * aa, -nf.y);
#ifdef KR_COMPACT
    uint nk = ((job.texel >> 16) & 255u) * 256u + (job.texel & 255u);
    float cs = noise[196608u + 2u * nk], sn = noise[196608u + 2u * nk + 1u];
#else
    float cs = low_metadata[12u * i + 3u], sn = low_metadata[12u * i + 8u];
#endif
    precise vec3 t = vec3(b0.x * sn + t0.x * cs, b0.y * sn + t0.y * cs, b0.z * sn + t0.z * cs);
    precise vec3 b = vec3(b0.x * cs - t0.x * sn, b0.y * cs - t0.y * sn, b0.z * cs - t0.z * sn);

    bool raster = (pc.flags & kRaster) != 0u;
    bool field = !raster && (pc.flags & kField) != 0u;
    bool detail = field && (pc.flags & kDetail) != 0u;
    vec3 centre = geometry;
    vec3 center_nt = vec3(0.0, 0.0, 1.0);
    if (raster) {
        centre = lah_raster_center(job.texel);
    } else if (field) {
        center_nt = lah_field_sample(job.triangle, bary);
        vec3 w;
        if (lah_field_world(job.triangle, bary, center_nt, w)) centre = w;
    }
    float s0 = 1.0, s2 = 0.0, sdn = 0.0, base_sdn = 0.0;
    vec3 sn_sum = centre, s1 = vec3(0.0), base_sn = centre;

    int group = group_of(job.triangle, kCurvatureSameName);
    float r = pc.radius;
    // Offsets scaled as the host scales them (binade_scale of the radius), exactly.
    float scale = binade_scale(r);
    precise float rs = r * scale;
    precise float r2 = rs * rs;
    precise vec3 above = vec3(job.point.x + r * nf.x, job.point.y + r * nf.y, job.point.z + r * nf.z);
    precise vec3 below = vec3(job.point.x - r * nf.x, job.point.y - r * nf.y, job.point.z - r * nf.z);
    for (uint p = 0u; p < pc.cv_count; ++p) {
        vec3 l = vec3(cv_samples[3u * p], cv_samples[3u * p + 1u], cv_samples[3u * p + 2u]);
        precise float h = 2.0 * r * l.z;
        precise vec3 side = vec3(t.x * l.x + b.x * l.y, t.y * l.x + b.y * l.y, t.z * l.x + b.z * l.y);
        precise vec3 down = vec3(side.x - l.z * nf.x, side.y - l.z * nf.y, side.z - l.z * nf.z);
        vec3 origin = above, dir = down;
        Hit hit = trace_excluding(above, down, 0.0, h, false, false, -1, group);
        rays += 1u;
        if (hit.triangle < 0 && p >= pc.cv_count / 4u) {
            precise vec3 up = vec3(side.x + l.z * nf.x, side.y + l.z * nf.y, side.z + l.z * nf.z);
            origin = below;
            dir = up;
            hit = trace_excluding(below, up, 0.0, h, false, false, -1, group);
            rays += 1u;
        }
        if (hit.triangle < 0) continue;
        lah_refine(hit, origin, dir);
        uint tri = uint(hit.triangle);
        vec3 nh;
        if (raster) {
            nh = lah_raster_hit(tri, hit.uv);
        } else if (field) {
            if (!lah_field_world(tri, hit.uv, lah_field_sample(tri, hit.uv), nh)) continue;
        } else if (!lah_normal(hit, nh)) {
            continue;
        }
        vec3 base_nh = vec3(0.0);
        if (detail && !lah_field_world(tri, hit.uv, center_nt, base_nh)) continue;
        vec3 q = blend3(position(tri, 0u), position(tri, 1u), position(tri, 2u), hit.uv);
        precise vec3 offset = q - job.point;
        precise vec3 d = offset * scale;
        precise float dd = (d.x * d.x + d.y * d.y) + d.z * d.z;
        precise float a = lah_div(dd, r2) - 1.0;
        precise float w = a * a;
        precise float ns0 = s0 + w;
        precise vec3 nsn = vec3(sn_sum.x + nh.x * w, sn_sum.y + nh.y * w, sn_sum.z + nh.z * w);
        precise vec3 ns1 = vec3(s1.x + d.x * w, s1.y + d.y * w, s1.z + d.z * w);
        precise float nsdn = sdn + w * ((d.x * nh.x + d.y * nh.y) + d.z * nh.z);
        precise float ns2 = s2 + w * dd;
        s0 = ns0;
        sn_sum = nsn;
        s1 = ns1;
        sdn = nsdn;
        s2 = ns2;
        if (detail) {
            precise float bsdn = base_sdn + w * ((d.x * base_nh.x + d.y * base_nh.y) + d.z * base_nh.z);
            precise vec3 bsn = vec3(base_sn.x + base_nh.x * w, base_sn.y + base_nh.y * w, base_sn.z + base_nh.z * w);
            base_sdn = bsdn;
            base_sn = bsn;
        }
    }
    if (s0 == 1.0) return 0.0;
    float k = lah_fit_result(s0, s2, s1, sdn, sn_sum);
    if (!detail) {
        precise float unscaled = k * scale;
        return unscaled;
    }
    precise float diff = k - lah_fit_result(s0, s2, s1, base_sdn, base_sn);
    precise float unscaled_diff = diff * scale;
    return unscaled_diff;
}
