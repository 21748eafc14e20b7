#pragma once
// Results of the mesh queries written into the client's sections. Every output's size is
// checked before anything is computed or written, so one wrong size leaves all of the
// client's sections as they were.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "image/shared_section.h"
#include "service/mesh_store.h"
#include "service/requests.h"

namespace kr::service {

// kr::Error field + ": the section must hold exactly " + bytes + " bytes, not " + declared.
inline void check_section_size(const OutputLocation& out, uint64_t bytes, const std::string& field) {
    if (out.size != bytes)
        throw Error(field + ": the section must hold exactly " + std::to_string(bytes) + " bytes, not " +
                    std::to_string(out.size));
}

// Writes the values at the start of the section (its size checked before). Written through
// the descriptor: a client that shrinks its section meanwhile gets an error, not a crash.
template <typename T>
void copy_to_section(const OutputLocation& out, const std::vector<T>& values) {
    const uint64_t bytes = values.size() * sizeof(T);
    Section section = open_section(out.section, bytes);
    if (bytes > 0) section.write(0, values.data(), bytes);
}

// The stored meshes of the keys in order, each kept alive by a reference added to `holds`.
// kr::Error "unknown mesh key \"K\"".
inline std::vector<const Mesh*> lookup_meshes(const MeshStore& store, const std::vector<std::string>& keys,
                                              std::vector<std::shared_ptr<const StoredMesh>>& holds) {
    std::vector<const Mesh*> meshes;
    for (const std::string& key : keys) {
        std::shared_ptr<const StoredMesh> stored = store.find(key);
        if (!stored) throw Error("unknown mesh key \"" + key + "\"");
        meshes.push_back(&stored->mesh);
        holds.push_back(std::move(stored));
    }
    return meshes;
}

}  // namespace kr::service
