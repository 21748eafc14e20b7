// The rebuild of a compact low-as-high job (mesh_maps_rays.comp, KR_COMPACT): the job's point,
// geometry normal and normal-mapped normal from its 24-byte raster record, with the CPU bake's
// operations in its order and the host's division and square root (exact_arith.glsl), so that
// the rebuilt job equals the one the CPU would have made bit for bit.
//
// Record i (6 words): the texel (0xFFFFFFFF: no job), the low triangle in the low 24 bits and
// the sub-sample index (dy x lah_k + dx) in the high 8, then the barycentrics u and v as f64.
// compact_table holds 20 floats per low triangle: corner c's tangent at 6c, its normal at
// 6c + 3, corner 0's bitangent sign at 18.

const uint kNoJob = 0xFFFFFFFFu;

double lah_word_f64(uint w) {
    return uint64BitsToDouble(uint64_t(compact_words[w]) | (uint64_t(compact_words[w + 1u]) << 32));
}

vec3 lah_corner(uint f) { return vec3(compact_table[f], compact_table[f + 1u], compact_table[f + 2u]); }

// The f32 corners widened and weighted in f64 as the CPU interpolates them: the sum starts at
// zero and takes the corners in order (a lone -0.0 term thus gives +0.0, as on the host).
dvec3 lah_blend64(vec3 a, vec3 b, vec3 c, double u, double v) {
    precise double w = (1.0LF - u) - v;
    precise double x = ((0.0LF + w * double(a.x)) + u * double(b.x)) + v * double(c.x);
    precise double y = ((0.0LF + w * double(a.y)) + u * double(b.y)) + v * double(c.y);
    precise double z = ((0.0LF + w * double(a.z)) + u * double(b.z)) + v * double(c.z);
    return dvec3(x, y, z);
}

// The stored integer code of an 8- or 16-bit map's channel. Beside a normal field the pixels
// hold the codes themselves, else the codes scaled to 0..1.
int64_t lah_code(uint texel, uint c) {
    double value = double(normal_pixels[4u * texel + c]);
    precise double scaled = (pc.flags & (kField | kRaster)) != 0u ? value : value * double(pc.lah_scale);
    precise double rounded = scaled + 0.5LF;
    return int64_t(floor(rounded));
}

// The map's unit tangent-space normal at (u, v): bilinear with 8-bit fixed-point weights and
// repeat addressing, decoded as 2 x value / scale - 1 per channel; (0, 0, 1) when the decoded
// direction has no length.
vec3 lah_tangent_normal64(double u, double v) {
    uint t[4];
    int wt[4];
    lah_taps(u, v, t, wt);
    float d[3];
    for (uint c = 0u; c < 3u; ++c) {
        double value;
        if (pc.lah_scale == 1u) {
            precise double s = lah_float_sum(t, wt, c) * 0.00390625LF;
            value = s;
        } else {
            int64_t sum = lah_code(t[0], c) * int64_t(wt[0]) + lah_code(t[1], c) * int64_t(wt[1]) +
                          lah_code(t[2], c) * int64_t(wt[2]) + lah_code(t[3], c) * int64_t(wt[3]);
            precise double s = double(sum) * 0.00390625LF;
            value = s;
        }
        precise double twice = 2.0LF * value;
        precise double decoded = kr_div64(twice, double(pc.lah_scale)) - 1.0LF;
        d[c] = float(decoded);
    }
    if ((pc.flags & kDirectX) != 0u) d[1] = -d[1];
    vec3 n = vec3(0.0, 0.0, 1.0);
    normalize32(vec3(d[0], d[1], d[2]), n);
    return n;
}

// Job i rebuilt from its record: texel and low triangle, the point at the f32 barycentrics,
// the unit geometry normal and, with a normal map, the normal-mapped normal.
Job lah_compact_job(uint i, out vec3 geometry, out vec2 bary) {
    uint base = 6u * i;
    uint texel = compact_words[base];
    uint word = compact_words[base + 1u];
    uint tri = word & 0xFFFFFFu;
    uint sub = word >> 24;
    double b1 = lah_word_f64(base + 2u);
    double b2 = lah_word_f64(base + 4u);
    float u = float(b1), v = float(b2);
    bary = vec2(u, v);
    Job job;
    job.texel = texel;
    job.triangle = tri;
    job.point = blend3(position(tri, 0u), position(tri, 1u), position(tri, 2u), bary);

    uint f = 20u * tri;
    dvec3 t = lah_blend64(lah_corner(f), lah_corner(f + 6u), lah_corner(f + 12u), b1, b2);
    dvec3 n = lah_blend64(lah_corner(f + 3u), lah_corner(f + 9u), lah_corner(f + 15u), b1, b2);
    dvec3 b = cross3d(n, t);
    if (compact_table[f + 18u] < 0.0) b = -b;
    geometry = vec3(0.0, 0.0, 1.0);
    normalize32(vec3(n), geometry);
    job.normal = geometry;

    if (pc.pad0 != 0u) {
        uint x = texel & 0xFFFFu, y = texel >> 16;
        uint dx = sub % pc.lah_k, dy = sub / pc.lah_k;
        double k = double(pc.lah_k);
        precise double cu = double(x) + kr_div64(double(dx) + 0.5LF, k);
        precise double su = double(pc.lah_tile_u) + kr_div64(cu, double(pc.lah_width));
        precise double cv = double(y) + kr_div64(double(dy) + 0.5LF, k);
        precise double sv = (double(pc.lah_tile_v) + 1.0LF) - kr_div64(cv, double(pc.lah_height));
        vec3 nt = lah_tangent_normal64(su, sv);
        precise dvec3 world = dvec3(t.x * double(nt.x) + b.x * double(nt.y) + n.x * double(nt.z),
                                    t.y * double(nt.x) + b.y * double(nt.y) + n.y * double(nt.z),
                                    t.z * double(nt.x) + b.z * double(nt.y) + n.z * double(nt.z));
        // r / |r| per component, as the host carries the map's direction into world space.
        double len = kr_sqrt64(dot3d(world, world));
        if (len > 0.0LF && finite64(len))
            job.normal = vec3(float(kr_div64(world.x, len)), float(kr_div64(world.y, len)),
                              float(kr_div64(world.z, len)));
    }
    return job;
}
