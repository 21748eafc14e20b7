#pragma once
// Busy vertices handed to meshoptimizer's simplifier as copies at their place. meshoptimizer 0.18
// looks for the way back of every edge in the list of the vertex it points to, and tests every
// collapse away from a vertex against all of that vertex's triangles: work that grows with the
// square of a vertex's use. Up to some tens of thousands of corners that costs less than a
// second (a closed disc whose two apexes each take 32,768 triangles: about 0.35 s), and the
// simplifier's own answer is the one wanted, so only a vertex used by more than kBusyVertex
// corners (the centre of a fan of 100,000 triangles takes it 6 to 18 s, of 300,000 minutes) is
// handed over as several copies at its place, each used by at most kCopyCorners: so a vertex
// that busy costs about what its triangles cost elsewhere. The simplifier treats a place shared
// by three or more vertices as one it must not move, so the busy vertex stays where it is while
// the rest simplifies around it; its copies' positions change neither the extent nor anything
// else the simplifier measures.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kr::service {

constexpr uint32_t kBusyVertex = 32768;
constexpr uint32_t kCopyCorners = 2048;

// Whether a vertex of `indices` (over `vertex_count` vertices) is used by more than kBusyVertex
// corners.
bool has_busy_vertex(const std::vector<uint32_t>& indices, size_t vertex_count);

// A source index list with its busy vertices handed over as copies: `indices` over the
// `vertices` given and then the copies, `places` the positions of both (three floats each),
// `copy_of` the vertex each copy stands for (copy `vertices` + i stands for copy_of[i]). Each
// copy takes one run of the vertex's triangles in the order they turn around it. Without a busy
// vertex, `copy_of`, `indices` and `places` are empty.
struct BusySplit {
    size_t vertices = 0;
    std::vector<uint32_t> indices;
    std::vector<float> places;
    std::vector<uint32_t> copy_of;
};

BusySplit split_busy_vertices(const std::vector<uint32_t>& indices, const float* positions, size_t vertex_count);

// Names every copy in `result` (`count` indices over the split's vertices and copies) as the
// vertex it stands for.
void name_copies_as_vertices(uint32_t* result, size_t count, const BusySplit& split);

// Whether a simplified `result` of the split's indices joins up again once its copies are named
// as their vertex: no triangle names two copies of one vertex, and no edge is used more than once
// in a direction or twice in all unless `source` (the indices the split was made from) used it as
// often. So a closed surface stays closed, and a source that was not keeps what it had.
bool joins_up(const uint32_t* result, size_t count, const std::vector<uint32_t>& source, const BusySplit& split);

}  // namespace kr::service
