#pragma once
// The kept meshes a job works on, looked up by key and merged into one mesh per side.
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
// pass the mesh's 31-bit counts.
const Mesh& merge_side(const std::vector<ResolvedMesh>& side, Mesh& merged);

}  // namespace kr::service
