#pragma once
// Exactly coincident high triangles: triangles whose corners hold the same three positions,
// bit for bit and in the same order. Such copies give every ray the same exact test, the same
// window and the same face normal, so the tracer hands Embree one slot per set of copies and
// picks the copy afterwards: the cost of a ray no longer grows with the number of copies under
// it. Among the copies that pass a query's exclusion and name group the lowest triangle index
// is the hit, the same triangle a mesh holding only the first copy would give.
#include <cstdint>
#include <vector>

#include "mesh/mesh.h"

namespace kr {

class CoincidentTriangles {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    CoincidentTriangles() = default;
    // Finds the sets of copies on up to `threads` threads of the pool (0: all). `groups` is the
    // name group of every triangle, or empty.
    CoincidentTriangles(const Mesh& mesh, const std::vector<int32_t>& groups, int threads);

    // True when no two triangles coincide: then slot i is triangle i and nothing is stored.
    bool empty() const { return first_.empty(); }
    uint32_t slot_count() const { return static_cast<uint32_t>(first_.size()); }
    // The lowest triangle index among the slot's copies.
    uint32_t first(uint32_t slot) const { return first_[slot]; }

    // The lowest triangle of the slot's copies that is not `exclude` and, when group >= 0, lies
    // in that name group (none when the mesh has no groups); kNone when no copy qualifies.
    uint32_t choose(uint32_t slot, int32_t group, uint32_t exclude) const;

private:
    std::vector<uint32_t> first_;     // per slot: its lowest triangle
    std::vector<uint32_t> second_;    // per slot: its second lowest triangle, or kNone
    std::vector<uint32_t> begin_;     // per slot + 1: where its copies start in members_
    std::vector<uint32_t> members_;   // every triangle, by slot, each slot's sorted by (group, index)
    const int32_t* groups_ = nullptr; // the caller's groups (kept alive by the tracer), or null
};

}  // namespace kr
