#pragma once
// Splitting the polygons of the mesh readers into triangles.
#include <cstdint>
#include <vector>

#include "mesh/mesh.h"

namespace kr {

// Triangulates the polygon whose n corners start at `corners` (only each corner's position
// index is read; it must be valid in `positions`). Appends exactly n - 2 triangles to `out`,
// three corner positions within the polygon (0 to n - 1) each, never mesh position indices;
// appends nothing for n < 3. Returns true when the triangulation is exact: no edges cross and
// every triangle is a proper or degenerate ear, or comes from the validated monotone fallback.
// The call only appends; callers clear `out` between polygons. Keeps no state between calls and
// is safe to call concurrently; throws nothing but allocation failure.
bool triangulate_polygon(const std::vector<Vec3f>& positions, const Corner* corners, uint64_t n,
                         std::vector<uint32_t>& out);

}  // namespace kr
