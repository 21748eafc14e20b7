#pragma once
// The cage directions of a merged low mesh: per position, the distinct corner normals met
// there (at most 32 for a position with many corners), shared by cage.check and cage.fields.
#include <cstdint>
#include <vector>

#include "mesh/mesh.h"

namespace kr::service {

// Compressed rows: the directions of position i are directions[offsets[i]] up to
// directions[offsets[i + 1]]; not normalised.
struct CageDirections {
    std::vector<uint32_t> offsets;  // positions + 1, the first 0
    std::vector<Vec3f> directions;
};

// One normal per triangle corner of all meshes in merged order (mesh, triangle, corner): the
// welded angle-weighted normals with `average_normals`, else each corner's own normal (the
// stored one or the face normal), (0, 0, 0) where a corner has none.
std::vector<Vec3f> cage_corner_normals(const std::vector<const Mesh*>& meshes, bool average_normals);

// The direction sets of `mesh` from its corner normals (3t + k for corner k of triangle t).
// Corners with a zero or NaN normal, or whose position index is out of range, add nothing.
CageDirections build_cage_directions(const Mesh& mesh, const std::vector<Vec3f>& corner_normals);

}  // namespace kr::service
