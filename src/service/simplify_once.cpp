// One simplification step with meshoptimizer 0.18, which measures errors relative to the
// extent of the positions it is given. Small sources are simplified whole over all mesh
// positions. Large ones are cut into parts of about 200,000 triangles along a Morton order of
// their centres; each part is compacted to its own vertices and simplified on its own thread
// with its border locked, so neighbouring parts still meet along their seams (the mesh's real
// borders are kept as well). Each part's errors are converted by that part's own extent.
//
// A vertex used by more than kBusyVertex corners is handed over as copies at its place
// (busy_vertices.h), so the busy vertex stays where it is while the rest simplifies around it, and
// the result names the vertex again. Pushed below what it can reach with the copies held, the
// simplifier may still fold the surface: it joins two copies' sides through a third vertex, which
// names one edge four times once the copies are the vertex again. Such a result is not taken; the
// step is tried again towards a few larger targets, and where none joins up the source is kept as
// it was. Meshes without a busy vertex are simplified as they are.
#include <algorithm>
#include <cmath>

#include <meshoptimizer.h>

#include "core/parallel.h"
#include "service/busy_vertices.h"
#include "service/simplify_lod.h"

namespace kr::service {
namespace {

constexpr uint64_t kWholeLimit = 400000;
constexpr uint64_t kPartTriangles = 200000;

// The larger targets a split source is tried towards before it is kept as it was.
constexpr int kWiderTargets = 3;

// meshopt_simplify of `indices` over `vertex_count` positions; `out` holds as many indices.
// Returns the count written, every index one of the given vertices.
size_t simplify_indices(uint32_t* out, const std::vector<uint32_t>& indices, const float* positions,
                        size_t vertex_count, size_t target_indices, float relative_limit, unsigned options,
                        float* relative_reached) {
    const BusySplit split = split_busy_vertices(indices, positions, vertex_count);
    if (split.copy_of.empty())
        return meshopt_simplify(out, indices.data(), indices.size(), positions, vertex_count, sizeof(Vec3f),
                                target_indices, relative_limit, options, relative_reached);

    size_t goal = target_indices;
    for (int attempt = 0; attempt <= kWiderTargets; ++attempt) {
        const size_t written = meshopt_simplify(out, split.indices.data(), split.indices.size(), split.places.data(),
                                                split.places.size() / 3, sizeof(Vec3f), goal, relative_limit,
                                                options, relative_reached);
        if (joins_up(out, written, indices, split)) {
            name_copies_as_vertices(out, written, split);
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
