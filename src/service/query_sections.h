#pragma once
// Results of the mesh queries written into the client's sections. Every output's size is
// checked before anything is computed or written, so one wrong size leaves all of the
// client's sections as they were.
#include <algorithm>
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

// Takes the pages of an output section the query will write, once its need is admitted: where
// the client has not touched them the kernel charges them to the service as they are written,
// and taken before the work they are seen by every allocation of it, which could otherwise take
// their room and leave the write to be ended by the kernel.
inline void take_output_pages(const OutputLocation& out, uint64_t bytes) {
    if (bytes == 0) return;
    Section section = open_section(out.section, bytes);
    section.take_pages(0, bytes);
}

// The records a query reads from a client section (rays, samples: six floats each) are taken in
// parts of at most this many, so that it holds one part (6 MiB) and not a copy of the whole
// section (a count may reach 268,435,456 rays).
inline constexpr uint64_t kRecordsPerPart = uint64_t{1} << 18;

// What the parts hold.
inline uint64_t record_part_bytes(uint64_t count) { return 24 * std::min(count, kRecordsPerPart); }

// Calls body(first, records, n) for consecutive parts of the section's `count` records, in
// order, each record read once; the section's errors pass on.
template <typename Body>
void for_each_record_part(const Section& section, uint64_t count, const Body& body) {
    std::vector<float> part(6 * std::min(count, kRecordsPerPart));
    for (uint64_t first = 0; first < count; first += kRecordsPerPart) {
        const uint64_t n = std::min(kRecordsPerPart, count - first);
        section.read(24 * first, part.data(), 24 * n);
        body(first, static_cast<const float*>(part.data()), n);
    }
}

// The stored meshes of the keys in order, each kept alive by a reference added to `holds`.
// kr::Error "unknown mesh key \"K\"".
inline std::vector<const Mesh*> lookup_meshes(const MeshStore& store, const std::vector<std::string>& keys,
                                              std::vector<std::shared_ptr<const StoredMesh>>& holds) {
    std::vector<const Mesh*> meshes;
    meshes.reserve(keys.size());
    holds.reserve(holds.size() + keys.size());
    for (const std::string& key : keys) {
        std::shared_ptr<const StoredMesh> stored = store.find(key);
        if (!stored) throw Error("unknown mesh key \"" + key + "\"");
        meshes.push_back(&stored->mesh);
        holds.push_back(std::move(stored));
    }
    return meshes;
}

}  // namespace kr::service
