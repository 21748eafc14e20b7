#pragma once
// Diagnostics of the GPU primary check: when a GPU primary hit and the CPU tracer's answer
// to the same query differ, one line on standard error describes both, so that a tracer
// difference can be studied from a bake's log. At most 64 lines per process.
#include <cstddef>
#include <cstdint>

#include "bake/tracer.h"
#include "mesh/mesh.h"

namespace kr::meshmaps {

constexpr uint64_t kMismatchLines = 64;

// One line about the query against `triangle` of `mesh`, recomputed in doubles: barycentrics,
// distance, the margin to the nearest edge, the determinant, the signed distance of the point
// from the query's surface along its normal and how the triangle faces the ray. "tri N" alone
// for a negative index or one beyond the mesh. Always terminated within `size` bytes.
void describe_triangle_hit(char* buffer, size_t size, const Mesh& mesh, int32_t triangle, const RayQuery& query);

// Writes the "primary_mismatch ..." line of texel (x, y), sub-sample (sx, sy) while fewer than
// kMismatchLines have been written by this process; later calls write nothing.
void dump_primary_mismatch(const Mesh& mesh, const RayQuery& query, const RayHit& gpu, const RayHit& final_hit,
                           const RayHit& cpu, int x, int y, int sx, int sy);

}  // namespace kr::meshmaps
