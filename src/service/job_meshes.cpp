#include "service/job_meshes.h"

#include "core/error.h"
#include "mesh/mesh_utils.h"

namespace kr::service {

std::vector<ResolvedMesh> resolve_meshes(const MeshStore& store, const std::vector<std::string>& keys) {
    std::vector<ResolvedMesh> out;
    out.reserve(keys.size());
    for (const std::string& key : keys) {
        const auto info = store.find_info(key);
        if (!info) throw Error("unknown mesh key \"" + key + "\"");
        out.push_back({key, info->id, info->mesh});
    }
    return out;
}

const Mesh& merge_side(const std::vector<ResolvedMesh>& side, Mesh& merged) {
    if (side.size() == 1) return side.front().mesh->mesh;
    merged = Mesh();
    for (const ResolvedMesh& entry : side) append_mesh(merged, entry.mesh->mesh);
    return merged;
}

}  // namespace kr::service
