// Busy vertices handed to the simplifier as copies (see busy_vertices.h). Where two triangles on
// an edge through the vertex name different copies, the simplifier sees two open edges there, so
// the copies are given out by the order in which the triangles turn around the vertex, not by the
// order they are listed in: a closed surface is then cut along as few edges as there are copies.
#include "service/busy_vertices.h"

#include <algorithm>
#include <utility>

namespace kr::service {
namespace {

constexpr uint32_t kNone = ~0u;

// The vertices used by more than kBusyVertex corners, and for each the triangles (offsets into
// the index list) that name it, in listing order.
struct BusyVertices {
    std::vector<uint32_t> vertices;
    std::vector<uint32_t> corners;  // per busy vertex: the corners that name it
    std::vector<uint32_t> slot;     // per vertex: its place in `vertices`, or kNone
    std::vector<uint32_t> first;    // per busy vertex: where its triangles start in `triangles`
    std::vector<uint32_t> triangles;
};

BusyVertices find_busy_vertices(const std::vector<uint32_t>& indices, size_t vertex_count) {
    BusyVertices busy;
    std::vector<uint32_t> uses(vertex_count, 0);
    for (const uint32_t v : indices) ++uses[v];
    for (size_t v = 0; v < vertex_count; ++v)
        if (uses[v] > kBusyVertex) {
            busy.vertices.push_back(static_cast<uint32_t>(v));
            busy.corners.push_back(uses[v]);
        }
    if (busy.vertices.empty()) return busy;
    busy.slot.assign(vertex_count, kNone);
    for (size_t b = 0; b < busy.vertices.size(); ++b) busy.slot[busy.vertices[b]] = static_cast<uint32_t>(b);
    busy.first.assign(busy.vertices.size() + 1, 0);
    for (size_t t = 0; t + 2 < indices.size(); t += 3)
        for (int c = 0; c < 3; ++c) {
            const uint32_t v = indices[t + c];
            if (busy.slot[v] != kNone && (c == 0 || v != indices[t]) && (c < 2 || v != indices[t + 1]))
                ++busy.first[busy.slot[v] + 1];
        }
    for (size_t b = 0; b < busy.vertices.size(); ++b) busy.first[b + 1] += busy.first[b];
    busy.triangles.resize(busy.first.back());
    std::vector<uint32_t> filled(busy.first.begin(), busy.first.end() - 1);
    for (size_t t = 0; t + 2 < indices.size(); t += 3)
        for (int c = 0; c < 3; ++c) {
            const uint32_t v = indices[t + c];
            if (busy.slot[v] != kNone && (c == 0 || v != indices[t]) && (c < 2 || v != indices[t + 1]))
                busy.triangles[filled[busy.slot[v]]++] = static_cast<uint32_t>(t);
        }
    return busy;
}

// Per vertex, while the triangles around one busy vertex are walked: the one triangle whose corner
// after the busy vertex it is (kNone for none, kMany for more), and how many have it before.
struct RingMarks {
    std::vector<uint32_t> after_in;
    std::vector<uint32_t> befores;
    explicit RingMarks(size_t vertex_count) : after_in(vertex_count, kNone), befores(vertex_count, 0) {}
};

constexpr uint32_t kMany = kNone - 1;

// The `count` triangles at `around` that name `v`, in the order they turn around it: a triangle
// is followed by the one across its edge from `v` to its corner before `v`, where exactly these
// two triangles name that edge, in opposite directions. So the fan of a vertex inside a closed
// surface comes out as one circle however its triangles are listed; where the neighbourhood is
// not a plain disc (a triangle given again and again, three triangles on an edge, a triangle
// that names `v` twice) a walk stops there and the rest follows in listing order. `marks` is
// left as it was found.
std::vector<uint32_t> turn_order(const std::vector<uint32_t>& indices, const uint32_t* around, size_t count,
                                 uint32_t v, RingMarks& marks) {
    std::vector<uint32_t> before(count, kNone);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t* tri = &indices[around[i]];
        const int c = tri[0] == v ? 0 : tri[1] == v ? 1 : 2;
        const uint32_t after = tri[(c + 1) % 3], prior = tri[(c + 2) % 3];
        if (after == v || prior == v || after == prior) continue;
        before[i] = prior;
        uint32_t& in = marks.after_in[after];
        in = in == kNone ? static_cast<uint32_t>(i) : kMany;
        ++marks.befores[prior];
    }
    std::vector<uint32_t> next(count, kNone), prev(count, kNone);
    for (size_t i = 0; i < count; ++i) {
        if (before[i] == kNone) continue;
        const uint32_t in = marks.after_in[before[i]];
        if (in == kNone || in == kMany || marks.befores[before[i]] != 1) continue;
        next[i] = in;
        prev[in] = static_cast<uint32_t>(i);
    }
    for (size_t i = 0; i < count; ++i) {
        if (before[i] == kNone) continue;
        const uint32_t* tri = &indices[around[i]];
        const int c = tri[0] == v ? 0 : tri[1] == v ? 1 : 2;
        marks.after_in[tri[(c + 1) % 3]] = kNone;
        marks.befores[before[i]] = 0;
    }
    std::vector<uint32_t> order;
    order.reserve(count);
    std::vector<bool> placed(count, false);
    for (uint32_t i = 0; i < count; ++i) {
        if (placed[i]) continue;
        uint32_t head = i;  // a run is walked from its first triangle, a circle from where it is first listed
        while (prev[head] != kNone && prev[head] != i) head = prev[head];
        if (prev[head] == i) head = i;
        for (uint32_t t = head; t != kNone && !placed[t]; t = next[t]) {
            placed[t] = true;
            order.push_back(around[t]);
        }
    }
    return order;
}

// The directed edges of `indices`, as (from << 32 | to), sorted.
std::vector<uint64_t> directed_edges(const uint32_t* indices, size_t count) {
    std::vector<uint64_t> edges;
    edges.reserve(count);
    for (size_t t = 0; t + 2 < count; t += 3)
        for (int k = 0; k < 3; ++k) edges.push_back(uint64_t{indices[t + k]} << 32 | indices[t + (k + 1) % 3]);
    std::sort(edges.begin(), edges.end());
    return edges;
}

size_t uses_of(const std::vector<uint64_t>& sorted, uint64_t edge) {
    const auto [lo, hi] = std::equal_range(sorted.begin(), sorted.end(), edge);
    return static_cast<size_t>(hi - lo);
}

uint64_t reversed(uint64_t edge) { return edge << 32 | edge >> 32; }

// The vertices at a busy vertex's place: each takes at most kCopyCorners of its corners, and at
// least three share the place, however few corners each takes.
uint32_t copies_of(uint32_t corners) { return std::max<uint32_t>(3, (corners + kCopyCorners - 1) / kCopyCorners); }

}  // namespace

bool has_busy_vertex(const std::vector<uint32_t>& indices, size_t vertex_count) {
    std::vector<uint32_t> uses(vertex_count, 0);
    for (const uint32_t v : indices)
        if (++uses[v] > kBusyVertex) return true;
    return false;
}

BusySplit split_busy_vertices(const std::vector<uint32_t>& indices, const float* positions, size_t vertex_count) {
    const BusyVertices busy = find_busy_vertices(indices, vertex_count);
    BusySplit split;
    split.vertices = vertex_count;
    if (busy.vertices.empty()) return split;
    split.indices = indices;
    // The places of the copies follow the vertices' in one block, made once: the positions are
    // the larger part of what the split holds.
    size_t extra = 0;
    for (const uint32_t corners : busy.corners) extra += copies_of(corners) - 1;
    split.places.reserve(3 * (vertex_count + extra));
    split.places.assign(positions, positions + 3 * vertex_count);
    RingMarks marks(vertex_count);
    for (size_t b = 0; b < busy.vertices.size(); ++b) {
        const uint32_t v = busy.vertices[b];
        const uint32_t copies = copies_of(busy.corners[b]);
        const uint32_t first_copy = static_cast<uint32_t>(vertex_count + split.copy_of.size());
        split.copy_of.insert(split.copy_of.end(), copies - 1, v);
        const std::vector<uint32_t> order =
            turn_order(indices, &busy.triangles[busy.first[b]], busy.first[b + 1] - busy.first[b], v, marks);
        // Each copy takes one run of the triangles in their turn, so the copies meet along as few
        // edges as there are copies. A triangle names one copy for all its corners at the vertex,
        // so a triangle that names the vertex twice stays as degenerate as it was.
        for (size_t k = 0; k < order.size(); ++k) {
            const uint32_t group = static_cast<uint32_t>(uint64_t{k} * copies / order.size());
            if (group == 0) continue;
            for (int c = 0; c < 3; ++c)
                if (indices[order[k] + c] == v) split.indices[order[k] + c] = first_copy + group - 1;
        }
    }
    for (const uint32_t v : split.copy_of)
        split.places.insert(split.places.end(), positions + 3 * size_t{v}, positions + 3 * size_t{v} + 3);
    return split;
}

void name_copies_as_vertices(uint32_t* result, size_t count, const BusySplit& split) {
    for (size_t i = 0; i < count; ++i)
        if (result[i] >= split.vertices) result[i] = split.copy_of[result[i] - split.vertices];
}

bool joins_up(const uint32_t* result, size_t count, const std::vector<uint32_t>& source, const BusySplit& split) {
    std::vector<uint32_t> named(result, result + count);
    name_copies_as_vertices(named.data(), count, split);
    for (size_t t = 0; t + 2 < count; t += 3)
        for (int k = 0; k < 3; ++k)
            if (named[t + k] == named[t + (k + 1) % 3] && result[t + k] != result[t + (k + 1) % 3]) return false;
    const std::vector<uint64_t> edges = directed_edges(named.data(), count);
    std::vector<uint64_t> crowded;  // edges used more than once in a direction or twice in all
    for (size_t i = 0; i < edges.size();) {
        size_t j = i;
        while (j < edges.size() && edges[j] == edges[i]) ++j;
        if (j - i > 1 || j - i + uses_of(edges, reversed(edges[i])) > 2) crowded.push_back(edges[i]);
        i = j;
    }
    if (crowded.empty()) return true;
    // Only the few crowded edges are looked up in the source.
    std::vector<uint64_t> wanted(crowded);
    for (const uint64_t e : crowded) wanted.push_back(reversed(e));
    std::sort(wanted.begin(), wanted.end());
    std::vector<uint64_t> before;
    for (size_t t = 0; t + 2 < source.size(); t += 3)
        for (int k = 0; k < 3; ++k) {
            const uint64_t e = uint64_t{source[t + k]} << 32 | source[t + (k + 1) % 3];
            if (std::binary_search(wanted.begin(), wanted.end(), e)) before.push_back(e);
        }
    std::sort(before.begin(), before.end());
    for (const uint64_t e : crowded) {
        const size_t here = uses_of(edges, e), there = uses_of(edges, reversed(e));
        const size_t was = uses_of(before, e), was_back = uses_of(before, reversed(e));
        if (here > std::max<size_t>(1, was) || here + there > std::max<size_t>(2, was + was_back)) return false;
    }
    return true;
}

}  // namespace kr::service
