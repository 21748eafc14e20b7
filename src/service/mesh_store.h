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
#include "service/reply.h"

namespace kr::service {

struct StoredMesh {
    Mesh mesh;
    std::string source;          // "obj", "krm", "gltf", "fbx", "krc", "process" or "shm"
    std::filesystem::path path;  // empty for client meshes, .krm files and object selections
    std::filesystem::path file;  // the file it was read from, whatever was made of it; empty for client meshes
    int64_t token = 0;
    uint64_t bytes = 0;          // kr::mesh_bytes of the mesh, the figure the store's list gives
};

// What the store holds for `mesh` kept under `key`, as glibc's heap gives it: the map's node and
// the key's text, the StoredMesh record in its shared pointer's block, the mesh's arrays and
// names as allocated (by capacity, each in its block) and the paths' texts and components. A
// mesh of one triangle holds some 50 times its kr::mesh_bytes; this is what the memory budget
// and the room count for a kept mesh.
uint64_t kept_bytes(const std::string& key, const StoredMesh& mesh);
// The part of kept_bytes that is neither the mesh's arrays and names nor its paths: the node,
// the key and the record, for a load's admission before its mesh exists.
uint64_t kept_entry_bytes(const std::string& key);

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

    // {"key", "triangles", "bytes", "token"} per entry, in key order, as far as `list` takes
    // them: the rows past its cut are only counted, so a store of millions of meshes lists no
    // more than one reply holds.
    void list(ReplyList& list) const;

    // What every kept mesh holds (kept_bytes).
    uint64_t resident_bytes() const;
    // What the mesh kept under `key` holds (kept_bytes); 0 for a key that holds none.
    uint64_t held_bytes(const std::string& key) const;

    // The key and file of every kept mesh read from a file, in key order.
    std::vector<std::pair<std::string, std::filesystem::path>> files() const;

private:
    struct Entry {
        std::shared_ptr<const StoredMesh> mesh;
        uint64_t id = 0;
        uint64_t held = 0;  // kept_bytes of the mesh under the entry's key
    };
    friend uint64_t kept_entry_bytes(const std::string& key);
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    uint64_t held_ = 0;  // the entries' held bytes together
    uint64_t last_id_ = 0;
};

}  // namespace kr::service
