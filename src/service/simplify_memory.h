#pragma once
// What the steps of mesh.lod allocate at most, in bytes, so that each is admitted before it
// allocates. meshoptimizer 0.18's simplifier takes, measured through its allocator hook on grids,
// fans and cylinders, 23.4 bytes per index and 95.8 per vertex it is given (every mesh position,
// however few a level still uses). korrin's own arrays are counted from the code: index lists of
// 12 bytes a triangle, per-vertex tables of 4 bytes.
#include <cstdint>

namespace kr::service {

constexpr uint64_t simplifier_bytes(uint64_t indices, uint64_t vertices) { return 24 * indices + 96 * vertices; }

// Looking for busy vertices: a count per position.
constexpr uint64_t busy_check_bytes(uint64_t positions) { return 4 * positions; }

// Leaving out the repeats of triangles listed more than twice: a key of four words a triangle
// and a mark, then the marks and the list kept.
constexpr uint64_t trim_bytes(uint64_t triangles) { return 19 * triangles; }

// One meshoptimizer step over `triangles` of `positions`: its result, the copy handed over where
// a vertex is busy (an index list and the positions with the copies), and the simplifier. The
// checks of a split result (edges sorted, 36 bytes a triangle) and its making (the triangles
// around the busy vertices in turn) take less than the simplifier, which is gone by then.
constexpr uint64_t whole_step_bytes(uint64_t triangles, uint64_t positions) {
    return 12 * triangles + (12 * triangles + 12 * positions) + simplifier_bytes(3 * triangles, positions);
}

// The whole step after the parts over the `triangles` they left: the step, with the first result
// held while it is tried once more towards a larger target.
constexpr uint64_t joined_step_bytes(uint64_t triangles, uint64_t positions) {
    return whole_step_bytes(triangles, positions) + 12 * triangles;
}

// Cutting `triangles` into parts: the Morton keys and the two orders of the radix sort, and the
// owner and place of each position.
constexpr uint64_t parts_cut_bytes(uint64_t triangles, uint64_t positions) {
    return 12 * triangles + 8 * positions;
}

// One part of `triangles` whose own vertices are `vertices`, on its thread: its triangles sorted
// into its own and its kept ones, the own ones over its vertices, their positions, its result and
// the whole step's arrays over them.
constexpr uint64_t part_bytes(uint64_t triangles, uint64_t vertices) {
    return 36 * triangles + 16 * vertices + whole_step_bytes(triangles, vertices) - 12 * triangles;
}

// Flipping `flats` flat triangles of a level of `triangles`: their list, and for each of their
// corners a node of a hash map (some 80 bytes with its bucket) and the triangles around it, each
// triangle of the level in at most three such lists, which may hold twice what they use.
constexpr uint64_t flip_bytes(uint64_t flats, uint64_t triangles) { return 4 * flats + 240 * flats + 24 * triangles; }

}  // namespace kr::service
