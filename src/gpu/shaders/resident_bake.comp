#version 460
// The resident Normal bake: one invocation per texel of a band. It samples the low mesh's UV
// layout k x k times; for each covered sub-sample it makes the ray from the low surface, traces
// it against the high mesh, takes the interpolated normal of the nearest accepted hit and
// expresses it in the low surface's tangent frame; it averages the sub-samples, quantises them
// to three 16-bit codes and writes two words for the texel plus seven band counters.
//
// Every step repeats the CPU bake's arithmetic in its order (make_ray.cpp, cpu_bake_resolve.cpp,
// uv_raster.cpp, mesh_utils.cpp), so the exact module gives the CPU's bits whenever the ray
// query reports the CPU's hits. Three modules come from this source:
//   exact (default): double frames, the host's division and square root everywhere;
//   KR_FP32_RESOLVE: the high normal and the frame solve in single precision on the device's
//     own division and square root;
//   KR_FP32: besides, the snapped raster weights on the device's double division, and the ray
//     normal and the hit point in single precision.
// The coverage test and the final averaging are exact in all three. The fp32 module's weights
// keep their float roundings nonetheless: the ray's point blends the low corners in world
// coordinates, where a last-bit change of a weight moves the point by a unit in the last place
// of the coordinates themselves (6e-5 at 1000 units from the origin), and that moves the hit by
// as much and the normal by several 16-bit steps.
#extension GL_EXT_ray_query : require
#extension GL_ARB_gpu_shader_int64 : require
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_arithmetic : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

#if defined(KR_FP32)
#define KR_HW_WEIGHTS
#define KR_HW_RAY_NORMAL
#define KR_TRACE_LOCAL_HIT
#define KR_FLOAT_RESOLVE
#elif defined(KR_FP32_RESOLVE)
#define KR_TRACE_FP64
#define KR_FLOAT_RESOLVE
#else
#define KR_TRACE_FP64
#endif

layout(push_constant, std430) uniform Push {
    uint width;
    uint height;
    uint k;
    uint y0;
    uint rows;
    uint cell;
    uint cells_x;
    uint flags;  // 1 ignore back faces, 2 DirectX, 4 per-vertex tangent space, 8 UV snapping
    int tile_u;
    int tile_v;
    uint has_groups;
    uint pad0;
    float front;
    float rear;
    float t_max;
    float pad1;
} pc;

#define KR_ACCEPT_OWN_PUSH
#include "trace_accept.glsl"
#include "exact_arith.glsl"

layout(set = 0, binding = 0) uniform accelerationStructureEXT tlas;
layout(set = 0, binding = 4, std430) readonly buffer HighNormalIndices { int high_normal_indices[]; };
layout(set = 0, binding = 5, std430) readonly buffer HighNormals { float high_normals[]; };
layout(set = 0, binding = 6, std430) readonly buffer CellStart { uint cell_start[]; };
layout(set = 0, binding = 7, std430) readonly buffer CellTriangles { int cell_triangles[]; };
layout(set = 0, binding = 8, std430) readonly buffer LowUvs { double low_uvs[]; };
layout(set = 0, binding = 9, std430) readonly buffer Determinants { double determinants[]; };
layout(set = 0, binding = 10, std430) readonly buffer Snapped { double snapped[]; };
layout(set = 0, binding = 11, std430) readonly buffer SnappedCentre { double snapped_centre[]; };
layout(set = 0, binding = 12, std430) readonly buffer LowFloats { float low_floats[]; };
layout(set = 0, binding = 13, std430) readonly buffer LowInts { int low_ints[]; };
layout(set = 0, binding = 14, std430) readonly buffer Frames { double frames[]; };
layout(set = 0, binding = 15, std430) writeonly buffer Texels { uvec2 texels[]; };
layout(set = 0, binding = 16, std430) buffer Counters { uint counters[]; };

#include "resident_raster.glsl"
#include "resident_resolve.glsl"

vec3 low_vec(uint i) { return vec3(low_floats[i], low_floats[i + 1u], low_floats[i + 2u]); }

// Unit length as the module's precision asks: the host's operations or the device's own.
bool normalize_ray(vec3 a, inout vec3 unit) {
#ifdef KR_HW_RAY_NORMAL
    return normalize_hw(a, unit);
#else
    return normalize32(a, unit);
#endif
}

bool normalize_high(vec3 a, inout vec3 unit) {
#ifdef KR_FLOAT_RESOLVE
    return normalize_hw(a, unit);
#else
    return normalize32(a, unit);
#endif
}

#include "trace_nearest.glsl"

// The interpolated normal of high triangle `prim` at (u, v): each corner's stored normal, or
// the unit face normal for a corner without one; false when either normalisation fails.
bool hit_normal(uint prim, float u, float v, inout vec3 w) {
    vec3 h[3];
    bool have_face = false;
    vec3 face = vec3(0.0);
    for (uint j = 0u; j < 3u; ++j) {
        int i = high_normal_indices[3u * prim + j];
        if (i >= 0) {
            uint n = 3u * uint(i);
            h[j] = vec3(high_normals[n], high_normals[n + 1u], high_normals[n + 2u]);
            continue;
        }
        if (!have_face) {
            vec3 a = vertex_position(indices[3u * prim]);
            vec3 b = vertex_position(indices[3u * prim + 1u]);
            vec3 c = vertex_position(indices[3u * prim + 2u]);
            precise vec3 e1 = vec3(b.x - a.x, b.y - a.y, b.z - a.z);
            precise vec3 e2 = vec3(c.x - a.x, c.y - a.y, c.z - a.z);
            if (!normalize_high(cross3(e1, e2), face)) return false;
            have_face = true;
        }
        h[j] = face;
    }
    return normalize_high(blend3(h[0], h[1], h[2], u, v), w);
}

// The tangent-space normal of the high normal w at the low sub-sample; counts a frame without
// an inverse.
vec3 resolve(int tri, double b1, double b2, float fb1, float fb2, vec3 w, inout uint degenerate) {
    uint o = 28u * uint(tri);
    bool per_vertex = (pc.flags & 4u) != 0u;
#ifdef KR_FLOAT_RESOLVE
    vec3 T = blend3(frame_vecf(o), frame_vecf(o + 3u), frame_vecf(o + 6u), fb1, fb2);
    vec3 N = blend3(frame_vecf(o + 9u), frame_vecf(o + 12u), frame_vecf(o + 15u), fb1, fb2);
    float sign = float(frames[o + 27u]);
    vec3 B;
    if (per_vertex) {
        B = blend3(frame_vecf(o + 18u), frame_vecf(o + 21u), frame_vecf(o + 24u), fb1, fb2);
    } else {
        precise vec3 nt = vec3((N.y * T.z - N.z * T.y) * sign, (N.z * T.x - N.x * T.z) * sign,
                               (N.x * T.y - N.y * T.x) * sign);
        B = nt;
    }
    vec3 tv = vec3(0.0);
    if (!solve_frame32(T, B, N, w, tv)) {
        ++degenerate;
        if (!solve_orthonormal32(T, N, sign, w, tv)) tv = vec3(0.0, 0.0, 1.0);
    }
    return tv;
#else
    dvec3 T = blend3d(frame_vec(o), frame_vec(o + 3u), frame_vec(o + 6u), b1, b2);
    dvec3 N = blend3d(frame_vec(o + 9u), frame_vec(o + 12u), frame_vec(o + 15u), b1, b2);
    double sign = frames[o + 27u];
    dvec3 B;
    if (per_vertex) {
        B = blend3d(frame_vec(o + 18u), frame_vec(o + 21u), frame_vec(o + 24u), b1, b2);
    } else {
        precise dvec3 nt = dvec3((N.y * T.z - N.z * T.y) * sign, (N.z * T.x - N.x * T.z) * sign,
                                 (N.x * T.y - N.y * T.x) * sign);
        B = nt;
    }
    dvec3 wd = dvec3(w);
    dvec3 tv = dvec3(0.0LF);
    if (!solve_frame(T, B, N, wd, tv)) {
        ++degenerate;
        if (!solve_orthonormal(T, N, sign, wd, tv)) tv = dvec3(0.0LF, 0.0LF, 1.0LF);
    }
    return vec3(tv);
#endif
}

// A unit component as a 16-bit code: h = value 0.5 + 0.5 in single precision, widened;
// 0 when not above 0 (NaN included), 65535 from 1 on, else floor(h 65535 + 0.5).
uint quantize(float value) {
    precise float h = value * 0.5 + 0.5;
    double v = double(h);
    if (!(v > 0.0LF)) return 0u;
    if (v >= 1.0LF) return 65535u;
    precise double scaled = v * 65535.0LF + 0.5LF;
    return uint(floor(scaled));
}

void main() {
    uint c_covered = 0u, c_rays = 0u, c_hits = 0u, c_bad_ray = 0u, c_bad_hit = 0u, c_degenerate = 0u;
    uint c_backface = 0u;
    uint x = gl_GlobalInvocationID.x;
    uint band_row = gl_GlobalInvocationID.y;
    if (x < pc.width && band_row < pc.rows) {
        uint y = pc.y0 + band_row;
        uint k = pc.k;
        vec3 sum = vec3(0.0);
        uint encoded = 0u, hit_samples = 0u, covered = 0u;
        for (uint dy = 0u; dy < k; ++dy) {
            for (uint dx = 0u; dx < k; ++dx) {
                double b1, b2;
                int tri = raster_sample(x * k + dx, y * k + dy, k, false, b1, b2);
                if (tri < 0) continue;
                ++covered;
                float fb1 = float(b1), fb2 = float(b2);
                uint fo = 18u * uint(tri);
                vec3 n = vec3(0.0);
                if (low_ints[2u * uint(tri)] == 0 ||
                    !normalize_ray(blend3(low_vec(fo + 9u), low_vec(fo + 12u), low_vec(fo + 15u), fb1, fb2), n)) {
                    ++c_bad_ray;
                    continue;
                }
                vec3 p = blend3(low_vec(fo), low_vec(fo + 3u), low_vec(fo + 6u), fb1, fb2);
                ++c_rays;
                if (!(pc.t_max > 0.0)) continue;
                Query q;
                q.px = p.x;
                q.py = p.y;
                q.pz = p.z;
                q.match_group = low_ints[2u * uint(tri) + 1u];
                q.nx = n.x;
                q.ny = n.y;
                q.nz = n.z;
                q.flags = 1u | ((pc.flags & 1u) != 0u ? 2u : 0u);
                int prim;
                float hu, hv;
                if (!trace_ray(q, prim, hu, hv)) {
                    if (kr_backface_dropped) ++c_backface;
                    continue;
                }
                ++c_hits;
                ++hit_samples;
                vec3 w = vec3(0.0);
                if (!hit_normal(uint(prim), hu, hv, w)) {
                    ++c_bad_hit;
                    continue;
                }
                vec3 tf = resolve(tri, b1, b2, fb1, fb2, w, c_degenerate);
                if ((pc.flags & 2u) != 0u) tf.y = -tf.y;
                // Each sample passes once through the map's [0, 1] encoding and back before it
                // is summed, as on the CPU.
                precise vec3 e = vec3(tf.x * 0.5 + 0.5, tf.y * 0.5 + 0.5, tf.z * 0.5 + 0.5);
                precise vec3 s = vec3(sum.x + ((e.x + e.x) - 1.0), sum.y + ((e.y + e.y) - 1.0),
                                      sum.z + ((e.z + e.z) - 1.0));
                sum = s;
                ++encoded;
            }
        }
        bool centre;
        if (k == 1u) {
            centre = covered > 0u;
        } else {
            double cb1, cb2;
            centre = raster_sample(x, y, 1u, true, cb1, cb2) >= 0;
        }
        vec3 unit = vec3(0.0);
        bool valid = centre && encoded > 0u && normalize32(sum, unit);
        uint r = 0u, g = 0u, b = 0u;
        if (valid) {
            r = quantize(unit.x);
            g = quantize(unit.y);
            b = quantize(unit.z);
        }
        uint flags = (hit_samples > 0u ? 1u : 0u) | (valid ? 2u : 0u) | (covered == 0u ? 4u : 0u) | (centre ? 8u : 0u);
        texels[band_row * pc.width + x] = uvec2(r | (g << 16), b | (flags << 16));
        c_covered = covered;
    }
    // Every invocation takes part, so the subgroup sums are whole; one atomic per counter and
    // subgroup.
    uint sums[7] = uint[7](subgroupAdd(c_covered), subgroupAdd(c_rays), subgroupAdd(c_hits), subgroupAdd(c_bad_ray),
                           subgroupAdd(c_bad_hit), subgroupAdd(c_degenerate), subgroupAdd(c_backface));
    if (subgroupElect()) {
        for (uint i = 0u; i < 7u; ++i)
            if (sums[i] != 0u) atomicAdd(counters[i], sums[i]);
    }
}
