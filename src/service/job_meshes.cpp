#include "service/job_meshes.h"

#include <algorithm>

#include "core/error.h"
#include "mesh/mesh_utils.h"

namespace kr::service {
namespace {

// The merge's counts are 31 bits wide (MeshAppender refuses a merge past them).
constexpr uint64_t kMax31 = 0x7fffffffu;

// A copy of a key longer than a string keeps inside itself: its heap block.
uint64_t key_copy_bytes(const std::string& key) { return key.size() < 16 ? 0 : (key.size() + 1 + 8 + 15) / 16 * 16; }

// A name of a merged mesh: its string, its heap block and the appender's index entry of it.
uint64_t name_bytes(const std::vector<std::string>& names) {
    uint64_t bytes = 0;
    for (const std::string& name : names) bytes += 128 + name.size();
    return bytes;
}

// The totals of a side: its counts summed over every listing, and which optional arrays any
// listed mesh has. The merged mesh carries such an array (colours, polygroups, materials, blocks,
// match names) for all of its triangles or objects once any listed mesh has it, so what it holds
// follows from the totals, not from each mesh's own arrays. The merge's reservation and its
// admission both read them.
struct SideTotals {
    uint64_t positions = 0, uvs = 0, normals = 0, triangles = 0, objects = 0;
    // Bytes of names; a mesh without blocks or match names gives its object names in their place.
    uint64_t object_names = 0, material_names = 0, block_names = 0, match_names = 0;
    bool colors = false, polygroups = false, materials = false, blocks = false, matched = false;

    void add(const Mesh& m) {
        positions += m.positions.size();
        uvs += m.uvs.size();
        normals += m.normals.size();
        triangles += m.triangles.size();
        objects += m.objects.size();
        object_names += name_bytes(m.objects);
        material_names += name_bytes(m.materials);
        block_names += name_bytes(m.blocks.empty() ? m.objects : m.blocks);
        match_names += name_bytes(m.match_names.empty() ? m.objects : m.match_names);
        colors = colors || !m.corner_colors.empty();
        polygroups = polygroups || !m.polygroups.empty();
        materials = materials || !m.materials.empty();
        blocks = blocks || !m.blocks.empty();
        matched = matched || !m.match_names.empty();
    }

    // The merged mesh's arrays and names; with materials, the empty-named one the merge gives
    // the triangles of meshes without any.
    uint64_t merged_bytes() const {
        return 12 * (positions + normals) + 16 * uvs + 40 * triangles + object_names +
               (colors ? 36 * triangles : 0) + (polygroups ? 4 * triangles : 0) +
               (materials ? 4 * triangles + material_names + name_bytes(std::vector<std::string>(1)) : 0) +
               (blocks ? 4 * objects + block_names : 0) + (matched ? match_names : 0);
    }
};

SideTotals side_totals(const std::vector<ResolvedMesh>& side, bool with_materials) {
    SideTotals t;
    for (const ResolvedMesh& entry : side) t.add(entry.mesh->mesh);
    t.materials = t.materials || with_materials;
    return t;
}

}  // namespace

uint64_t key_list_bytes(const std::vector<std::string>& keys, uint64_t per_listing, int copies) {
    uint64_t bytes = per_listing * keys.size();
    for (const std::string& key : keys) bytes += copies * key_copy_bytes(key);
    return bytes;
}

uint64_t merge_bytes(const std::vector<ResolvedMesh>& side, bool with_materials) {
    if (side.size() < 2) return 0;
    SideTotals first;
    first.add(side.front().mesh->mesh);
    first.materials = first.materials || with_materials;
    return side_totals(side, with_materials).merged_bytes() + first.merged_bytes();
}

uint64_t side_triangles(const std::vector<ResolvedMesh>& side) {
    uint64_t triangles = 0;
    for (const ResolvedMesh& entry : side) triangles += entry.mesh->mesh.triangles.size();
    return triangles;
}

uint64_t low_side_bytes(uint64_t triangles) { return 512 * triangles; }

void reserve_merge(Mesh& merged, const std::vector<ResolvedMesh>& side, bool with_materials) {
    if (side.size() < 2) return;
    const SideTotals t = side_totals(side, with_materials);
    if (std::max({t.positions, t.uvs, t.normals, t.triangles}) > kMax31) return;
    merged.positions.reserve(t.positions);
    merged.uvs.reserve(t.uvs);
    merged.normals.reserve(t.normals);
    merged.triangles.reserve(t.triangles);
    if (t.colors) merged.corner_colors.reserve(3 * t.triangles);
    if (t.polygroups) merged.polygroups.reserve(t.triangles);
    if (t.materials) merged.triangle_materials.reserve(t.triangles);
}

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
    reserve_merge(merged, side);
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
