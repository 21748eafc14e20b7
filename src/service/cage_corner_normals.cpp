/*
 * Flattens the corner normals of several meshes into one list, mesh by mesh and triangle by
 * triangle, so entry 3t + k belongs to corner k of merged triangle t, the index that
 * build_cage_directions and cage_fields use.
 */
#include "mesh/mesh_utils.h"
#include "service/cage_directions.h"

namespace kr::service {

std::vector<Vec3f> cage_corner_normals(const std::vector<const Mesh*>& meshes, bool average_normals) {
    size_t corners = 0;
    for (const Mesh* mesh : meshes) corners += 3 * mesh->triangles.size();
    std::vector<Vec3f> out;
    out.reserve(corners);
    for (const Mesh* mesh : meshes) {
        if (average_normals) {
            const std::vector<Vec3f> smooth = smooth_normals(*mesh);
            out.insert(out.end(), smooth.begin(), smooth.end());
            continue;
        }
        for (size_t t = 0; t < mesh->triangles.size(); ++t) {
            for (int k = 0; k < 3; ++k) {
                Vec3f n{0, 0, 0};
                // A corner without a normal still takes its slot: leaving it out would shift every
                // later corner.
                if (!corner_normal(*mesh, t, k, n)) n = {0, 0, 0};
                out.push_back(n);
            }
        }
    }
    return out;
}

}  // namespace kr::service
