/*
 * Builds a chain of index lists with fewer and fewer triangles over one mesh's unchanged
 * positions. Targets are taken from largest to smallest, and each level is simplified from the one
 * before it, not from the full mesh. The errors reported are relative to the mesh's extent and
 * never fall along the chain.
 */
#include "service/simplify_lod.h"

#include <algorithm>
#include <functional>

#include <meshoptimizer.h>

#include "core/error.h"

namespace kr::service {

std::vector<LodLevel> simplify_lod(const Mesh& mesh, std::vector<uint64_t> targets, double max_error, int threads,
                                   const AdmitBytes& admit) {
    if (!(max_error > 0 && max_error <= 1)) throw Error("max_error must be above 0 and at most 1");
    const size_t positions = mesh.positions.size();
    // Three 4-byte indices per triangle, asked for before the reserve allocates them.
    if (admit) admit(12 * uint64_t{mesh.triangles.size()});
    std::vector<uint32_t> indices;
    indices.reserve(3 * mesh.triangles.size());
    for (const Triangle& t : mesh.triangles) {
        for (const Corner& c : t.corners) {
            if (c.position >= positions) throw Error("a triangle refers to a missing position");
            indices.push_back(c.position);
        }
    }
    std::sort(targets.begin(), targets.end(), std::greater<uint64_t>());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    std::vector<LodLevel> levels;
    // Past this point at least one index passed the range check, so positions[0] exists.
    if (indices.empty() || targets.empty()) return levels;
    const float scale = meshopt_simplifyScale(&mesh.positions[0].x, positions, sizeof(Vec3f));
    if (!(scale > 0)) throw Error("the mesh has no extent");

    levels.reserve(targets.size());  // `source` points into the levels: they must not move
    const std::vector<uint32_t>* source = &indices;
    for (const uint64_t target : targets) {
        LodLevel level;
        level.target = target;
        // Targets count triangles, the source counts indices: with 300 indices, a target of 100 or
        // more copies the source, and 99 simplifies it.
        if (target * 3 < source->size()) {
            float reached = 0;
            level.indices =
                simplify_once(mesh, *source, target, static_cast<float>(max_error) * scale, threads, reached, admit);
            level.error = static_cast<double>(reached) / scale;
        } else {
            if (admit) admit(4 * uint64_t{source->size()});
            level.indices = *source;
        }
        // A level inherits at least the error of the level it came from, a copied one included.
        if (!levels.empty()) level.error = std::max(level.error, levels.back().error);
        levels.push_back(std::move(level));
        source = &levels.back().indices;
    }
    return levels;
}

}  // namespace kr::service
