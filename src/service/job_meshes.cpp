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

const Mesh& merge_side(const std::vector<ResolvedMesh>& side, Mesh& merged, const std::atomic<bool>* cancel) {
    if (side.size() == 1) return side.front().mesh->mesh;
    merged = side.front().mesh->mesh;
    MeshAppender appender(merged);
    for (size_t i = 1; i < side.size(); ++i) {
        if (cancel && cancel->load()) throw Cancelled();
        appender.append(side[i].mesh->mesh);
    }
    return merged;
}

std::shared_ptr<const Mesh> merge_meshes(const std::vector<ResolvedMesh>& side, const std::atomic<bool>* cancel) {
    if (side.size() == 1) return std::shared_ptr<const Mesh>(side.front().mesh, &side.front().mesh->mesh);
    auto merged = std::make_shared<Mesh>();
    merge_side(side, *merged, cancel);
    return merged;
}

std::vector<uint64_t> entry_ids(const std::vector<ResolvedMesh>& side) {
    std::vector<uint64_t> ids;
    ids.reserve(side.size());
    for (const ResolvedMesh& entry : side) ids.push_back(entry.entry);
    return ids;
}

uint64_t entries_key(const std::vector<uint64_t>& ids) {
    uint64_t hash = 14695981039346656037ull;
    for (const uint64_t id : ids) {
        hash ^= id;
        hash *= 1099511628211ull;
    }
    return hash == 0 ? 1 : hash;
}

}  // namespace kr::service
