#pragma once
// The direction sets of the secondary rays: a golden-ratio sequence over a spherical cap
// around +z, fixed per bake, and the per-texel tangent frame that turns it about the normal.
// All arithmetic is single precision in a fixed order, as the GPU evaluators repeat it.
#include <cstdint>
#include <vector>

#include "mesh/mesh.h"

namespace kr {

// The direction for sample coordinates u1, u2 in a cap whose half-angle has cosine cos_max:
// cosine-weighted (cosine != 0) or uniform over the cap's solid angle. Unit length.
Vec3f sample_direction(float u1, float u2, float cos_max, int cosine);

// The 23-bit fraction of i times the golden ratio, in [0, 1): the second coordinate of
// sample i of every direction sequence.
float golden_fraction(uint32_t i);

// count directions, u1 = (i + 0.5) / count and u2 = golden_fraction(i); empty for a count
// below 1.
std::vector<Vec3f> direction_set(int count, float cos_max, int cosine);

// cos(degrees / 2) with degrees clamped to [0, 180], in double, rounded to float.
float cos_half_angle(float degrees);

// A tangent t and bitangent b around the unit normal n (the branchless orthonormal basis of
// Duff et al.), turned about n by `angle` radians. A local direction d becomes
// d.x t + d.y b + d.z n.
void rotated_tangents(const Vec3f& n, float angle, Vec3f& t, Vec3f& b);

}  // namespace kr
