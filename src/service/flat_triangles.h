#pragma once
// Flat triangles of a level turned away by flipping their long edge. A level made in parts holds
// a ring around each seam while the parts simplify around it; the whole step after them then
// collapses the ring's corners along the straight lines the parts left (a cone's slope from its
// tip), which leaves triangles whose three corners lie on one line: no area, a shading hole in
// the viewport. Where such a triangle's middle corner lies inside its long edge, the triangle and
// its neighbour across that edge are the same surface as two triangles that meet at the middle
// corner instead, neither of them flat. The surface, its rim and its triangle count stay as they
// were.
#include <cstdint>
#include <vector>

#include "mesh/mesh.h"
#include "service/simplify_lod.h"

namespace kr::service {

// Flips, in `indices` (triangles over `positions`), the long edge of each triangle whose corners
// lie on one line, strictly apart, where that edge has one neighbour across it in the other
// direction, that neighbour is not flat, and the edge made instead is not in the list yet.
// `admit` (may be empty) is asked, where there are flat triangles, for what looking around their
// corners takes. Returns the number of flips.
size_t flip_flat_triangles(std::vector<uint32_t>& indices, const std::vector<Vec3f>& positions,
                           const AdmitBytes& admit = {});

}  // namespace kr::service
