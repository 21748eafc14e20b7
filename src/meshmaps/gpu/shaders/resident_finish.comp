#version 460
// The finish pass of a resident band: every texel's sub-sample records and values summed into
// the 25 words of MeshMapsResidentTexel, with the host's operations in the host's order, so that
// the band's unpack on the CPU gives what the CPU bake would have given:
//
//   0-2   sum of the sub-samples' points (band flag 1)
//   3-5   sum of the unit low normals interpolated from the corner frames (flag 2)
//   6-8   sum of the ID colours: the triangle's (flag 4) or the corners' blended (flag 8)
//   9-11  sum of the bent normals in the sub-samples' tangent frames (flag 16)
//   12-14 sums of ambient occlusion, thickness and curvature (flag 32)
//   15-21 the representative sub-sample's point, unit normal and triangle (flag 64)
//   22    covered | bent results << 9 | representative found << 18 | invalid normal << 19
//         | sub-samples with a job << 20
//   23    secondary rays; 24 uncertain jobs
//
// Push words of this pass: count = the band's texels, cv_count = the band's flags, lah_pad2 =
// its first row; the normal map (pad0 x pad1 pixels, lah_scale, flags 0x2000 for a DirectX map
// and 0x4000 when its pixels hold the stored codes rather than codes / scale) and the layout
// words as in the main pass.
#extension GL_ARB_gpu_shader_int64 : require

layout(local_size_x = 64) in;

#include "resident_push.glsl"
#include "../../../gpu/shaders/exact_arith.glsl"

layout(set = 0, binding = 1, std430) readonly buffer Positions { float positions[]; };
layout(set = 0, binding = 2, std430) readonly buffer Indices { uint indices[]; };
layout(set = 0, binding = 3, std430) readonly buffer NormalIndices { int normal_indices[]; };
layout(set = 0, binding = 4, std430) readonly buffer Normals { float normals[]; };
layout(set = 0, binding = 5, std430) readonly buffer Records { uint compact_words[]; };
// 20 floats per low triangle: corner c's tangent at 6c, its normal at 6c + 3, the bitangent
// sign at 18.
layout(set = 0, binding = 10, std430) readonly buffer LowMetadata { float compact_table[]; };
layout(set = 0, binding = 11, std430) readonly buffer NormalPixels { float normal_pixels[]; };
layout(set = 0, binding = 12, std430) readonly buffer MainValues { vec4 main_values[]; };
layout(set = 0, binding = 13, std430) readonly buffer BentValues { vec4 bent_values[]; };
layout(set = 0, binding = 14, std430) readonly buffer IdColors { float id_colors[]; };
layout(set = 0, binding = 15, std430) writeonly buffer TexelOut { uint texel_out[]; };

#include "resident_surface.glsl"

const uint kBandPosition = 1u;
const uint kBandWorldNormal = 2u;
const uint kBandIdTriangle = 4u;
const uint kBandIdCorner = 8u;
const uint kBandBent = 16u;
const uint kBandSecondary = 32u;
const uint kBandField = 64u;
const uint kBandBentDirectX = 256u;
// Push flags the compact-job rebuild reads.
const uint kDirectX = 0x2000u;
const uint kField = 0x4000u;   // the normal map's pixels hold the stored codes
const uint kRaster = 0x10000u;

// What the compact-job rebuild (lah_compact.glsl) needs of its kernel.
struct Job {
    vec3 point;
    uint texel;
    vec3 normal;
    uint triangle;
};
vec3 position(uint tri, uint c) { return resident_position(tri, c); }
vec3 blend3(vec3 a, vec3 b, vec3 c, vec2 uv) { return blend3(a, b, c, uv.x, uv.y); }

#include "lah_taps.glsl"
#include "lah_compact.glsl"

vec3 table_vec3(uint tri, uint offset) { return lah_corner(20u * tri + offset); }

double table_sign(uint tri) { return compact_table[20u * tri + 18u] < 0.0 ? -1.0LF : 1.0LF; }

// ---- The sub-sample's tangent frame and the bent normal in it (interpolate_hit_f64) ----

dvec3 scaled3d(dvec3 a, double s) {
    precise double x = s * a.x;
    precise double y = s * a.y;
    precise double z = s * a.z;
    return dvec3(x, y, z);
}

dvec3 unit_or_z(dvec3 a) {
    dvec3 n = dvec3(0.0LF, 0.0LF, 1.0LF);
    normalize64(a, n);
    return n;
}

// The coordinates of w in the frame (T, B, N) after making it orthonormal around N.
dvec3 gram_schmidt(dvec3 t, dvec3 n_frame, double sign, dvec3 w) {
    dvec3 nn;
    if (!normalize64(n_frame, nn)) return dvec3(0.0LF, 0.0LF, 1.0LF);
    double along = dot3d(nn, t);
    precise dvec3 t_orth = dvec3(t.x - nn.x * along, t.y - nn.y * along, t.z - nn.z * along);
    dvec3 tt;
    if (!normalize64(t_orth, tt)) return dvec3(0.0LF, 0.0LF, 1.0LF);
    dvec3 bb = scaled3d(cross3d(nn, tt), sign);
    return unit_or_z(dvec3(dot3d(w, tt), dot3d(w, bb), dot3d(w, nn)));
}

// The unit coordinates of the world direction w in the frame of the sub-sample at (b1, b2):
// Cramer's rule on (T, B, N), else the Gram-Schmidt frame.
dvec3 bent_tangent(uint tri, double b1, double b2, vec3 world) {
    dvec3 t = blend3d(dvec3(table_vec3(tri, 0u)), dvec3(table_vec3(tri, 6u)), dvec3(table_vec3(tri, 12u)), b1, b2);
    dvec3 nf = blend3d(dvec3(table_vec3(tri, 3u)), dvec3(table_vec3(tri, 9u)), dvec3(table_vec3(tri, 15u)), b1, b2);
    double sign = table_sign(tri);
    dvec3 b = scaled3d(cross3d(nf, t), sign);
    dvec3 w = dvec3(world);
    dvec3 result;
    bool solved = false;
    dvec3 bxn = cross3d(b, nf);
    double det = dot3d(t, bxn);
    if (finite64(det) && det != 0.0LF) {
        dvec3 a = dvec3(kr_div64(dot3d(w, bxn), det), kr_div64(dot3d(t, cross3d(w, nf)), det),
                        kr_div64(dot3d(t, cross3d(b, w)), det));
        solved = finite64(a.x) && finite64(a.y) && finite64(a.z) && normalize64(a, result);
    }
    if (!solved) result = gram_schmidt(t, nf, sign, w);
    if ((pc.cv_count & kBandBentDirectX) != 0u) result.y = -result.y;
    return result;
}

// n / |n| component by component; false when |n| is not above 0 or not finite.
bool unit_divided(vec3 n, out vec3 unit) {
    unit = vec3(0.0);
    float len = kr_sqrt32(dot3(n, n));
    if (!(len > 0.0) || !finite32(len)) return false;
    unit = vec3(kr_div32(n.x, len), kr_div32(n.y, len), kr_div32(n.z, len));
    return true;
}

// ---- The texel ----

void add_rays(float w, inout uint rays, inout uint uncertain) {
    if (w < 0.0) {
        uncertain += 1u;
        precise float traced = -w - 1.0;
        rays += uint(traced);
    } else {
        rays += uint(w);
    }
}

void main() {
    uint t = gl_GlobalInvocationID.x;
    if (t >= pc.count) return;
    uint mode = pc.cv_count;
    uint kk = pc.lah_k * pc.lah_k;
    uint covered = 0u, jobs = 0u, bent_results = 0u, normal_error = 0u, found = 0u;
    uint rays = 0u, uncertain = 0u;
    precise vec3 point_sum = vec3(0.0), normal_sum = vec3(0.0), id_sum = vec3(0.0), bent_sum = vec3(0.0);
    precise float ao_sum = 0.0, thickness_sum = 0.0, curvature_sum = 0.0;
    for (uint s = 0u; s < kk; ++s) {
        uint r = t * kk + s;
        uint word1 = compact_words[6u * r + 1u];
        if (word1 == kResidentNone) continue;
        covered += 1u;
        uint tri = word1 & 0xFFFFFFu;
        double b1 = lah_word_f64(6u * r + 2u);
        double b2 = lah_word_f64(6u * r + 4u);
        float u = float(b1), v = float(b2);
        if ((mode & kBandPosition) != 0u) point_sum += resident_point(tri, u, v);
        if ((mode & kBandWorldNormal) != 0u) {
            // Summed from zero as the host's low normal is (low_normal_at).
            dvec3 nf = lah_blend64(table_vec3(tri, 3u), table_vec3(tri, 9u), table_vec3(tri, 15u), b1, b2);
            vec3 n;
            if (normalize32(vec3(nf), n)) normal_sum += n;
            else normal_error = 1u;
        }
        if ((mode & kBandIdTriangle) != 0u) {
            id_sum += vec3(id_colors[3u * tri], id_colors[3u * tri + 1u], id_colors[3u * tri + 2u]);
        }
        if ((mode & kBandIdCorner) != 0u) {
            uint o = 9u * tri;
            vec3 c0 = vec3(id_colors[o], id_colors[o + 1u], id_colors[o + 2u]);
            vec3 c1 = vec3(id_colors[o + 3u], id_colors[o + 4u], id_colors[o + 5u]);
            vec3 c2 = vec3(id_colors[o + 6u], id_colors[o + 7u], id_colors[o + 8u]);
            id_sum += blend3(c0, c1, c2, u, v);
        }
        if (compact_words[6u * r] == kResidentNone) continue;
        jobs += 1u;
        if ((mode & kBandSecondary) != 0u) {
            vec4 value = main_values[r];
            ao_sum += value.x;
            thickness_sum += value.y;
            curvature_sum += value.z;
            add_rays(value.w, rays, uncertain);
        }
        if ((mode & kBandBent) != 0u) {
            vec4 value = bent_values[r];
            bent_sum += vec3(bent_tangent(tri, b1, b2, value.xyz));
            bent_results += 1u;
            add_rays(value.w, rays, uncertain);
        }
    }
    vec3 rep_point = vec3(0.0), rep_normal = vec3(0.0);
    uint rep_triangle = 0u;
    if ((mode & kBandField) != 0u) {
        for (int s = int(kk) - 1; s >= 0; --s) {
            uint r = t * kk + uint(s);
            if (compact_words[6u * r] == kResidentNone || compact_words[6u * r + 1u] == kResidentNone) continue;
            vec3 geometry;
            vec2 bary;
            Job job = lah_compact_job(r, geometry, bary);
            vec3 unit;
            if (!unit_divided(job.normal, unit)) continue;
            rep_point = job.point;
            rep_normal = unit;
            rep_triangle = job.triangle;
            found = 1u;
            break;
        }
    }
    uint o = 25u * t;
    texel_out[o + 0u] = floatBitsToUint(point_sum.x);
    texel_out[o + 1u] = floatBitsToUint(point_sum.y);
    texel_out[o + 2u] = floatBitsToUint(point_sum.z);
    texel_out[o + 3u] = floatBitsToUint(normal_sum.x);
    texel_out[o + 4u] = floatBitsToUint(normal_sum.y);
    texel_out[o + 5u] = floatBitsToUint(normal_sum.z);
    texel_out[o + 6u] = floatBitsToUint(id_sum.x);
    texel_out[o + 7u] = floatBitsToUint(id_sum.y);
    texel_out[o + 8u] = floatBitsToUint(id_sum.z);
    texel_out[o + 9u] = floatBitsToUint(bent_sum.x);
    texel_out[o + 10u] = floatBitsToUint(bent_sum.y);
    texel_out[o + 11u] = floatBitsToUint(bent_sum.z);
    texel_out[o + 12u] = floatBitsToUint(ao_sum);
    texel_out[o + 13u] = floatBitsToUint(thickness_sum);
    texel_out[o + 14u] = floatBitsToUint(curvature_sum);
    texel_out[o + 15u] = floatBitsToUint(rep_point.x);
    texel_out[o + 16u] = floatBitsToUint(rep_point.y);
    texel_out[o + 17u] = floatBitsToUint(rep_point.z);
    texel_out[o + 18u] = floatBitsToUint(rep_normal.x);
    texel_out[o + 19u] = floatBitsToUint(rep_normal.y);
    texel_out[o + 20u] = floatBitsToUint(rep_normal.z);
    texel_out[o + 21u] = rep_triangle;
    texel_out[o + 22u] = covered | (bent_results << 9) | (found << 18) | (normal_error << 19) | (jobs << 20);
    texel_out[o + 23u] = rays;
    texel_out[o + 24u] = uncertain;
}
