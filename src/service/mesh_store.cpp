/*
 * Keeps loaded meshes in a map under one mutex, together with a running total of the memory they
 * occupy. The size of a mesh is worked out once, on insertion, and stored in its entry, so that
 * replacing or releasing it subtracts exactly what was added. Lookups hand out shared pointers, so
 * a mesh lives on for its users after its key is gone. Replaced and released meshes are moved out
 * of the map first, so that freeing them does not happen under the lock.
 */
#include "service/mesh_store.h"

#include "service/heap_block.h"
#include "service/request_json.h"

namespace kr::service {
namespace {

using detail::heap_block;
using detail::held_string_heap;

// A tree node of libstdc++'s std::map: its colour and three links before the key and value.
constexpr uint64_t kMapNodeLinks = 4 * sizeof(void*);
// std::make_shared's block: the count's virtual table and the two counts before the record.
constexpr uint64_t kSharedCountBytes = 2 * sizeof(void*);

template <typename T>
uint64_t array_bytes(const std::vector<T>& list) {
    // Capacity counts, not size, because the allocation covers the unused slots too; a vector
    // without capacity owns no block.
    return list.capacity() == 0 ? 0 : heap_block(list.capacity() * sizeof(T));
}

// Counts the array of string objects and then the heap text of each.
uint64_t names_bytes(const std::vector<std::string>& names) {
    uint64_t bytes = array_bytes(names);
    for (const std::string& name : names) bytes += held_string_heap(name.capacity());
    return bytes;
}

// A path's text and, past one component, libstdc++'s list of its components (a count and a
// capacity, then a path and an offset each), each with its own text.
uint64_t path_bytes(const std::filesystem::path& path) {
    uint64_t bytes = held_string_heap(path.native().capacity());
    uint64_t components = 0;
    // "/a/b" iterates as "/", "a" and "b", so three components are counted.
    for (const std::filesystem::path& component : path) {
        ++components;
        bytes += held_string_heap(component.native().capacity());
    }
    constexpr uint64_t kComponentBytes = sizeof(std::filesystem::path) + sizeof(size_t);
    // A single component is the path's own text, so no list is added for it.
    if (components > 1) bytes += heap_block(2 * sizeof(int) + components * kComponentBytes);
    return bytes;
}

}  // namespace

uint64_t kept_entry_bytes(const std::string& key) {
    using Value = std::pair<const std::string, MeshStore::Entry>;
    // The key counts by size, not capacity, since the map holds its own copy of it.
    return heap_block(kMapNodeLinks + sizeof(Value)) + held_string_heap(key.size()) +
           heap_block(kSharedCountBytes + sizeof(StoredMesh));
}

// The result stays right for as long as the mesh is kept, because the store holds it as const.
uint64_t kept_bytes(const std::string& key, const StoredMesh& stored) {
    const Mesh& m = stored.mesh;
    return kept_entry_bytes(key) + array_bytes(m.positions) + array_bytes(m.uvs) + array_bytes(m.normals) +
           array_bytes(m.triangles) + names_bytes(m.objects) + names_bytes(m.materials) +
           array_bytes(m.triangle_materials) + names_bytes(m.blocks) + array_bytes(m.object_blocks) +
           names_bytes(m.match_names) + array_bytes(m.polygroups) + array_bytes(m.corner_colors) +
           held_string_heap(stored.source.capacity()) + path_bytes(stored.path) + path_bytes(stored.file);
}

std::shared_ptr<const StoredMesh> MeshStore::find(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second.mesh;
}

// Id and mesh are read under one lock, so they belong to the same insertion.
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
    // Measured before the lock is taken, since it walks every name of the mesh.
    const uint64_t held = kept_bytes(key, *mesh);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A new key gets an entry with id 0, no mesh and 0 held bytes, so the lines below serve
        // new and replaced keys alike.
        Entry& entry = entries_[key];
        if (replaced) *replaced = entry.id;
        old = std::move(entry.mesh);
        // Takes the old figure out before the new one goes in: with 1200 held in total, replacing
        // 300 by 500 goes through 900 to 1400.
        held_ -= entry.held;
        entry.held = held;
        held_ += held;
        entry.mesh = std::move(mesh);
        entry.id = id = ++last_id_;
    }
    // Without a taker, the old mesh loses the store's reference when `old` goes out of scope,
    // after the lock's block has ended.
    if (replaced_mesh) *replaced_mesh = std::move(old);
    return id;
}

// All keys go under one lock, so other callers see the store before or after the whole release. A
// key named twice is found only once and so is returned once.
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
            // Moved out before the erase, which would otherwise drop the store's reference under
            // the lock.
            dropped.push_back(std::move(it->second.mesh));
            held_ -= it->second.held;
            entries_.erase(it);
        }
    }
    return held;
}

void MeshStore::list(ReplyList& list) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t left = entries_.size();
    for (const auto& [key, entry] : entries_) {
        // Counts the rows after the current one: if the third of five is refused, cut_before
        // receives 2.
        --left;
        nlohmann::ordered_json row;
        row["key"] = key;
        row["triangles"] = static_cast<uint64_t>(entry.mesh->mesh.triangles.size());
        row["bytes"] = entry.mesh->bytes;
        row["token"] = entry.mesh->token;
        if (!list.add(std::move(row))) {
            list.cut_before(left);
            return;
        }
    }
}

// Reads the running total, so the cost does not grow with the number of meshes.
uint64_t MeshStore::resident_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

uint64_t MeshStore::held_bytes(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(key);
    return it == entries_.end() ? 0 : it->second.held;
}

// Returns copies, so the caller can use the list without the lock; meshes with an empty `file` are
// left out.
std::vector<std::pair<std::string, std::filesystem::path>> MeshStore::files() const {
    std::vector<std::pair<std::string, std::filesystem::path>> files;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, entry] : entries_)
        if (!entry.mesh->file.empty()) files.emplace_back(key, entry.mesh->file);
    return files;
}

}  // namespace kr::service
