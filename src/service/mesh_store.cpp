#include "service/mesh_store.h"

namespace kr::service {

std::shared_ptr<const StoredMesh> MeshStore::find(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second.mesh;
}

std::optional<StoredInfo> MeshStore::find_info(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return StoredInfo{key, it->second.id, it->second.mesh};
}

uint64_t MeshStore::insert(const std::string& key, std::shared_ptr<const StoredMesh> mesh, uint64_t* replaced,
                           std::shared_ptr<const StoredMesh>* replaced_mesh) {
    std::shared_ptr<const StoredMesh> old;  // released after the lock
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry& entry = entries_[key];
        if (replaced) *replaced = entry.id;
        old = std::move(entry.mesh);
        entry.mesh = std::move(mesh);
        entry.id = id = ++last_id_;
    }
    if (replaced_mesh) *replaced_mesh = std::move(old);
    return id;
}

std::vector<std::string> MeshStore::release(const std::vector<std::string>& keys, std::vector<uint64_t>* ids,
                                            std::vector<std::shared_ptr<const StoredMesh>>* given) {
    std::vector<std::string> held;
    std::vector<std::shared_ptr<const StoredMesh>> own;  // released after the lock
    std::vector<std::shared_ptr<const StoredMesh>>& dropped = given ? *given : own;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& key : keys) {
            const auto it = entries_.find(key);
            if (it == entries_.end()) continue;
            held.push_back(key);
            if (ids) ids->push_back(it->second.id);
            dropped.push_back(std::move(it->second.mesh));
            entries_.erase(it);
        }
    }
    return held;
}

nlohmann::ordered_json MeshStore::to_json() const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, entry] : entries_) {
        nlohmann::ordered_json row;
        row["key"] = key;
        row["triangles"] = static_cast<uint64_t>(entry.mesh->mesh.triangles.size());
        row["bytes"] = entry.mesh->bytes;
        row["token"] = entry.mesh->token;
        list.push_back(std::move(row));
    }
    return list;
}

uint64_t MeshStore::resident_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t bytes = 0;
    for (const auto& [key, entry] : entries_) bytes += entry.mesh->bytes;
    return bytes;
}

std::vector<std::pair<std::string, std::filesystem::path>> MeshStore::files() const {
    std::vector<std::pair<std::string, std::filesystem::path>> files;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, entry] : entries_)
        if (!entry.mesh->file.empty()) files.emplace_back(key, entry.mesh->file);
    return files;
}

}  // namespace kr::service
