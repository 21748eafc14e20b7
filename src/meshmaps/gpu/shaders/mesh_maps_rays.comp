#version 460
// The mesh-maps ray kernels: ambient occlusion, thickness and ray curvature of one secondary
// job per invocation (or, with KR_BENT, its bent normal), traced with ray queries against the
// high mesh. Every value repeats the CPU evaluator's arithmetic in single precision, in its
// order, with contraction off (`precise`), so that the two agree but for the last bits of the
// hardware's sine, cosine and intersection tests.
//
// Modules from this one source: KR_LOCAL_SIZE 32, 64 or 128; KR_NAME_GROUPS adds binding 12
// and the same-name filters; KR_BENT gives the bent-normal kernel (local size 64), and with
// KR_RESIDENT the resident band's bent-normal kernel, whose jobs are rebuilt from the raster
// records of the band (binding 5, 6 words each) with the host's exact arithmetic.
//
// Two low-as-high families exchange parts of the serial kernel:
//   KR_COMPACT: jobs arrive as 24-byte raster records and are rebuilt here bit for bit as the
//     CPU bake builds them (lah_compact.glsl; needs f64 and i64 and round-to-nearest);
//   KR_FIELD: curvature is the low surface's own, fitted to probe hits whose normals come from
//     the low normal field (binding 13), the encoded curvature image or the mesh
//     (lah_field.glsl; needs f64).
// Both together give the compact mesh-curvature kernel.
//
// Low-as-high jobs (flag kLowSurfaces, serial modules only) lie on the traced mesh itself:
// each carries a low-surface record (binding 10), its rays never find the job's own triangle,
// and a job whose result may hang on a near-edge intersection is marked uncertain (the fourth
// value negative) so that the bake can evaluate it again on the CPU.
#extension GL_EXT_ray_query : require
#if defined(KR_COMPACT) || defined(KR_RESIDENT)
#extension GL_ARB_gpu_shader_int64 : require
#endif

#ifndef KR_LOCAL_SIZE
#define KR_LOCAL_SIZE 32
#endif
layout(local_size_x = KR_LOCAL_SIZE) in;

layout(push_constant) uniform Push {
    uint count;
    uint flags;
    uint ao_rays;
    uint th_count;
    uint cv_count;
    uint pad0;
    uint pad1;
    uint pad2;
    float ao_min;
    float ao_max;
    float ao_cos;
    float ao_smooth;
    float ao_linear;
    float ground_offset;
    float th_min;
    float th_max;
    float radius;
    float pad3;
    float pad4;
    float pad5;
    uint lah_k;
    uint lah_width;
    uint lah_height;
    uint lah_pad;
    int lah_tile_u;
    int lah_tile_v;
    uint lah_scale;
    uint lah_pad2;
} pc;

struct Job {
    vec3 point;
    uint texel;
    vec3 normal;
    uint triangle;
};

layout(set = 0, binding = 0) uniform accelerationStructureEXT tlas;
layout(set = 0, binding = 1, std430) readonly buffer Positions { float positions[]; };
layout(set = 0, binding = 2, std430) readonly buffer Indices { uint indices[]; };
layout(set = 0, binding = 3, std430) readonly buffer NormalIndices { int normal_indices[]; };
layout(set = 0, binding = 4, std430) readonly buffer Normals { float normals[]; };
#if defined(KR_RESIDENT)
layout(set = 0, binding = 5, std430) readonly buffer Records { uint records[]; };
#elif defined(KR_COMPACT)
// 6 words per job: texel, low triangle and sub-sample, barycentrics u and v as f64.
layout(set = 0, binding = 5, std430) readonly buffer CompactJobs { uint compact_words[]; };
#else
layout(set = 0, binding = 5, std430) readonly buffer Jobs { Job jobs[]; };
#endif
layout(set = 0, binding = 6, std430) writeonly buffer Values { vec4 values[]; };
layout(set = 0, binding = 7, std430) readonly buffer Noise { float noise[]; };
layout(set = 0, binding = 8, std430) readonly buffer ThicknessSamples { float th_samples[]; };
layout(set = 0, binding = 9, std430) readonly buffer CurvatureSamples { float cv_samples[]; };
#ifdef KR_COMPACT
// 20 floats per low triangle: the corners' tangents and normals and corner 0's bitangent sign.
layout(set = 0, binding = 10, std430) readonly buffer LowMetadata { float compact_table[]; };
#else
// 12 floats per job: normal (3), normal-map u, four curvature coefficients, normal-map v, the
// barycentrics on the low triangle, one unused. The normal-field kernels find the cosine and
// sine of the curvature frame's turn in words 3 and 8.
layout(set = 0, binding = 10, std430) readonly buffer LowMetadata { float low_metadata[]; };
#endif
#if defined(KR_COMPACT) || defined(KR_FIELD)
// The normal map's pixels, 4 floats each, top row first; beside a normal field the stored
// codes, else scaled to 0..1. The encoded curvature image follows from float pad2 on.
layout(set = 0, binding = 11, std430) readonly buffer NormalPixels { float normal_pixels[]; };
#endif
#ifdef KR_NAME_GROUPS
layout(set = 0, binding = 12, std430) readonly buffer TriangleGroups { uint high_groups[]; };
#endif
#ifdef KR_FIELD
// 27 doubles per low triangle, 9 per corner: u, v, tangent, normal, bitangent sign.
layout(set = 0, binding = 13, std430) readonly buffer LowNormalField { double low_field[]; };
#endif

const uint kAo = 0x1u;
const uint kThickness = 0x2u;
const uint kCurvature = 0x4u;
const uint kUniform = 0x8u;
const uint kGroundPlane = 0x10u;
const uint kOpaque = 0x20u;
const uint kBinaryAo = 0x40u;
const uint kAoSameName = 0x80u;
const uint kThicknessSameName = 0x100u;
const uint kCurvatureSameName = 0x200u;
const uint kLowSurfaces = 0x400u;
const uint kWeighted = 0x800u;
const uint kDirectX = 0x2000u;
const uint kField = 0x4000u;
const uint kDetail = 0x8000u;
const uint kRaster = 0x10000u;
const uint kExcludeSelf = 0x20000u;
const float kTwoPi = 6.2831855;
#define kInfinity uintBitsToFloat(0x7f800000u)
#define kSmallestNormal uintBitsToFloat(0x00800000u)
#define kLargestFloat uintBitsToFloat(0x7f7fffffu)

#ifdef KR_COMPACT
#include "../../../gpu/shaders/exact_arith.glsl"
#endif

// Set when a ray of this job met a candidate close to a triangle edge, or a ray grazed the
// job's own face, or the job itself sits near its low triangle's edge: its value may differ
// from the CPU's.
bool lah_uncertain = false;

bool near_edge(vec2 uv, float limit) {
    precise float w = (1.0 - uv.x) - uv.y;
    return min(min(uv.x, uv.y), w) < limit;
}

struct Hit {
    int triangle;
    float t;
    vec2 uv;
};

bool unit(vec3 a, out vec3 n) {
    precise float len = sqrt((a.x * a.x + a.y * a.y) + a.z * a.z);
    n = vec3(0.0);
    if (!(len > 0.0) || isinf(len) || isnan(len)) return false;
    precise float inv = 1.0 / len;
    precise vec3 r = vec3(a.x * inv, a.y * inv, a.z * inv);
    n = r;
    return true;
}

// The branchless orthonormal basis of Duff et al. (2017), turned about z by `angle`.
void rotated_basis(vec3 z, float angle, out vec3 t, out vec3 b) {
    float s = z.z >= 0.0 ? 1.0 : -1.0;
    precise float a = -1.0 / (z.z + s);
    precise float c = z.x * z.y * a;
    precise vec3 t0 = vec3(1.0 + s * z.x * z.x * a, s * c, -s * z.x);
    precise vec3 b0 = vec3(c, s + z.y * z.y * a, -z.y);
    float sn = sin(angle);
    float cs = cos(angle);
    precise vec3 tt = vec3(b0.x * sn + t0.x * cs, b0.y * sn + t0.y * cs, b0.z * sn + t0.z * cs);
    precise vec3 bb = vec3(b0.x * cs - t0.x * sn, b0.y * cs - t0.y * sn, b0.z * cs - t0.z * sn);
    t = tt;
    b = bb;
}

// d.x t + d.y b + d.z n, summed in that order.
vec3 along(vec3 t, vec3 b, vec3 n, vec3 d) {
    precise vec3 r = vec3(t.x * d.x + b.x * d.y + n.x * d.z, t.y * d.x + b.y * d.y + n.y * d.z,
                          t.z * d.x + b.z * d.y + n.z * d.z);
    return r;
}

vec3 position(uint tri, uint c) {
    uint i = indices[3u * tri + c];
    return vec3(positions[3u * i], positions[3u * i + 1u], positions[3u * i + 2u]);
}

// 2^-e for the binary exponent e of x (1 for 0, a subnormal or no number): x times it lies in
// [1, 2) ([2, 4) in the top binade), and scaling by a power of two rounds nothing.
float binade_scale(float x) {
    uint e = (floatBitsToUint(x) >> 23) & 255u;
    if (e == 0u || e == 255u) return 1.0;
    return uintBitsToFloat(max(254u - e, 1u) << 23);
}

float largest(vec3 v) { return max(max(abs(v.x), abs(v.y)), abs(v.z)); }

// The unit face normal, as the host's unit_face_normal: in float where the squared length is
// a normal float. A triangle of a mesh in tiny or huge units squares past that range; the host
// then works in double, here each edge is first scaled by a power of two of its own, which
// turns no direction, so that the squares stay floats.
bool face(uint tri, out vec3 n) {
    vec3 p0 = position(tri, 0u), p1 = position(tri, 1u), p2 = position(tri, 2u);
    precise vec3 a = p1 - p0;
    precise vec3 b = p2 - p0;
    precise vec3 c = vec3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
    precise float len2 = (c.x * c.x + c.y * c.y) + c.z * c.z;
    if (len2 >= kSmallestNormal && len2 <= kLargestFloat) return unit(c, n);
    precise vec3 as = a * binade_scale(largest(a));
    precise vec3 bs = b * binade_scale(largest(b));
    precise vec3 cs = vec3(as.y * bs.z - as.z * bs.y, as.z * bs.x - as.x * bs.z, as.x * bs.y - as.y * bs.x);
    return unit(cs, n);
}

bool corner(uint tri, uint c, out vec3 n) {
    int k = normal_indices[3u * tri + c];
    if (k < 0) return face(tri, n);
    uint i = uint(k);
    n = vec3(normals[3u * i], normals[3u * i + 1u], normals[3u * i + 2u]);
    return true;
}

vec3 blend3(vec3 a, vec3 b, vec3 c, vec2 uv) {
    precise float w = (1.0 - uv.x) - uv.y;
    precise vec3 r = vec3(a.x * w + b.x * uv.x + c.x * uv.y, a.y * w + b.y * uv.x + c.y * uv.y,
                          a.z * w + b.z * uv.x + c.z * uv.y);
    return r;
}

bool hit_normal(Hit h, out vec3 n) {
    vec3 m0, m1, m2;
    n = vec3(0.0);
    uint tri = uint(h.triangle);
    if (!corner(tri, 0u, m0) || !corner(tri, 1u, m1) || !corner(tri, 2u, m2)) return false;
    return unit(blend3(m0, m1, m2, h.uv), n);
}

// The triangle lies in an axis-aligned plane through the origin that the ray crosses: an
// occlusion ray leaving such a surface would find its own plane at distance 0.
bool exact_zero_plane(uint tri, vec3 o, vec3 d) {
    vec3 p0 = position(tri, 0u), p1 = position(tri, 1u), p2 = position(tri, 2u);
    for (int k = 0; k < 3; ++k) {
        if (d[k] != 0.0 && p0[k] == o[k] && p1[k] == o[k] && p2[k] == o[k]) return true;
    }
    return false;
}

// The first hit within (tmin, tmax) along d from o, traced from o + d tmin; `exclude` is a
// triangle never hit (-1: none), `group` the only name group hit (-1: any).
Hit trace_excluding(vec3 o, vec3 d, float tmin, float tmax, bool any_hit, bool ao_query, int exclude, int group) {
    Hit result = Hit(-1, 0.0, vec2(0.0));
    if (!(tmax > tmin)) return result;
    bool opaque = (pc.flags & kOpaque) != 0u && !ao_query && exclude < 0 && group < 0;
    uint ray_flags = opaque ? gl_RayFlagsOpaqueEXT : gl_RayFlagsNoneEXT;
    if (any_hit) ray_flags |= gl_RayFlagsTerminateOnFirstHitEXT;
    precise vec3 origin = vec3(o.x + d.x * tmin, o.y + d.y * tmin, o.z + d.z * tmin);
    precise float range = tmax - tmin;
    float lower = opaque ? 1.4e-45 : 0.0;
    rayQueryEXT rq;
    rayQueryInitializeEXT(rq, tlas, ray_flags, 0xFF, origin, lower, d, range);
    bool found = false;
    while (rayQueryProceedEXT(rq)) {
        if (rayQueryGetIntersectionTypeEXT(rq, false) != gl_RayQueryCandidateIntersectionTriangleEXT) continue;
        float t = rayQueryGetIntersectionTEXT(rq, false);
        if (found && !(t < result.t)) continue;
        int prim = rayQueryGetIntersectionPrimitiveIndexEXT(rq, false);
#ifdef KR_NAME_GROUPS
        if (group >= 0 && int(high_groups[uint(prim)]) != group) continue;
#endif
        if ((pc.flags & kLowSurfaces) != 0u && near_edge(rayQueryGetIntersectionBarycentricsEXT(rq, false), 1e-5))
            lah_uncertain = true;
        if (!(t > 0.0 && t < range) || prim == exclude) continue;
        if (ao_query && exact_zero_plane(uint(prim), origin, d)) continue;
        rayQueryConfirmIntersectionEXT(rq);
        found = true;
        result = Hit(prim, t, rayQueryGetIntersectionBarycentricsEXT(rq, false));
    }
    if (rayQueryGetIntersectionTypeEXT(rq, true) == gl_RayQueryCommittedIntersectionTriangleEXT) {
        float t = rayQueryGetIntersectionTEXT(rq, true);
        if (t > 0.0 && t < range) {
            precise float at = t + tmin;
            return Hit(rayQueryGetIntersectionPrimitiveIndexEXT(rq, true), at,
                       rayQueryGetIntersectionBarycentricsEXT(rq, true));
        }
    }
    return Hit(-1, 0.0, vec2(0.0));
}

int group_of(uint tri, uint rule) {
#ifdef KR_NAME_GROUPS
    if ((pc.flags & rule) != 0u) return int(high_groups[tri]);
#endif
    return -1;
}

float golden(uint i) {
    precise float g = uintBitsToFloat(0x3f800000u | ((i * 0x9e3779b9u) >> 9)) - 1.0;
    return g;
}

#ifdef KR_BENT

#ifdef KR_RESIDENT
#include "../../../gpu/shaders/exact_arith.glsl"
#include "resident_surface.glsl"

// The job of raster record i: its texel and low triangle, the point at its barycentrics and
// the unit shading normal there ((0, 0, 1) when there is none); false for a record without one.
bool record_job(uint i, out Job job) {
    job = Job(vec3(0.0), 0u, vec3(0.0, 0.0, 1.0), 0u);
    uint texel = records[6u * i];
    if (texel == kResidentNone) return false;
    uint tri = records[6u * i + 1u] & 0xFFFFFFu;
    float u = float(packDouble2x32(uvec2(records[6u * i + 2u], records[6u * i + 3u])));
    float v = float(packDouble2x32(uvec2(records[6u * i + 4u], records[6u * i + 5u])));
    vec3 n = vec3(0.0, 0.0, 1.0);
    if (!resident_shading_normal(tri, u, v, n)) n = vec3(0.0, 0.0, 1.0);
    job = Job(resident_point(tri, u, v), texel, n, tri);
    return true;
}
#endif

// The unit sum of the bent directions (turned about the normal by the texel's noise) whose
// rays escape, or the job's normal when none does.
void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= pc.count) return;
#ifdef KR_RESIDENT
    Job job;
    if (!record_job(i, job)) {
        values[i] = vec4(0.0);
        return;
    }
#else
    Job job = jobs[i];
#endif
    uint k = ((job.texel >> 16) & 255u) * 256u + (job.texel & 255u);
    if (pc.lah_pad != 0u) {
        values[i] = pc.lah_pad == 1u ? vec4(job.point, uintBitsToFloat(job.triangle))
                  : pc.lah_pad == 2u ? vec4(job.normal, uintBitsToFloat(job.texel))
                                     : vec4(job.normal, 0.0);
        return;
    }
    vec3 t, b;
    precise float angle = kTwoPi * noise[3u * k];
    rotated_basis(job.normal, angle, t, b);
    int exclude = (pc.flags & kExcludeSelf) != 0u ? int(job.triangle) : -1;
    int group = group_of(job.triangle, kThicknessSameName);
    precise vec3 sum = vec3(0.0);
    for (uint s = 0u; s < pc.th_count; ++s) {
        vec3 l = vec3(th_samples[3u * s], th_samples[3u * s + 1u], th_samples[3u * s + 2u]);
        vec3 d = along(t, b, job.normal, l);
        Hit h = trace_excluding(job.point, d, pc.th_min, pc.th_max, true, false, exclude, group);
        if (h.triangle < 0) sum = vec3(sum.x + d.x, sum.y + d.y, sum.z + d.z);
    }
    vec3 w;
    if (!unit(sum, w)) w = job.normal;
    values[i] = vec4(w, float(pc.th_count));
}

#else

vec3 cone(float u, float v) {
    precise float z;
    precise float r;
    if ((pc.flags & kUniform) != 0u) {
        z = (1.0 - pc.ao_cos) * u + pc.ao_cos;
        r = sqrt(max(1.0 - z * z, 0.0));
    } else {
        precise float c2 = pc.ao_cos * pc.ao_cos;
        precise float q = (1.0 - c2) * u + c2;
        z = sqrt(q);
        r = sqrt(max(1.0 - q, 0.0));
    }
    precise float phi = kTwoPi * v;
    precise vec3 l = vec3(cos(phi) * r, sin(phi) * r, z);
    return l;
}

// 1 / max as the host scales a hit distance: for any window whose reciprocal is a float,
// however short, so that a mesh in tiny units weighs its hits as at any other scale.
float inverse_window(float max_d) {
    precise float inverse = 1.0 / max_d;
    return max_d > 0.0 && !isinf(inverse) ? inverse : 1.0;
}

// One occlusion ray's openness around the axis z: 1 for a miss, the attenuation of the hit
// distance for a hit; a ground plane stops downward rays too, but only beyond the ray's
// minimum distance. `own` is the unit face normal of the job's triangle on low-as-high jobs.
// The ray's direction is left in `d`.
float ao_term(Job job, vec3 random, vec3 t, vec3 b, vec3 z, vec3 own, uint i, int group, out vec3 d) {
    float inv_d = inverse_window(pc.ao_max);
    bool binary = (pc.flags & kBinaryAo) != 0u && pc.ao_smooth == 0.0 && pc.ao_linear == 0.0;
    precise float u = (float(i) + random.y) / float(pc.ao_rays);
    precise float a = golden(i) + random.z;
    precise float v = a - floor(a);
    d = along(t, b, z, cone(u, v));
    int exclude = -1;
    if ((pc.flags & kLowSurfaces) != 0u) {
        // A ray along the job's own face may find or miss its neighbours by rounding alone.
        precise float c = d.x * own.x + d.y * own.y + d.z * own.z;
        if (abs(c) < 0.001) lah_uncertain = true;
        exclude = int(job.triangle);
    }
    Hit h = trace_excluding(job.point, d, pc.ao_min, pc.ao_max, binary, true, exclude, group);
    precise float dist = h.triangle >= 0 ? h.t : kInfinity;
    if ((pc.flags & kGroundPlane) != 0u && d.y < 0.0) {
        precise float plane = (job.point.y - pc.ground_offset) / -d.y;
        if (plane > pc.ao_min) {
            if (isinf(dist)) {
                if (plane < pc.ao_max) dist = plane;
            } else {
                dist = min(dist, plane);
            }
        }
    }
    precise float open = 1.0;
    if (!isinf(dist)) {
        precise float q = dist * inv_d;
        open = q * q * pc.ao_smooth + q * pc.ao_linear;
    }
    return open;
}

// One thickness direction's share: min(max, hit distance) / max / count.
float thickness_term(Job job, vec3 t, vec3 b, uint s, int group) {
    vec3 z = -job.normal;
    float inv_d = inverse_window(pc.th_max);
    vec3 l = vec3(th_samples[3u * s], th_samples[3u * s + 1u], th_samples[3u * s + 2u]);
    vec3 d = along(t, b, z, l);
    int exclude = (pc.flags & kLowSurfaces) != 0u ? int(job.triangle) : -1;
    Hit h = trace_excluding(job.point, d, pc.th_min, pc.th_max, false, false, exclude, group);
    precise float dist = h.triangle >= 0 ? h.t : kInfinity;
    precise float term = min(pc.th_max, dist) * inv_d / float(pc.th_count);
    return term;
}

#ifndef KR_COMPACT  // the exact include's dot3 is the same sum
float dot3(vec3 a, vec3 b) {
    precise float r = a.x * b.x + a.y * b.y + a.z * b.z;
    return r;
}
#endif

// One curvature probe pair of direction i around the job (face normal g, frame t, b): the
// offset q of the hit from the job (times binade_scale of the radius), its unit normal and its
// weight; false when both miss.
bool curvature_probe(Job job, vec3 g, vec3 t, vec3 b, uint i, int group, inout uint rays, out vec3 q, out vec3 nh,
                     out float w) {
    q = vec3(0.0);
    nh = vec3(0.0);
    w = 0.0;
    float r = pc.radius;
    vec3 l = vec3(cv_samples[3u * i], cv_samples[3u * i + 1u], cv_samples[3u * i + 2u]);
    precise float h = 2.0 * r * l.z;
    precise vec3 side = vec3(t.x * l.x + b.x * l.y, t.y * l.x + b.y * l.y, t.z * l.x + b.z * l.y);
    precise vec3 above = vec3(job.point.x + r * g.x, job.point.y + r * g.y, job.point.z + r * g.z);
    precise vec3 down = vec3(side.x - l.z * g.x, side.y - l.z * g.y, side.z - l.z * g.z);
    Hit hit = trace_excluding(above, down, 0.0, h, false, false, -1, group);
    rays += 1u;
    if (hit.triangle < 0 && i >= pc.cv_count / 4u) {
        precise vec3 below = vec3(job.point.x - r * g.x, job.point.y - r * g.y, job.point.z - r * g.z);
        precise vec3 up = vec3(side.x + l.z * g.x, side.y + l.z * g.y, side.z + l.z * g.z);
        hit = trace_excluding(below, up, 0.0, h, false, false, -1, group);
        rays += 1u;
    }
    if (hit.triangle < 0) return false;
    if (!hit_normal(hit, nh)) return false;
    uint tri = uint(hit.triangle);
    vec3 p = blend3(position(tri, 0u), position(tri, 1u), position(tri, 2u), hit.uv);
    // The fit works on offsets scaled as the host scales them (binade_scale of the radius).
    float scale = binade_scale(r);
    precise vec3 offset = p - job.point;
    precise vec3 qq3 = offset * scale;
    precise float qq = dot3(qq3, qq3);
    precise float rs = r * scale;
    precise float a = qq / (rs * rs) - 1.0;
    precise float ww = a * a;
    q = qq3;
    w = ww;
    return true;
}

// The sums of the sphere fit, starting with the job point itself.
struct Fit {
    float s0;
    vec3 sn;
    vec3 s1;
    float sdn;
    float s2;
};

void fit_add(inout Fit f, vec3 q, vec3 nh, float w) {
    precise float s0 = f.s0 + w;
    precise vec3 sn = vec3(f.sn.x + nh.x * w, f.sn.y + nh.y * w, f.sn.z + nh.z * w);
    precise vec3 s1 = vec3(f.s1.x + q.x * w, f.s1.y + q.y * w, f.s1.z + q.z * w);
    precise float sdn = f.sdn + w * dot3(q, nh);
    precise float s2 = f.s2 + w * dot3(q, q);
    f = Fit(s0, sn, s1, sdn, s2);
}

// A normal-constrained algebraic sphere fitted to the probe hits: the signed inverse radius of
// the sphere in the scaled offsets' units, 0 when nothing was hit.
float fit_result(Fit f) {
    if (f.s0 == 1.0) return 0.0;
    precise float iw = 1.0 / f.s0;
    precise vec3 m = vec3(f.s1.x * iw, f.s1.y * iw, f.s1.z * iw);
    precise float den = f.s2 - dot3(f.s1, m);
    precise float uq = 0.5 * (f.sdn - dot3(f.sn, m)) / den;
    precise vec3 ul = vec3(f.sn.x * iw - 2.0 * uq * m.x, f.sn.y * iw - 2.0 * uq * m.y, f.sn.z * iw - 2.0 * uq * m.z);
    precise float u0 = -dot3(ul, m) - uq * f.s2 * iw;
    precise float k = 2.0 * uq / sqrt(dot3(ul, ul) - 4.0 * u0 * uq);
    return (isinf(k) || isnan(k)) ? 0.0 : k;
}

void debug_probe(uint i, Job job) {
    values[i] = pc.lah_pad == 1u ? vec4(job.point, uintBitsToFloat(job.triangle))
              : pc.lah_pad == 2u ? vec4(job.normal, uintBitsToFloat(job.texel))
                                 : vec4(job.normal, 0.0);
}

vec3 noise_at(uint texel) {
    uint k = ((texel >> 16) & 255u) * 256u + (texel & 255u);
    return vec3(noise[3u * k], noise[3u * k + 1u], noise[3u * k + 2u]);
}

#if defined(KR_COMPACT) || defined(KR_FIELD)
#include "lah_taps.glsl"
#endif
#ifdef KR_COMPACT
#include "lah_compact.glsl"
#endif
#ifdef KR_FIELD
#include "lah_field.glsl"
#endif

#ifdef KR_PARALLEL

// One workgroup of 32 lanes per job: each map's samples are taken in rounds of 32, every lane
// one sample, and lane 0 adds the lanes' terms in sample order, so the sums are those of the
// serial kernel.
shared float sh_term[32];
shared vec3 sh_q[32];
shared vec3 sh_n[32];
shared uint sh_rays[32];

void main() {
    uint i = gl_WorkGroupID.x + gl_WorkGroupID.y * gl_NumWorkGroups.x;
    uint lane = gl_LocalInvocationID.x;
    if (i >= pc.count) return;
    Job job = jobs[i];
    vec3 random = noise_at(job.texel);
    if (pc.lah_pad != 0u) {
        if (lane == 0u) debug_probe(i, job);
        return;
    }
    vec4 result = vec4(0.0);
    uint rays = 0u;
    if ((pc.flags & kAo) != 0u) {
        vec3 t, b;
        rotated_basis(job.normal, 0.0, t, b);
        int group = group_of(job.triangle, kAoSameName);
        precise float sum = 0.0;
        for (uint base = 0u; base < pc.ao_rays; base += 32u) {
            uint s = base + lane;
            vec3 d;
            sh_term[lane] = s < pc.ao_rays ? ao_term(job, random, t, b, job.normal, vec3(0.0), s, group, d) : 0.0;
            barrier();
            if (lane == 0u)
                for (uint k = 0u; k < 32u && base + k < pc.ao_rays; ++k) sum += sh_term[k];
            barrier();
        }
        precise float ao = sum / float(pc.ao_rays);
        result.x = ao;
        rays += pc.ao_rays;
    }
    if ((pc.flags & kThickness) != 0u) {
        vec3 t, b;
        precise float angle = kTwoPi * random.x;
        rotated_basis(-job.normal, angle, t, b);
        int group = group_of(job.triangle, kThicknessSameName);
        precise float sum = 0.0;
        for (uint base = 0u; base < pc.th_count; base += 32u) {
            uint s = base + lane;
            sh_term[lane] = s < pc.th_count ? thickness_term(job, t, b, s, group) : 0.0;
            barrier();
            if (lane == 0u)
                for (uint k = 0u; k < 32u && base + k < pc.th_count; ++k) sum += sh_term[k];
            barrier();
        }
        result.y = sum;
        rays += pc.th_count;
    }
    if ((pc.flags & kCurvature) != 0u) {
        vec3 g;
        bool flat_ok = face(job.triangle, g);
        vec3 t, b;
        precise float angle = kTwoPi * random.x;
        rotated_basis(g, angle, t, b);
        int group = group_of(job.triangle, kCurvatureSameName);
        Fit f = Fit(1.0, job.normal, vec3(0.0), 0.0, 0.0);
        for (uint base = 0u; flat_ok && base < pc.cv_count; base += 32u) {
            uint s = base + lane;
            uint probe_rays = 0u;
            vec3 q = vec3(0.0), nh = vec3(0.0);
            float w = 0.0;
            bool hit = s < pc.cv_count && curvature_probe(job, g, t, b, s, group, probe_rays, q, nh, w);
            sh_q[lane] = q;
            sh_n[lane] = nh;
            sh_term[lane] = hit ? w : -1.0;
            sh_rays[lane] = probe_rays;
            barrier();
            if (lane == 0u) {
                for (uint k = 0u; k < 32u && base + k < pc.cv_count; ++k) {
                    rays += sh_rays[k];
                    if (sh_term[k] >= 0.0) fit_add(f, sh_q[k], sh_n[k], sh_term[k]);
                }
            }
            barrier();
        }
        if (flat_ok) {
            precise float k = fit_result(f) * binade_scale(pc.radius);
            result.z = k;
        }
    }
    if (lane == 0u) {
        result.w = float(rays);
        values[i] = result;
    }
}

#else

// Weighted low-as-high AO turns its rays about the low surface's normal g and weighs each by
// its cosine to the job normal; otherwise the rays turn about the job normal.
float ao_value(Job job, vec3 random, vec3 g) {
    bool weighted = (pc.flags & kWeighted) != 0u;
    vec3 z = weighted ? g : job.normal;
    vec3 t, b;
    rotated_basis(z, 0.0, t, b);
    int group = group_of(job.triangle, kAoSameName);
    vec3 own = vec3(0.0);
    if ((pc.flags & kLowSurfaces) != 0u) face(job.triangle, own);
    precise float sum = 0.0;
    precise float weight_sum = 0.0;
    for (uint i = 0u; i < pc.ao_rays; ++i) {
        vec3 d;
        precise float open = ao_term(job, random, t, b, z, own, i, group, d);
        if (weighted) {
            precise float w = max(dot3(d, job.normal), 0.0);
            sum += w * open;
            weight_sum += w;
        } else {
            sum += open;
        }
    }
    if (weighted) return weight_sum > 0.0 ? sum / weight_sum : 1.0;
    precise float result = sum / float(pc.ao_rays);
    return result;
}

float thickness_value(Job job, float x) {
    vec3 t, b;
    precise float angle = kTwoPi * x;
    rotated_basis(-job.normal, angle, t, b);
    int group = group_of(job.triangle, kThicknessSameName);
    precise float sum = 0.0;
    for (uint s = 0u; s < pc.th_count; ++s) sum += thickness_term(job, t, b, s, group);
    return sum;
}

// `start` is the normal the fit starts with at the job point: the job's, or on a low-as-high
// job its low surface's.
float curvature_value(Job job, vec3 start, float x, inout uint rays) {
    vec3 g;
    if (!face(job.triangle, g)) return 0.0;
    vec3 t, b;
    precise float angle = kTwoPi * x;
    rotated_basis(g, angle, t, b);
    int group = group_of(job.triangle, kCurvatureSameName);
    Fit f = Fit(1.0, start, vec3(0.0), 0.0, 0.0);
    for (uint i = 0u; i < pc.cv_count; ++i) {
        vec3 q, nh;
        float w;
        if (curvature_probe(job, g, t, b, i, group, rays, q, nh, w)) fit_add(f, q, nh, w);
    }
    precise float k = fit_result(f) * binade_scale(pc.radius);
    return k;
}

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= pc.count) return;
#ifdef KR_COMPACT
    // A record without a job (an uncovered sub-sample) yields zeros and counts no rays.
    if (compact_words[6u * i] == kNoJob) {
        values[i] = vec4(0.0);
        return;
    }
    vec3 rebuilt;
    vec2 bary;
    Job job = lah_compact_job(i, rebuilt, bary);
    Job geometry = job;
    geometry.normal = rebuilt;
    if (near_edge(bary, 0.01)) lah_uncertain = true;
#else
    Job job = jobs[i];
    Job geometry = job;
    vec2 bary = vec2(0.0);
    if ((pc.flags & kLowSurfaces) != 0u) {
        geometry.normal = vec3(low_metadata[12u * i], low_metadata[12u * i + 1u], low_metadata[12u * i + 2u]);
        bary = vec2(low_metadata[12u * i + 9u], low_metadata[12u * i + 10u]);
        if (near_edge(bary, 0.01)) lah_uncertain = true;
    }
#endif
    vec3 random = noise_at(job.texel);
    if (pc.lah_pad != 0u) {
        if (pc.lah_pad == 1u || pc.lah_pad == 2u) debug_probe(i, job);
        else values[i] = vec4(geometry.normal, lah_uncertain ? 1.0 : 0.0);
        return;
    }
    vec4 result = vec4(0.0);
    uint rays = 0u;
    if ((pc.flags & kAo) != 0u) {
        result.x = ao_value(job, random, geometry.normal);
        rays += pc.ao_rays;
    }
    if ((pc.flags & kThickness) != 0u) {
        result.y = thickness_value(geometry, random.x);
        rays += pc.th_count;
    }
#ifdef KR_FIELD
    if ((pc.flags & kCurvature) != 0u) {
        if ((pc.flags & kLowSurfaces) != 0u) result.z = lah_mesh_curvature(job, geometry.normal, bary, i, rays);
        else result.z = curvature_value(job, job.normal, random.x, rays);
    }
#else
    if ((pc.flags & kCurvature) != 0u) result.z = curvature_value(job, geometry.normal, random.x, rays);
#endif
    precise float marked = -float(rays) - 1.0;
    result.w = lah_uncertain ? marked : float(rays);
    values[i] = result;
}

#endif  // KR_PARALLEL

#endif
