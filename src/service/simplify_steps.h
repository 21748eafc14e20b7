#pragma once
// The two kinds of simplification step behind simplify_once: meshoptimizer over one index list,
// and the part-wise step of large sources, whose parts run on threads.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mesh/mesh.h"
#include "service/simplify_lod.h"

namespace kr::service {

// meshopt_simplify of `indices` over `vertex_count` positions (three floats each); `out` holds as
// many indices. Returns the count written, every index one of the given vertices. Busy vertices
// are handed over as copies (busy_vertices.h); a result that does not join up again is not taken,
// and the step is meshoptimizer's own over the vertices as they are. Without a busy vertex, this
// is meshoptimizer's own answer.
size_t simplify_indices(uint32_t* out, const std::vector<uint32_t>& indices, const float* positions,
                        size_t vertex_count, size_t target_indices, float relative_limit, unsigned options,
                        float* relative_reached);

// One part-wise step of `source` (triangles over the mesh's positions) towards `goal` triangles
// within `limit` (absolute): the triangles are cut into parts of about 200,000 along a Morton
// order of their centres. A part's triangles that touch a vertex of another part are kept as they
// are; the rest, whose vertices no other part has, are simplified on the part's own thread with
// their border locked, towards the part's share of `goal` less what it keeps, but never below
// what it keeps. So no part can make an edge another part has, and the parts still meet where
// they met. `admit` (may be empty) is asked for the bytes of the cut and then of the parts before
// each is allocated. `reached` receives the largest absolute error of a part.
std::vector<uint32_t> simplify_parts(const Mesh& mesh, const std::vector<uint32_t>& source, uint64_t goal,
                                     float limit, int threads, const AdmitBytes& admit, float& reached);

}  // namespace kr::service
