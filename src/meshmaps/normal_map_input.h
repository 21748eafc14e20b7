#pragma once
// A stored tangent-space normal map of the low mesh as the input of a low-as-high bake: the
// low surface takes the map's normals in place of its interpolated ones, and curvature can be
// estimated from the map by finite differences instead of rays. No colour conversion: the
// stored values are the vector, decoded per channel as 2 x value - 1 (value scaled to 0..1 by
// 255 for 8-bit, 65535 for 16-bit and 1 for float maps); the DirectX convention negates green.
//
// Points of a low triangle are given by barycentrics (b1, b2), corner weights (1 - b1 - b2,
// b1, b2). Interpolated tangents and normals are not normalised before they are combined; the
// bitangent is sign x (N x T) with the sign of corner 0. Every failure is a kr::Error.
#include <filesystem>
#include <vector>

#include "bake/low_prep.h"
#include "image/decode_need.h"
#include "image/image.h"
#include "meshmaps/mesh_maps_jobs.h"
#include "meshmaps/uv_gradients.h"

namespace kr {

// What a stored component is divided by to reach 0..1: 255 for 8-bit maps, 65535 for 16-bit
// maps, 1 for float maps.
double normal_map_scale(tex::ComponentType type);

// The decoded tangent-space direction at (u, v), not normalised: bilinear, repeat addressing,
// 1/256 weights, v from the bottom row, each channel 2 x value / scale - 1 in floats, green
// negated with `directx`. False, d untouched, when the image cannot be sampled there.
bool decode_normal_map(const tex::ImageData& image, double u, double v, bool directx, Vec3f& d);

// Reads ".png", ".exr" or ".krt" (the extension in any letter case); anything else throws
// "normal map takes PNG, EXR or KRT". The image must have 3 or 4 channels.
tex::ImageData load_normal_map(const std::filesystem::path& path);

// What load_normal_map takes for this path, from the file's header alone, with the errors
// of png::read_decode_need, read_normal_map_exr_decode_need and read_krt_decode_need; nothing
// (all zero) for any other path, which load_normal_map refuses.
tex::DecodeNeed normal_map_decode_need(const std::filesystem::path& path);

// False for 3 channels, true for 4; otherwise "normal map needs RGB or RGBA channels, not N".
bool normal_map_alpha(const tex::ImageData& image);

// Four floats per texel in image order: the three channels scaled to 0..1 (with `raw`, the
// stored component values) and 1.0. Throws "normal map needs a valid RGB image", "normal map
// contains nonfinite values" or "normal map contains an invalid direction" (a decoded
// direction of zero length) for the first bad texel in image order.
std::vector<float> validate_normal_map(const tex::ImageData& image, bool raw);

// The checks of validate_normal_map, in the same order and with the same messages, without the
// copy of the map it returns (16 bytes per texel).
void check_normal_map(const tex::ImageData& image);

// 27 doubles per low triangle, nine per corner: the corner's UV (0, 0 without one), tangent,
// normal and bitangent sign from the low preparation's corner frames.
std::vector<double> build_tangent_frames(const Mesh& low, const std::vector<CornerFrame>& frames);

// The unit world direction of tangent-space direction `dir` at a point of `triangle`; throws
// "singular normal map tangent frame".
Vec3f normal_map_tangent_frame(const std::vector<double>& table, size_t triangle, double b1, double b2,
                               const Vec3f& dir);

// The unit interpolated low normal; throws "low mesh has an invalid normal".
Vec3f low_normal_at(const std::vector<CornerFrame>& frames, size_t triangle, double b1, double b2);

// The map's unit tangent-space direction at (u, v): bilinear, repeat addressing, 1/256
// weights, v from the bottom row. Throws "normal map needs a valid RGB image", "invalid normal
// map UV" or "normal map contains an invalid direction".
Vec3f sample_normal_map(const tex::ImageData& image, double u, double v, bool directx);

// The world normal of the low surface at a point: from the map at (u, v) when `image` is
// given, else the unit interpolated normal. Fills `record` (words 0-10 of a LowSurface) with
// the unit interpolated normal, u, v, b1, b2 and, when the triangle's UV gradients are valid,
// the tangent and bitangent dotted with grad u and grad v.
Vec3f normal_from_normal_map(const std::vector<CornerFrame>& frames, const TriangleUvGradient& gradient,
                             size_t triangle, double b1, double b2, double u, double v, const tex::ImageData* image,
                             bool directx, LowSurface& record);

// Half the surface divergence of the map's tangential part at the record's UV, by central
// differences one texel wide.
float normal_map_curvature(const tex::ImageData& image, const LowSurface& record, bool directx);

// The encoded world normal (0.5 + 0.5 n, alpha 1) of the map at a point, for the world-normal
// output; (0, 0, 0, 0) for a transparent texel of an RGBA map, (0.5, 0.5, 0.5, 1) for a
// direction too short to normalise.
void normal_map_texel_normal(const std::vector<CornerFrame>& frames, size_t triangle, double b1, double b2,
                             const tex::ImageData& image, double u, double v, bool directx, float out[4]);

}  // namespace kr
