#pragma once
// The second method of the polygon triangulator, for rings that ear clipping cannot finish
// exactly. Private to the triangulator; declared here so each algorithm keeps its own file.
#include <cstdint>
#include <vector>

namespace kr {

// Triangulates the ring `ring` (k >= 4 corner positions in the polygon's own, counter-clockwise
// projected direction; u and v are indexed by corner position) through a y-monotone
// decomposition. On success appends k - 2 triangles of corner positions to `out`, each winding
// like the ring, and returns true. The result is kept only when its count, its orientations
// (none below -eps) and its summed area check out; otherwise nothing is appended and the
// result is false. Throws nothing but allocation failure.
bool triangulate_monotone(const std::vector<uint32_t>& ring, const float* u, const float* v, double eps,
                          std::vector<uint32_t>& out);

}  // namespace kr
