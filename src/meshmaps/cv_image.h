#pragma once
// The low-as-high curvature image (CvImage in prepared.h): a per-texel normal image of the low
// surface, made from the normal map by a row pass over the UV raster, that the curvature rays
// read in place of the normal field. UVs here have v from the bottom: texel (x, y) has its
// centre at u = (x + 0.5) / width, v = 1 - (y + 0.5) / height.
#include <cstdint>
#include <vector>

#include "bake/low_prep.h"
#include "meshmaps/mesh_maps_settings.h"
#include "meshmaps/prepared.h"
#include "meshmaps/uv_gradients.h"

namespace kr::meshmaps {

// Sizes the image: width x height texels of four zeros (unwritten), and one zero position per
// texel in the reject lookup mode (none otherwise).
void allocate_cv_image(CvImage& image, int width, int height);

// The index of texel (x, y): clamped to the border in the clamp mode, wrapped in every other.
uint64_t texel_index(const CvImage& image, int64_t x, int64_t y);

// Whether the curvature rays read the normal field instead of the image at (u, v): always in
// the analytic mode, never in the modes that are not interior-analytic, and in that mode when
// no texel with a bilinear weight above 0 is unwritten.
bool analytic_normal_here(const CvImage& image, double u, double v);

// The unit normal the image holds at (u, v) ((0, 0, 0) when it has no direction). The lookup
// mode decides what counts: covered reads written texels only and refuses (ok false, normal
// 0) where none weighs in; with a reference position, valid-only refuses where the nearest
// texel is unwritten and reject also where the bilinear position lies more than `threshold`
// from the reference. ok may be null; non-finite coordinates are refused.
void sample_texture_bilinear(const CvImage& image, Vec3f& normal, double u, double v, const Vec3f* reference,
                             float threshold, bool* ok);

// Writes row y of the image from the low mesh's normal map: each texel takes the last of its
// sub-samples (in sub-sample order) that lies on a low triangle with a valid shading normal,
// encoded as 0.5 n + 0.5 with alpha 1 (the unit-alpha mode stores normal_map_texel_normal
// as it is), and its low position when positions are kept. Does nothing once the settings'
// cancel flag is set. `prep` is the low mesh's preparation (the low mesh is the traced mesh);
// `gradients` its triangles' UV gradients; `prepared` supplies the normal field.
void fill_cv_image_row(CvImage& image, int y, const LowPrep& prep, const MeshMapsSettings& settings,
                       const std::vector<TriangleUvGradient>& gradients, const Prepared& prepared);

// Every row on the worker pool with `threads`; the first exception of a row is rethrown after
// the pass, and a set cancel flag then throws kr::Cancelled.
void fill_cv_image(CvImage& image, const LowPrep& prep, const MeshMapsSettings& settings,
                   const std::vector<TriangleUvGradient>& gradients, const Prepared& prepared, int threads);

}  // namespace kr::meshmaps
