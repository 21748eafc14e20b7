// One simplification step with meshoptimizer 0.18, which measures errors relative to the
// extent of the positions it is given. Small sources are simplified whole over all mesh
// positions. Large ones are cut into parts of about 200,000 triangles along a Morton order of
// their centres; each part is compacted to its own vertices and simplified on its own thread
// with its border locked, so neighbouring parts still meet along their seams (the mesh's real
// borders are kept as well). Each part's errors are converted by that part's own extent.
//
// meshoptimizer 0.18 looks for the way back of every edge in the list of the vertex it points
// to, and tests every collapse away from a vertex against all of that vertex's triangles: work
// that grows with the square of a vertex's use. A vertex used by more than kBusyVertex corners
// (the centre of a fan of tens of thousands of triangles, a triangle given again and again) is
// handed over as several copies at its place, each used by at most that many. The simplifier
// treats a place shared by three or more vertices as one it must not move, so the busy vertex
// stays where it is while the rest simplifies around it; its copies' positions change neither
// the extent nor anything else the simplifier measures, and the result names the vertex again.
// Meshes without such a vertex are simplified as they are.
//
// Where two triangles on an edge through the vertex name different copies, the simplifier sees
// two open edges there. So each copy takes one run of the triangles in the order they turn
// around the vertex, whatever order they are listed in, and the copies meet along as few edges
// as there are copies. Pushed below what it can reach with the copies held, the simplifier may
// still fold the surface: it joins two copies' sides through a third vertex, which names one
// edge four times once the copies are the vertex again. Such a result is not taken; the step is
// tried again towards a few larger targets, and where none joins up the source is kept as it was.
#include <algorithm>
#include <cmath>

#include <meshoptimizer.h>

#include "core/parallel.h"
#include "service/simplify_lod.h"

namespace kr::service {
namespace {

constexpr uint64_t kWholeLimit = 400000;
constexpr uint64_t kPartTriangles = 200000;
constexpr uint32_t kBusyVertex = 2048;

constexpr uint32_t kNone = ~0u;
constexpr int kWiderTargets = 3;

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
    busy.slot.assign(vertex_count, kNone);
    for (size_t v = 0; v < vertex_count; ++v)
        if (uses[v] > kBusyVertex) {
            busy.slot[v] = static_cast<uint32_t>(busy.vertices.size());
            busy.vertices.push_back(static_cast<uint32_t>(v));
            busy.corners.push_back(uses[v]);
        }
    if (busy.vertices.empty()) return busy;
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

// The `count` triangles at `around` that name `v`, in the order they turn around it: a triangle
// is followed by the one across its edge from `v` to its corner before `v`, where exactly these
// two triangles name that edge, in opposite directions. So the fan of a vertex inside a closed
// surface comes out as one circle however its triangles are listed; where the neighbourhood is
// not a plain disc (a triangle given again and again, three triangles on an edge, a triangle
// that names `v` twice) a walk stops there and the rest follows in listing order.
std::vector<uint32_t> turn_order(const std::vector<uint32_t>& indices, const uint32_t* around, size_t count,
                                 uint32_t v) {
    std::vector<uint32_t> before(count, kNone);
    std::vector<std::pair<uint32_t, uint32_t>> by_after;  // (corner after `v`, triangle)
    std::vector<uint32_t> befores;
    by_after.reserve(count);
    befores.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t* tri = &indices[around[i]];
        const int c = tri[0] == v ? 0 : tri[1] == v ? 1 : 2;
        const uint32_t after = tri[(c + 1) % 3], prior = tri[(c + 2) % 3];
        if (after == v || prior == v || after == prior) continue;
        before[i] = prior;
        by_after.push_back({after, static_cast<uint32_t>(i)});
        befores.push_back(prior);
    }
    std::sort(by_after.begin(), by_after.end());
    std::sort(befores.begin(), befores.end());
    std::vector<uint32_t> next(count, kNone), prev(count, kNone);
    for (size_t i = 0; i < count; ++i) {
        if (before[i] == kNone) continue;
        const auto [a0, a1] = std::equal_range(by_after.begin(), by_after.end(), std::make_pair(before[i], uint32_t{0}),
                                               [](const auto& x, const auto& y) { return x.first < y.first; });
        const auto [b0, b1] = std::equal_range(befores.begin(), befores.end(), before[i]);
        if (a1 - a0 != 1 || b1 - b0 != 1) continue;
        next[i] = a0->second;
        prev[a0->second] = static_cast<uint32_t>(i);
    }
    std::vector<uint32_t> order;
    order.reserve(count);
    std::vector<bool> placed(count, false);
    for (uint32_t i = 0; i < count; ++i) {
        if (placed[i]) continue;
        uint32_t head = i;  // a run starts at its end, a circle where it is first listed
        while (prev[head] != kNone && prev[head] != i) head = prev[head];
        if (prev[head] == i) head = i;
        for (uint32_t t = head; t != kNone && !placed[t]; t = next[t]) {
            placed[t] = true;
            order.push_back(around[t]);
        }
    }
    return order;
}

// The source with its busy vertices handed over as copies: `indices` over the vertices and then
// the copies, `places` the positions of both.
struct SpreadSource {
    std::vector<uint32_t> indices;
    std::vector<float> places;
    std::vector<uint32_t> copy_of;  // the vertex each copy stands for, from vertex_count on
};

SpreadSource spread_busy_vertices(const std::vector<uint32_t>& indices, const float* positions, size_t vertex_count,
                                  const BusyVertices& busy) {
    SpreadSource spread;
    spread.indices = indices;
    spread.places.assign(positions, positions + 3 * vertex_count);
    for (size_t b = 0; b < busy.vertices.size(); ++b) {
        const uint32_t v = busy.vertices[b];
        const uint32_t count = busy.first[b + 1] - busy.first[b];
        // At least three vertices at its place, however few corners each copy takes.
        const uint32_t copies = std::max<uint32_t>(3, (busy.corners[b] + kBusyVertex - 1) / kBusyVertex);
        const uint32_t first_copy = static_cast<uint32_t>(vertex_count + spread.copy_of.size());
        spread.copy_of.insert(spread.copy_of.end(), copies - 1, v);
        const std::vector<uint32_t> order = turn_order(indices, &busy.triangles[busy.first[b]], count, v);
        // A triangle names one copy for all its corners at the vertex, so a triangle that names
        // the vertex twice stays as degenerate as it was.
        for (size_t k = 0; k < order.size(); ++k) {
            const uint32_t group = static_cast<uint32_t>(uint64_t{k} * copies / order.size());
            if (group == 0) continue;
            for (int c = 0; c < 3; ++c)
                if (indices[order[k] + c] == v) spread.indices[order[k] + c] = first_copy + group - 1;
        }
    }
    for (const uint32_t v : spread.copy_of)
        spread.places.insert(spread.places.end(), positions + 3 * size_t{v}, positions + 3 * size_t{v} + 3);
    return spread;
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

// Whether the simplified `result` (over the vertices and copies, `count` indices) joins up again
// once its copies are named as their vertex: no triangle names two copies of one vertex, and no
// edge is used more than once in a direction or twice in all unless the source used it as often.
// So a closed surface stays closed, and a source that was not keeps what it had.
bool joins_up(const uint32_t* result, size_t count, const std::vector<uint32_t>& source, const SpreadSource& spread,
              size_t vertex_count) {
    std::vector<uint32_t> named(result, result + count);
    for (uint32_t& v : named)
        if (v >= vertex_count) v = spread.copy_of[v - vertex_count];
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

// meshopt_simplify of `indices` over `vertex_count` positions; `out` holds as many indices.
// Returns the count written, every index one of the given vertices.
size_t simplify_indices(uint32_t* out, const std::vector<uint32_t>& indices, const float* positions,
                        size_t vertex_count, size_t target_indices, float relative_limit, unsigned options,
                        float* relative_reached) {
    const BusyVertices busy = find_busy_vertices(indices, vertex_count);
    if (busy.vertices.empty())
        return meshopt_simplify(out, indices.data(), indices.size(), positions, vertex_count, sizeof(Vec3f),
                                target_indices, relative_limit, options, relative_reached);

    const SpreadSource spread = spread_busy_vertices(indices, positions, vertex_count, busy);
    size_t goal = target_indices;
    for (int attempt = 0; attempt <= kWiderTargets; ++attempt) {
        const size_t written = meshopt_simplify(out, spread.indices.data(), spread.indices.size(),
                                                spread.places.data(), spread.places.size() / 3, sizeof(Vec3f), goal,
                                                relative_limit, options, relative_reached);
        if (joins_up(out, written, indices, spread, vertex_count)) {
            for (size_t i = 0; i < written; ++i)
                if (out[i] >= vertex_count) out[i] = spread.copy_of[out[i] - vertex_count];
            return written;
        }
        // At least as many triangles as the refused result, which the simplifier reached only by
        // folding the surface.
        goal = std::min(indices.size(), std::max(2 * goal, written));
    }
    std::copy(indices.begin(), indices.end(), out);
    *relative_reached = 0;
    return indices.size();
}

uint32_t spread_bits(uint32_t v) {
    uint32_t out = 0;
    for (int i = 0; i < 10; ++i) out |= ((v >> i) & 1u) << (3 * i);
    return out;
}

// Triangle order by the 30-bit Morton key of the centres: two stable passes of 15 bits.
std::vector<uint32_t> morton_order(const Mesh& mesh, const std::vector<uint32_t>& source, int threads) {
    const uint64_t n = source.size() / 3;
    Vec3f lo = mesh.positions[0], hi = mesh.positions[0];
    for (const Vec3f& p : mesh.positions) {
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    const float normaliser = std::max({hi.x - lo.x, hi.y - lo.y, hi.z - lo.z, 1e-30f});
    std::vector<uint32_t> keys(n);
    constexpr uint64_t kChunk = 65536;
    parallel_for(static_cast<int>((n + kChunk - 1) / kChunk), threads, [&](int chunk) {
        const uint64_t end = std::min(n, (static_cast<uint64_t>(chunk) + 1) * kChunk);
        for (uint64_t t = static_cast<uint64_t>(chunk) * kChunk; t < end; ++t) {
            const Vec3f& p0 = mesh.positions[source[3 * t]];
            const Vec3f& p1 = mesh.positions[source[3 * t + 1]];
            const Vec3f& p2 = mesh.positions[source[3 * t + 2]];
            const float m[3] = {((p1.x + p0.x) + p2.x) * 0.33333334f, ((p1.y + p0.y) + p2.y) * 0.33333334f,
                                ((p1.z + p0.z) + p2.z) * 0.33333334f};
            const float l[3] = {lo.x, lo.y, lo.z};
            uint32_t key = 0;
            for (int axis = 0; axis < 3; ++axis) {
                const float q = std::clamp((m[axis] - l[axis]) / normaliser * 1023.0f, 0.0f, 1023.0f);
                key |= spread_bits(static_cast<uint32_t>(q)) << axis;
            }
            keys[t] = key;
        }
    });
    std::vector<uint32_t> order(n), next(n);
    for (uint64_t t = 0; t < n; ++t) order[t] = static_cast<uint32_t>(t);
    std::vector<uint32_t> starts(32768 + 1);
    for (int shift : {0, 15}) {
        std::fill(starts.begin(), starts.end(), 0);
        for (uint64_t t = 0; t < n; ++t) ++starts[((keys[t] >> shift) & 32767u) + 1];
        for (size_t b = 0; b < 32768; ++b) starts[b + 1] += starts[b];
        for (uint64_t i = 0; i < n; ++i) {
            const uint32_t t = order[i];
            next[starts[(keys[t] >> shift) & 32767u]++] = t;
        }
        order.swap(next);
    }
    return order;
}

}  // namespace

std::vector<uint32_t> simplify_once(const Mesh& mesh, const std::vector<uint32_t>& source, uint64_t target,
                                    float limit, int threads, float& reached) {
    reached = 0;
    const uint64_t n = source.size() / 3;
    const float* positions = &mesh.positions[0].x;
    const size_t vertex_count = mesh.positions.size();
    if (n <= kWholeLimit) {
        const float scale = meshopt_simplifyScale(positions, vertex_count, sizeof(Vec3f));
        std::vector<uint32_t> out(source.size());
        float relative = 0;
        out.resize(
            simplify_indices(out.data(), source, positions, vertex_count, target * 3, limit / scale, 0, &relative));
        reached = relative * scale;
        return out;
    }

    const std::vector<uint32_t> order = morton_order(mesh, source, threads);
    const uint64_t parts = (n + kPartTriangles - 1) / kPartTriangles;
    std::vector<std::vector<uint32_t>> results(parts);
    std::vector<float> errors(parts, 0);
    parallel_for(static_cast<int>(parts), threads, [&](int k) {
        const uint64_t first = n * static_cast<uint64_t>(k) / parts;
        const uint64_t end = n * (static_cast<uint64_t>(k) + 1) / parts;
        // The part's own vertices, in mesh order, and its indices over them.
        std::vector<uint32_t> global;
        std::vector<uint32_t> local;
        local.reserve(3 * (end - first));
        {
            std::vector<uint32_t> corners;
            corners.reserve(3 * (end - first));
            for (uint64_t i = first; i < end; ++i)
                for (int c = 0; c < 3; ++c) corners.push_back(source[3 * static_cast<uint64_t>(order[i]) + c]);
            std::vector<uint32_t> sorted(corners);
            std::sort(sorted.begin(), sorted.end());
            sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
            global = sorted;
            for (const uint32_t v : corners)
                local.push_back(static_cast<uint32_t>(std::lower_bound(global.begin(), global.end(), v) - global.begin()));
        }
        std::vector<Vec3f> part_positions(global.size());
        for (size_t v = 0; v < global.size(); ++v) part_positions[v] = mesh.positions[global[v]];
        const float scale = meshopt_simplifyScale(&part_positions[0].x, part_positions.size(), sizeof(Vec3f));
        const uint64_t part_triangles = end - first;
        const uint64_t part_target = std::max<uint64_t>(
            1, static_cast<uint64_t>(std::floor(static_cast<double>(part_triangles) * static_cast<double>(target) /
                                                    static_cast<double>(n) +
                                                0.5)));
        std::vector<uint32_t> out(local.size());
        float relative = 0;
        if (scale > 0) {
            out.resize(simplify_indices(out.data(), local, &part_positions[0].x, part_positions.size(),
                                        part_target * 3, limit / scale, meshopt_SimplifyLockBorder, &relative));
        } else {
            out = local;  // a part whose points all coincide has nothing to simplify
        }
        for (uint32_t& v : out) v = global[v];
        results[static_cast<size_t>(k)] = std::move(out);
        errors[static_cast<size_t>(k)] = relative * scale;
    });
    std::vector<uint32_t> out;
    size_t total = 0;
    for (const auto& r : results) total += r.size();
    out.reserve(total);
    for (const auto& r : results) out.insert(out.end(), r.begin(), r.end());
    reached = *std::max_element(errors.begin(), errors.end());
    return out;
}

}  // namespace kr::service
