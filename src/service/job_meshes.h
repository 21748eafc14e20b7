#pragma once
// The kept meshes a job works on, looked up by key and merged into one mesh per side.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mesh/mesh.h"
#include "service/mesh_store.h"

namespace kr::service {

struct ResolvedMesh {
    std::string key;
    uint64_t entry = 0;
    std::shared_ptr<const StoredMesh> mesh;  // keeps the mesh alive for the job after a release
};

// The entries of `keys` in their order; kr::Error "unknown mesh key \"k\"" for a key the store
// does not hold.
std::vector<ResolvedMesh> resolve_meshes(const MeshStore& store, const std::vector<std::string>& keys);

// One side of a job as one mesh: the kept mesh itself for a single key, else the meshes merged
// in key order (a key listed twice is merged twice) into `merged`. kr::Error when the merge would
// pass the mesh's 31-bit counts; kr::Cancelled when `cancel` (may be null) is set between two
// appends, since a long key list takes a while to merge.
const Mesh& merge_side(const std::vector<ResolvedMesh>& side, Mesh& merged,
                       const std::atomic<bool>* cancel = nullptr);

// The same as a shared mesh: for a single key the kept mesh itself (not copied), else a new
// merged mesh. Jobs that keep the result for the next job hold it this way.
std::shared_ptr<const Mesh> merge_meshes(const std::vector<ResolvedMesh>& side,
                                         const std::atomic<bool>* cancel = nullptr);

// The store entry ids of the side, in order.
std::vector<uint64_t> entry_ids(const std::vector<ResolvedMesh>& side);

// A key of the side's entries for the engines' caches: FNV-1a 64 over the ids in order, each id
// one step; never 0 (which the engines read as "do not reuse"). A reloaded key has a new entry
// id, so the key changes with it.
uint64_t entries_key(const std::vector<uint64_t>& ids);

}  // namespace kr::service
