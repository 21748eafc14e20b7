#pragma once
// The low-as-high fields: in a bake of the low mesh onto itself the surface detail lives in
// the normal map, not in geometry rays could find, so these passes turn the per-texel normals
// and positions of the low surface into map values, texel by texel and without rays:
//   - the AO field darkens the ambient-occlusion plane where the normal field converges;
//   - the curvature field estimates a signed curvature per texel from neighbouring positions
//     and normals;
//   - the seam-edge field paints, along UV seams that are hard edges of the low mesh, the
//     edge's dihedral angle, which the per-texel estimate cannot see across a seam.
//
// Planes are row-major, top row first, `width` texels per row. Masks (one byte per texel, 0
// off) and outputs are whole-image; the normal and position planes may hold a window of rows
// only, starting at image row `base_row` (texel (x, y) at (y - base_row) * width + x), which
// must hold every row within two rows (AO) or one row (curvature) of the processed rows.
#include <cstdint>
#include <functional>
#include <vector>

#include "mesh/mesh.h"

namespace kr {

// Fills the eight floats of the tangent frame of the texel with this image index: tangent
// (3), handedness sign, bitangent (3), and a last float the field does not read. Called
// concurrently for different texels.
using TexelFrameFn = std::function<void(uint64_t texel, float* frame)>;

// Multiplies the AO value of every covered texel of rows [row_begin, row_end) whose validity
// byte is set by 1 + min(s, 0), where s measures how the normals converge along the texel's
// tangent frame (differences one and two texels away, weighted by the validity of both
// neighbours, wrapping around the image; the normals themselves are read clamped to the
// image). Never brightens; a non-finite s leaves the value.
void field_ao_rows(const std::vector<Vec3f>& normals, int base_row, const std::vector<uint8_t>& valid,
                   const TexelFrameFn& frame, const std::vector<uint8_t>& coverage, std::vector<float>& ao, int width,
                   int height, int row_begin, int row_end, int threads);

// Writes the curvature of every texel of rows [row_begin, row_end) into `out`: 0 where not
// covered; else the signed curvature estimated from the normal change towards the eight
// covered neighbours (positive where the normals diverge, as on the outside of a sphere, in
// reciprocal length units). `radius` only places the threshold below which two positions count
// as one.
void field_curvature_rows(const std::vector<Vec3f>& positions, const std::vector<Vec3f>& normals, int base_row,
                          const std::vector<uint8_t>& coverage, int width, int height, double radius, int row_begin,
                          int row_end, std::vector<float>& out, int threads);

namespace meshmaps {

// Runs body(row, x_begin, x_end) for spans of at most 1024 texels of each row of
// [row_begin, row_end) on the worker pool.
void field_items(int width, int row_begin, int row_end, int threads,
                 const std::function<void(int row, int x_begin, int x_end)>& body);

// Paints the seam-edge field into the curvature plane: for every edge shared by exactly two
// triangles of the low mesh that is a UV seam and a hard edge, the dihedral angle (positive
// convex, negative concave) scaled so that the normal-map curvature tone (value x multiplier x
// scene scale / 200 + 0.5) shows 0.5 + angle / (2 pi), along both sides' UV segments. The
// UDIM tile's offset is removed from the UVs first. Nothing when the multiplier is not above 0.
void build_mesh_field(const Mesh& low, const std::vector<uint8_t>& coverage, int width, int height, int udim,
                      double scene_scale, double multiplier, std::vector<float>& curvature);

// Sets `value` on every covered texel whose centre lies within half a texel of the segment
// from UV a to UV b (start included, end excluded), for UVs of the 0..1 square (v from the
// bottom). A segment of length 0 or with a non-finite end paints nothing.
void paint_segment(int width, int height, const std::vector<uint8_t>& coverage, std::vector<float>& plane,
                   const Vec2d& a, const Vec2d& b, float value);

}  // namespace meshmaps
}  // namespace kr
