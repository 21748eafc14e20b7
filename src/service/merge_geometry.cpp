/*
 * Joins meshes by appending their positions and shifting each triangle's indices past the
 * positions already placed. Totals are summed and checked before anything is reserved, and an
 * empty list gives a mesh with no geometry.
 */
#include "service/merge_geometry.h"

#include "core/error.h"

namespace kr::service {

Mesh merge_geometry(const std::vector<const Mesh*>& meshes) {
    constexpr uint64_t kMax31 = 0x7fffffffu;
    uint64_t positions = 0, triangles = 0;
    for (const Mesh* mesh : meshes) {
        positions += mesh->positions.size();
        triangles += mesh->triangles.size();
    }
    // Position indices are 32 bits wide and meshes keep 31-bit counts: a merge past them would
    // wrap indices into the wrong vertices.
    if (positions > kMax31) throw Error("the merged meshes hold more than 2^31 - 1 positions");
    if (triangles > kMax31) throw Error("the merged meshes hold more than 2^31 - 1 triangles");
    Mesh merged;
    merged.positions.reserve(positions);
    merged.triangles.reserve(triangles);
    merged.objects = {"default"};
    for (const Mesh* mesh : meshes) {
        // Must be taken before the insert below, while the size still counts only the earlier
        // meshes.
        const uint32_t base = static_cast<uint32_t>(merged.positions.size());
        merged.positions.insert(merged.positions.end(), mesh->positions.begin(), mesh->positions.end());
        for (const Triangle& source : mesh->triangles) {
            Triangle t;
            // With 4 positions already merged, a corner at position 2 becomes 6. The -1 entries
            // stand for no UV and no normal.
            for (int k = 0; k < 3; ++k) t.corners[k] = {source.corners[k].position + base, -1, -1};
            t.object = 0;
            merged.triangles.push_back(t);
        }
    }
    return merged;
}

}  // namespace kr::service
