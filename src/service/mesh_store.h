#pragma once
// The meshes the client loaded, by the key it chose, until it releases them. Every insertion
// gets a store-wide entry id (first 1, never reused), so caches can key what they build from a
// mesh by its identity without hashing its contents.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mesh/mesh.h"

namespace kr::service {

struct StoredMesh {
    Mesh mesh;
    std::string source;          // "obj", "krm", "gltf", "fbx", "krc", "process" or "shm"
    std::filesystem::path path;  // empty for client meshes, .krm files and object selections
    std::filesystem::path file;  // the file it was read from, whatever was made of it; empty for client meshes
    int64_t token = 0;
    uint64_t bytes = 0;          // kr::mesh_bytes of the mesh
};

struct StoredInfo {
    std::string key;
    uint64_t id = 0;
    std::shared_ptr<const StoredMesh> mesh;
};

class MeshStore {
public:
    std::shared_ptr<const StoredMesh> find(const std::string& key) const;
    std::optional<StoredInfo> find_info(const std::string& key) const;

    // Puts the mesh under the key with the next entry id and returns that id; `replaced`
    // receives the key's previous id (0 for a new key). The replaced mesh is let go after the
    // lock is released, or handed to `replaced_mesh` so that a caller holding a lock of its own
    // can let it go after that lock too.
    uint64_t insert(const std::string& key, std::shared_ptr<const StoredMesh> mesh, uint64_t* replaced = nullptr,
                    std::shared_ptr<const StoredMesh>* replaced_mesh = nullptr);

    // Removes the keys that are held and returns them in the order given; `ids` receives their
    // entry ids. Absent keys are skipped. The meshes are let go after the lock is released, or
    // appended to `dropped` for the caller to let go.
    std::vector<std::string> release(const std::vector<std::string>& keys, std::vector<uint64_t>* ids = nullptr,
                                     std::vector<std::shared_ptr<const StoredMesh>>* dropped = nullptr);

    // {"key", "triangles", "bytes", "token"} per entry, in key order.
    nlohmann::ordered_json to_json() const;

    // The bytes of every kept mesh.
    uint64_t resident_bytes() const;

    // The key and file of every kept mesh read from a file, in key order.
    std::vector<std::pair<std::string, std::filesystem::path>> files() const;

private:
    struct Entry {
        std::shared_ptr<const StoredMesh> mesh;
        uint64_t id = 0;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    uint64_t last_id_ = 0;
};

}  // namespace kr::service
