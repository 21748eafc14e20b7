// One simplification step with meshoptimizer 0.18, which measures errors relative to the
// extent of the positions it is given. Small sources are simplified whole over all mesh
// positions. Large ones are first simplified in parts on threads (simplify_parts.cpp), each
// compacted to its own vertices, which keep one ring of triangles around their seams as it was
// so that the parts still meet there. The joined parts, when they are still well above the
// target (a small target leaves mostly those rings), are simplified once more as a whole with the
// mesh's real borders locked, as the parts kept them. The errors of the steps are added up, and
// each step may only use what the steps before it left of the limit.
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

#include "service/busy_vertices.h"
#include "service/simplify_lod.h"
#include "service/simplify_steps.h"

namespace kr::service {
namespace {

constexpr uint64_t kWholeLimit = 400000;

// What the parts aim for at least. Pushed towards a small target with their seams held, the parts
// run into their error limit with slivers that reach across to the locked vertices; left at this,
// they stay near the surface and the whole step after them does the rest.
constexpr uint64_t kPartsGoal = 100000;

// The larger targets a split source is tried towards before it is kept as it was.
constexpr int kWiderTargets = 3;

std::vector<uint32_t> simplify_whole(const Mesh& mesh, const std::vector<uint32_t>& source, uint64_t target,
                                     float limit, unsigned options, float& reached) {
    const float* positions = &mesh.positions[0].x;
    const size_t vertex_count = mesh.positions.size();
    const float scale = meshopt_simplifyScale(positions, vertex_count, sizeof(Vec3f));
    std::vector<uint32_t> out(source.size());
    float relative = 0;
    out.resize(
        simplify_indices(out.data(), source, positions, vertex_count, target * 3, limit / scale, options, &relative));
    reached = relative * scale;
    return out;
}

}  // namespace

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

std::vector<uint32_t> simplify_once(const Mesh& mesh, const std::vector<uint32_t>& source, uint64_t target,
                                    float limit, int threads, float& reached) {
    reached = 0;
    const uint64_t n = source.size() / 3;
    if (n <= kWholeLimit) return simplify_whole(mesh, source, target, limit, 0, reached);

    const uint64_t near_enough = target + target / 4;
    const auto left = [&] { return std::max(0.0f, limit - reached); };
    std::vector<uint32_t> level = simplify_parts(mesh, source, std::max(target, kPartsGoal), limit, threads, reached);
    // Too many to simplify whole yet: the parts are cut again from what is left, so the rings kept
    // last time are inside parts now, as long as that still takes a quarter off.
    for (uint64_t before = n; level.size() / 3 > kWholeLimit && level.size() / 3 > near_enough &&
                              4 * (level.size() / 3) <= 3 * before;) {
        before = level.size() / 3;
        float more = 0;
        level = simplify_parts(mesh, level, std::max(target, kPartsGoal), left(), threads, more);
        reached += more;
    }
    if (level.size() / 3 > near_enough) {
        float more = 0;
        level = simplify_whole(mesh, level, target, left(), meshopt_SimplifyLockBorder, more);
        reached += more;
    }
    return level;
}

}  // namespace kr::service
