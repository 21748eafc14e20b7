/*
 * Counts array lengths, not capacities, so room reserved but unfilled is left out; each sum starts
 * from a uint64_t to avoid narrower arithmetic.
 */
#include "mesh/mesh_bytes.h"

namespace kr {

uint64_t mesh_bytes(const Mesh& mesh) {
    uint64_t names = 0;
    for (const std::string& name : mesh.objects) names += name.size();
    return 12 * (uint64_t{mesh.positions.size()} + mesh.normals.size() + mesh.corner_colors.size()) +
           40 * uint64_t{mesh.triangles.size()} + 16 * uint64_t{mesh.uvs.size()} +
           4 * (uint64_t{mesh.polygroups.size()} + mesh.triangle_materials.size()) + names;
}

}  // namespace kr
