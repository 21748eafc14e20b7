#version 460
// The raster pass of a resident band: for every anti-aliasing sub-sample of the band's texels,
// the low triangle whose UV image covers it and its barycentrics there, found with the UV
// raster's own tables and the very operations of UvRaster::sample (snapped or not), written as
// one 24-byte record per sub-sample. The records are the jobs of the later passes and, when
// kept, what the bake compares with its own raster.
//
// Record, 6 words: texel x | y << 16 (all ones without a triangle, or when the low normal there
// is not a valid unit vector); triangle | sub-sample << 24 (all ones without a triangle); b1 and
// b2 as doubles, low word first (0 without a triangle).
//
// Push words of this pass: count = the band's sub-samples, ao_rays = raster cell side in
// texels, th_count = raster cells per row, cv_count = 1 with snapped corners, lah_pad2 = the
// band's first row; lah_k, lah_width, lah_height, lah_tile_u and lah_tile_v as in every pass.
#extension GL_ARB_gpu_shader_int64 : require

layout(local_size_x = 64) in;

// `pc` is the raster lookup's own parameter record below.
#define KR_PUSH_NAME mm
#include "resident_push.glsl"
#include "../../../gpu/shaders/exact_arith.glsl"

layout(set = 0, binding = 1, std430) readonly buffer Positions { float positions[]; };
layout(set = 0, binding = 2, std430) readonly buffer Indices { uint indices[]; };
layout(set = 0, binding = 3, std430) readonly buffer NormalIndices { int normal_indices[]; };
layout(set = 0, binding = 4, std430) readonly buffer Normals { float normals[]; };
layout(set = 0, binding = 12, std430) readonly buffer CellStart { uint cell_start[]; };
layout(set = 0, binding = 13, std430) readonly buffer CellTriangles { int cell_triangles[]; };
layout(set = 0, binding = 14, std430) readonly buffer LowUvs { double low_uvs[]; };
layout(set = 0, binding = 15, std430) readonly buffer Determinants { double determinants[]; };
layout(set = 0, binding = 16, std430) readonly buffer Snapped { double snapped[]; };
layout(set = 0, binding = 17, std430) writeonly buffer Records { uint records[]; };

// The raster lookup shared with the resident Normal bake reads its parameters from `pc`.
struct RasterParams {
    uint cell;
    uint cells_x;
    uint flags;  // 8: snapped corners
    uint width;
    uint height;
    int tile_u;
    int tile_v;
};
RasterParams pc;

#define KR_RASTER_WITHOUT_CENTRE
#include "../../../gpu/shaders/resident_raster.glsl"
#include "resident_surface.glsl"

void main() {
    uint s = gl_GlobalInvocationID.x;
    if (s >= mm.count) return;
    pc = RasterParams(mm.ao_rays, mm.th_count, mm.cv_count != 0u ? 8u : 0u, mm.lah_width, mm.lah_height,
                      mm.lah_tile_u, mm.lah_tile_v);
    uint k = mm.lah_k;
    uint kk = k * k;
    uint t = s / kk;
    uint sub = s - t * kk;
    uint x = t % mm.lah_width;
    uint y = mm.lah_pad2 + t / mm.lah_width;
    uint sx = x * k + sub % k;
    uint sy = y * k + sub / k;
    double b1, b2;
    int tri = raster_sample(sx, sy, k, false, b1, b2);
    uint o = 6u * s;
    if (tri < 0) {
        records[o] = kResidentNone;
        records[o + 1u] = kResidentNone;
        records[o + 2u] = 0u;
        records[o + 3u] = 0u;
        records[o + 4u] = 0u;
        records[o + 5u] = 0u;
        return;
    }
    vec3 n;
    bool valid = resident_shading_normal(uint(tri), float(b1), float(b2), n);
    uvec2 w1 = unpackDouble2x32(b1);
    uvec2 w2 = unpackDouble2x32(b2);
    records[o] = valid ? (x | (y << 16)) : kResidentNone;
    records[o + 1u] = uint(tri) | (sub << 24);
    records[o + 2u] = w1.x;
    records[o + 3u] = w1.y;
    records[o + 4u] = w2.x;
    records[o + 5u] = w2.y;
}
