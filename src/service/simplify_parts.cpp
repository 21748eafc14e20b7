// The part-wise step of a large source (simplify_steps.h). A part simplified with its border
// locked still shares those locked vertices with its neighbours, and the simplifier may join two
// of them by a new edge through the part: where the neighbouring part joins the same two, or has
// that edge already, the joined surface folds (an edge in four triangles), and a closed mesh is
// no longer closed. So each part keeps the triangles that touch another part's vertices as they
// are, and simplifies only the rest, whose vertices no other part has: an edge made there can be
// in no other part. The kept triangles are one ring around the seams; simplify_once simplifies
// the joined parts once more as a whole to take them down as well.
//
// The own triangles are simplified with their whole border locked, the mesh's own rim with the
// ring's. meshoptimizer 0.18 locks nothing smaller than every border, and holding only the ring's
// side (by a second, unused vertex at each of its places, which the simplifier never moves) lets
// it collapse an open-rim vertex next to a held one straight across the surface into it: a wavy
// strip of 400,004 triangles folded along about a hundred edges so. The whole step after the parts
// simplifies the mesh's own rim as meshoptimizer would over the whole mesh.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>

#include <meshoptimizer.h>

#include "core/parallel.h"
#include "service/simplify_memory.h"
#include "service/simplify_steps.h"

namespace kr::service {
namespace {

constexpr uint64_t kPartTriangles = 200000;

// A vertex's owner while the parts are gathered: none yet, the one part using it (its number + 1),
// or shared by several parts.
constexpr uint32_t kUnowned = 0;
constexpr uint32_t kShared = ~0u;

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

// Part k of `parts`: the ordered triangles from `first` up to `end`.
struct PartRange {
    uint64_t first = 0, end = 0;
    PartRange(uint64_t n, uint64_t parts, uint64_t k) : first(n * k / parts), end(n * (k + 1) / parts) {}
};

// Marks every vertex used by more than one part as shared.
void mark_shared(const std::vector<uint32_t>& source, const std::vector<uint32_t>& order, uint64_t parts,
                 int threads, std::vector<std::atomic<uint32_t>>& owner) {
    const uint64_t n = source.size() / 3;
    parallel_for(static_cast<int>(parts), threads, [&](int k) {
        const PartRange range(n, parts, static_cast<uint64_t>(k));
        const uint32_t mine = static_cast<uint32_t>(k) + 1;
        for (uint64_t i = range.first; i < range.end; ++i)
            for (int c = 0; c < 3; ++c) {
                std::atomic<uint32_t>& v = owner[source[3 * static_cast<uint64_t>(order[i]) + c]];
                uint32_t seen = kUnowned;
                if (!v.compare_exchange_strong(seen, mine, std::memory_order_relaxed) && seen != mine)
                    v.store(kShared, std::memory_order_relaxed);
            }
    });
}

// One part: its own triangles simplified, then its kept triangles as they are. The own triangles
// aim at the part's `share` less the kept ones, but not below as many as it keeps: they lie inside
// a locked border about as long as the ring, and pushed below that the simplifier only reaches its
// error limit with slivers across to it. Returns the part's indices; `reached` its absolute error.
std::vector<uint32_t> simplify_part(const Mesh& mesh, const std::vector<uint32_t>& source,
                                    const std::vector<uint32_t>& order, PartRange range, uint64_t share,
                                    float limit, const std::vector<std::atomic<uint32_t>>& owner,
                                    std::vector<uint32_t>& places, float& reached) {
    reached = 0;
    std::vector<uint32_t> own, kept;
    for (uint64_t i = range.first; i < range.end; ++i) {
        const uint32_t* tri = &source[3 * static_cast<uint64_t>(order[i])];
        const bool at_seam = owner[tri[0]].load(std::memory_order_relaxed) == kShared ||
                             owner[tri[1]].load(std::memory_order_relaxed) == kShared ||
                             owner[tri[2]].load(std::memory_order_relaxed) == kShared;
        std::vector<uint32_t>& to = at_seam ? kept : own;
        to.insert(to.end(), tri, tri + 3);
    }
    const uint64_t own_count = own.size() / 3, kept_count = kept.size() / 3;
    const uint64_t own_target =
        std::min(own_count, std::max(kept_count, share > kept_count ? share - kept_count : 0));
    if (own_target >= own_count) {
        own.insert(own.end(), kept.begin(), kept.end());
        return own;
    }
    // The part's own vertices, in the order its triangles first use them, and its own triangles
    // over them. No other part has these vertices, so their places are the part's to write.
    std::vector<uint32_t> global;
    std::vector<uint32_t> local(own.size());
    for (size_t i = 0; i < own.size(); ++i) {
        uint32_t& place = places[own[i]];
        if (place == 0) {
            global.push_back(own[i]);
            place = static_cast<uint32_t>(global.size());
        }
        local[i] = place - 1;
    }
    std::vector<Vec3f> positions(global.size());
    for (size_t v = 0; v < global.size(); ++v) positions[v] = mesh.positions[global[v]];
    const float scale = meshopt_simplifyScale(&positions[0].x, positions.size(), sizeof(Vec3f));
    std::vector<uint32_t> out(local.size());
    if (scale > 0) {
        float relative = 0;
        out.resize(simplify_indices(out.data(), local, &positions[0].x, positions.size(), own_target * 3,
                                    limit / scale, meshopt_SimplifyLockBorder, &relative));
        reached = relative * scale;
    } else {
        out = local;  // a part whose points all coincide has nothing to simplify
    }
    for (uint32_t& v : out) v = global[v];
    out.insert(out.end(), kept.begin(), kept.end());
    return out;
}

// The bytes the parts take while they run, with their results (a part's result is at most its
// triangles): the parts that can run at once, the largest first, by the triangles and the own
// vertices of each; the results joined afterwards take as much as the results again.
uint64_t running_bytes(uint64_t n, uint64_t parts, int threads, const std::vector<std::atomic<uint32_t>>& owner) {
    std::vector<uint64_t> vertices(parts, 0);
    for (const std::atomic<uint32_t>& o : owner) {
        const uint32_t v = o.load(std::memory_order_relaxed);
        if (v != kUnowned && v != kShared) ++vertices[v - 1];
    }
    std::vector<uint64_t> each(parts);
    for (uint64_t k = 0; k < parts; ++k) {
        const PartRange range(n, parts, k);
        each[k] = part_bytes(range.end - range.first, vertices[k]);
    }
    const uint64_t at_once = std::min<uint64_t>(parts, static_cast<uint64_t>(resolve_thread_count(threads)));
    std::partial_sort(each.begin(), each.begin() + static_cast<std::ptrdiff_t>(at_once), each.end(),
                      std::greater<uint64_t>());
    uint64_t running = 0;
    for (uint64_t k = 0; k < at_once; ++k) running += each[k];
    return 12 * n + std::max(running, 12 * n);
}

}  // namespace

std::vector<uint32_t> simplify_parts(const Mesh& mesh, const std::vector<uint32_t>& source, uint64_t goal,
                                     float limit, int threads, const AdmitBytes& admit, float& reached) {
    const uint64_t n = source.size() / 3;
    if (admit) admit(parts_cut_bytes(n, mesh.positions.size()));
    const std::vector<uint32_t> order = morton_order(mesh, source, threads);
    const uint64_t parts = (n + kPartTriangles - 1) / kPartTriangles;
    std::vector<std::atomic<uint32_t>> owner(mesh.positions.size());
    mark_shared(source, order, parts, threads, owner);
    std::vector<uint32_t> places(mesh.positions.size(), 0);  // 1 + a vertex's place among its part's own
    if (admit) admit(running_bytes(n, parts, threads, owner));

    std::vector<std::vector<uint32_t>> results(parts);
    std::vector<float> errors(parts, 0);
    parallel_for(static_cast<int>(parts), threads, [&](int k) {
        const PartRange range(n, parts, static_cast<uint64_t>(k));
        const uint64_t share = static_cast<uint64_t>(std::floor(
            static_cast<double>(range.end - range.first) * static_cast<double>(goal) / static_cast<double>(n) + 0.5));
        results[static_cast<size_t>(k)] =
            simplify_part(mesh, source, order, range, std::max<uint64_t>(1, share), limit, owner, places,
                          errors[static_cast<size_t>(k)]);
    });
    std::vector<uint32_t> out;
    size_t total = 0;
    for (const auto& r : results) total += r.size();
    out.reserve(total);
    for (auto& r : results) {
        out.insert(out.end(), r.begin(), r.end());
        std::vector<uint32_t>().swap(r);
    }
    reached = *std::max_element(errors.begin(), errors.end());
    return out;
}

}  // namespace kr::service
