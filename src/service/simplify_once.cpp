// One simplification step with meshoptimizer 0.18, which measures errors relative to the
// extent of the positions it is given. Small sources are simplified whole over all mesh
// positions, as meshoptimizer simplifies them. Large ones are first simplified in parts on
// threads (simplify_parts.cpp), each compacted to its own vertices, which keep one ring of
// triangles around their seams as it was so that the parts still meet there. The joined parts,
// when they are still well above the target (a small target leaves mostly those rings, and the
// parts keep the mesh's own borders), are simplified once more as a whole, with nothing locked:
// an open surface simplifies along its rim as meshoptimizer would simplify it whole. The errors of
// the steps are added up, and each step may only use what the steps before it left of the limit.
//
// meshoptimizer 0.18 never checks that a collapse keeps an edge to two triangles, so it folds the
// surface now and then, more often around long thin fans, and which collapses fold depends on the
// order and shape of what it is given. The whole step after the parts sees another mesh than the
// one simplified whole would have been; where it folds what its source did not, it is tried once
// more towards twice the target and the one that folds less is kept. Its flat triangles, whose
// three corners lie on one line (flat_triangles.h), are flipped away.
//
// A triangle listed more than twice is simplified as if listed twice (repeated_triangles.h), and
// a vertex used by more than kBusyVertex corners is handed over as copies at its place
// (busy_vertices.h), so the busy vertex stays where it is while the rest simplifies around it,
// and the result names the vertex again. Pushed below what it can reach with the copies held, the
// simplifier may fold the surface: it joins two copies' sides through a third vertex, which names
// one edge four times once the copies are the vertex again. Such a result is not taken: the step
// is meshoptimizer's own over the vertex as it is, which takes longer but is the answer wanted.
#include <algorithm>
#include <cmath>

#include <meshoptimizer.h>

#include "service/busy_vertices.h"
#include "service/flat_triangles.h"
#include "service/repeated_triangles.h"
#include "service/simplify_lod.h"
#include "service/simplify_memory.h"
#include "service/simplify_steps.h"

namespace kr::service {
namespace {

constexpr uint64_t kWholeLimit = 400000;

// What the parts aim for at least. Pushed towards a small target with their seams held, the parts
// run into their error limit with slivers that reach across to the locked vertices; left at this,
// they stay near the surface and the whole step after them does the rest.
constexpr uint64_t kPartsGoal = 100000;

std::vector<uint32_t> simplify_whole(const Mesh& mesh, const std::vector<uint32_t>& source, uint64_t target,
                                     float limit, float& reached) {
    const float* positions = &mesh.positions[0].x;
    const size_t vertex_count = mesh.positions.size();
    const float scale = meshopt_simplifyScale(positions, vertex_count, sizeof(Vec3f));
    std::vector<uint32_t> out(source.size());
    float relative = 0;
    out.resize(simplify_indices(out.data(), source, positions, vertex_count, target * 3, limit / scale, 0, &relative));
    reached = relative * scale;
    return out;
}

// The edges (either direction) used by more than two triangles.
size_t folded_edges(const std::vector<uint32_t>& indices) {
    std::vector<uint64_t> edges;
    edges.reserve(indices.size());
    for (size_t t = 0; t + 2 < indices.size(); t += 3)
        for (int k = 0; k < 3; ++k) {
            const uint32_t a = indices[t + k], b = indices[t + (k + 1) % 3];
            edges.push_back(uint64_t{std::min(a, b)} << 32 | std::max(a, b));
        }
    std::sort(edges.begin(), edges.end());
    size_t folded = 0;
    for (size_t i = 0; i < edges.size();) {
        size_t j = i;
        while (j < edges.size() && edges[j] == edges[i]) ++j;
        folded += j - i > 2 ? 1 : 0;
        i = j;
    }
    return folded;
}

// The whole step after the parts (see the top of the file).
std::vector<uint32_t> simplify_joined(const Mesh& mesh, const std::vector<uint32_t>& joined, uint64_t target,
                                      float limit, float& reached) {
    std::vector<uint32_t> level = simplify_whole(mesh, joined, target, limit, reached);
    const size_t had = folded_edges(joined);
    size_t folds = folded_edges(level);
    if (folds > had) {
        float wider_reached = 0;
        std::vector<uint32_t> wider = simplify_whole(mesh, joined, 2 * target, limit, wider_reached);
        const size_t wider_folds = folded_edges(wider);
        if (wider_folds < folds) {
            level = std::move(wider);
            reached = wider_reached;
        }
    }
    return level;
}

std::vector<uint32_t> simplify_large(const Mesh& mesh, const std::vector<uint32_t>& source, uint64_t target,
                                     float limit, int threads, const AdmitBytes& admit, float& reached) {
    const uint64_t n = source.size() / 3;
    const uint64_t near_enough = target + target / 4;
    const auto left = [&] { return std::max(0.0f, limit - reached); };
    std::vector<uint32_t> level =
        simplify_parts(mesh, source, std::max(target, kPartsGoal), limit, threads, admit, reached);
    // Too many to simplify whole yet: the parts are cut again from what is left, so the rings kept
    // last time are inside parts now, as long as that still takes a quarter off.
    for (uint64_t before = n; level.size() / 3 > kWholeLimit && level.size() / 3 > near_enough &&
                              4 * (level.size() / 3) <= 3 * before;) {
        before = level.size() / 3;
        float more = 0;
        level = simplify_parts(mesh, level, std::max(target, kPartsGoal), left(), threads, admit, more);
        reached += more;
    }
    if (level.size() / 3 > near_enough) {
        if (admit) admit(joined_step_bytes(level.size() / 3, mesh.positions.size()));
        float more = 0;
        level = simplify_joined(mesh, level, target, left(), more);
        reached += more;
    }
    flip_flat_triangles(level, mesh.positions, admit);
    return level;
}

}  // namespace

size_t simplify_indices(uint32_t* out, const std::vector<uint32_t>& indices, const float* positions,
                        size_t vertex_count, size_t target_indices, float relative_limit, unsigned options,
                        float* relative_reached) {
    {  // the split is let go before the simplifier is given the vertices as they are
        const BusySplit split = split_busy_vertices(indices, positions, vertex_count);
        if (!split.copy_of.empty()) {
            const size_t written = meshopt_simplify(out, split.indices.data(), split.indices.size(),
                                                    split.places.data(), split.places.size() / 3, sizeof(Vec3f),
                                                    target_indices, relative_limit, options, relative_reached);
            if (joins_up(out, written, indices, split)) {
                name_copies_as_vertices(out, written, split);
                return written;
            }
        }
    }
    return meshopt_simplify(out, indices.data(), indices.size(), positions, vertex_count, sizeof(Vec3f),
                            target_indices, relative_limit, options, relative_reached);
}

std::vector<uint32_t> simplify_once(const Mesh& mesh, const std::vector<uint32_t>& source, uint64_t target,
                                    float limit, int threads, float& reached, const AdmitBytes& admit) {
    reached = 0;
    const uint64_t positions = mesh.positions.size();
    // The step itself, once the source is what it simplifies.
    const auto step = [&](const std::vector<uint32_t>& from) {
        const uint64_t n = from.size() / 3;
        if (n > kWholeLimit) return simplify_large(mesh, from, target, limit, threads, admit, reached);
        if (admit) admit(whole_step_bytes(n, positions));
        return simplify_whole(mesh, from, target, limit, reached);
    };
    // Repeats are looked for only where they can cost: a triangle listed many times makes its
    // corners busy, and below that meshoptimizer's own answer stands.
    if (admit) admit(busy_check_bytes(positions));
    if (!has_busy_vertex(source, positions)) return step(source);
    if (admit) admit(trim_bytes(source.size() / 3));
    std::vector<uint32_t> trimmed = at_most_twice(source);
    if (target * 3 >= trimmed.size()) return trimmed;
    return step(trimmed);
}

}  // namespace kr::service
