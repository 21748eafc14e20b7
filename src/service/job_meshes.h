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

// About the bytes a job's walk over key lists holds before any mesh is merged: `per_listing`
// bytes a listed key (its resolved entry, its ids in the caches' keys and their text) and
// `copies` copies of every key too long to be kept inside its string. A short line can list one
// key millions of times, so this is admitted before the lists are walked.
uint64_t key_list_bytes(const std::vector<std::string>& keys, uint64_t per_listing, int copies);

// What a job holds a listed key for besides its merged mesh: the resolved entry with its key,
// the entry ids of every cache key, their text and the scene's copy of the key.
inline constexpr uint64_t kJobBytesPerListing = 320;

// About the bytes merge_side and merge_meshes build for the side: nothing for a single key (the
// kept mesh itself serves), else the merged mesh's arrays as reserve_merge reserves them, from
// the same totals of the side (every listed mesh as often as it is listed; an optional array
// any of them has, for every triangle), with the names, beside a copy of the first mesh.
// `with_materials`: a material for every triangle whatever the kept meshes hold, as the
// transfer's merge with the materials of the meshes' files gives them (their names left out).
uint64_t merge_bytes(const std::vector<ResolvedMesh>& side, bool with_materials = false);

// The side's triangles once merged: each listing counts.
uint64_t side_triangles(const std::vector<ResolvedMesh>& side);

// What a job builds from its low (or target) mesh per triangle beside the mesh: the tangent
// generator's working set with the corner frames it fills and the raster's tables, about 500
// bytes a triangle at their peak on a UV-unwrapped head (the Normal bake's preparation, the
// mesh maps and the transfer alike). Asked before the merges, as a key list makes a low of any
// size out of a kept one; the mesh maps' and the transfer's own admissions count it again once
// the meshes are merged (the bake's preparation is the scene cache's, SceneCache::build_bytes).
uint64_t low_side_bytes(uint64_t triangles);

// Reserves `merged`'s arrays for the whole side once, so that the merge holds no grown array
// beside its old copy; nothing for a single key, or for a side past the merge's 31-bit counts,
// which the merge refuses at once. `with_materials` as for merge_bytes.
void reserve_merge(Mesh& merged, const std::vector<ResolvedMesh>& side, bool with_materials = false);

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
