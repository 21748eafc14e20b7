// select_objects: a mesh read from a file cut down to the named groups, its arrays compacted
// to what the kept triangles use.
#include <cstdint>

#include "core/error.h"
#include "mesh/mesh_load.h"
#include "service/mesh_file_check.h"

namespace kr::service {
namespace {

// Old index -> new index in order of first use; -1 marks "not yet used".
struct Renumber {
    // One slot per old element, so its size is also the bound for a valid old index. `kept` is the
    // inverse: kept[new] is the old index. Corners using 7, 2, 7 become 0, 1, 0 and leave kept as
    // {7, 2}.
    std::vector<int64_t> map;
    std::vector<uint32_t> kept;
    explicit Renumber(size_t size) : map(size, -1) {}
    // The caller must have checked that `old` is below map.size(); nothing is checked here.
    uint32_t use(uint32_t old) {
        if (map[old] < 0) {
            map[old] = static_cast<int64_t>(kept.size());
            kept.push_back(old);
        }
        return static_cast<uint32_t>(map[old]);
    }
    // An index that is negative or past the end becomes -1, so a corner without a usable element
    // stays without one.
    int32_t use_optional(int32_t old) {
        if (old < 0 || static_cast<size_t>(old) >= map.size()) return -1;
        return static_cast<int32_t>(use(static_cast<uint32_t>(old)));
    }
};

}  // namespace

void select_objects(Mesh& mesh, const std::vector<std::string>& names) {
    const std::vector<std::string>& groups = group_names(mesh);
    std::vector<int64_t> group_to_kept(groups.size(), -1);
    for (const std::string& name : names) {
        bool found = false;
        for (size_t g = 0; g < groups.size(); ++g)
            if (groups[g] == name) {
                // Only a mark that the group is wanted; its real number is given below. The search
                // goes on after a match, so groups that share a name are all taken, and a name
                // given twice changes nothing.
                group_to_kept[g] = 0;
                found = true;
            }
        if (!found) throw Error("the file has no object named \"" + name + "\"");
    }
    const bool by_block = !mesh.blocks.empty();
    Mesh kept;
    for (size_t g = 0, next = 0; g < groups.size(); ++g)
        if (group_to_kept[g] >= 0) {
            // Numbers follow the order of the mesh, not that of `names`: with groups A, B, C and
            // the names C, A, group A becomes 0, B stays -1 and C becomes 1.
            group_to_kept[g] = static_cast<int64_t>(next++);
            if (by_block) kept.blocks.push_back(groups[g]);
        }

    std::vector<int64_t> object_to_kept(mesh.objects.size(), -1);
    for (size_t o = 0; o < mesh.objects.size(); ++o) {
        // Without blocks each object is its own group. An object with no block entry gets
        // groups.size(), which the next test drops.
        const size_t group = by_block ? (o < mesh.object_blocks.size() ? mesh.object_blocks[o] : groups.size()) : o;
        if (group >= groups.size() || group_to_kept[group] < 0) continue;
        object_to_kept[o] = static_cast<int64_t>(kept.objects.size());
        kept.objects.push_back(mesh.objects[o]);
        if (!mesh.match_names.empty()) kept.match_names.push_back(mesh.match_names[o]);
        if (by_block) kept.object_blocks.push_back(static_cast<uint32_t>(group_to_kept[group]));
    }

    Renumber positions(mesh.positions.size()), uvs(mesh.uvs.size()), normals(mesh.normals.size());
    for (size_t t = 0; t < mesh.triangles.size(); ++t) {
        const Triangle& source = mesh.triangles[t];
        // A triangle whose object index is out of range is dropped like one of an unwanted object,
        // not reported.
        if (source.object >= object_to_kept.size() || object_to_kept[source.object] < 0) continue;
        Triangle triangle;
        triangle.object = static_cast<uint32_t>(object_to_kept[source.object]);
        for (int k = 0; k < 3; ++k) {
            const Corner& c = source.corners[k];
            // A position cannot be left out as a uv or a normal can, so here a bad index ends the
            // call.
            if (c.position >= mesh.positions.size()) throw Error("a triangle refers to a missing position");
            triangle.corners[k].position = positions.use(c.position);
            triangle.corners[k].uv = uvs.use_optional(c.uv);
            triangle.corners[k].normal = normals.use_optional(c.normal);
        }
        kept.triangles.push_back(triangle);
        if (!mesh.triangle_materials.empty()) kept.triangle_materials.push_back(mesh.triangle_materials[t]);
        if (!mesh.polygroups.empty()) kept.polygroups.push_back(mesh.polygroups[t]);
        // Colors lie three to a triangle: triangle 5 has entries 15, 16 and 17.
        if (!mesh.corner_colors.empty())
            for (int k = 0; k < 3; ++k) kept.corner_colors.push_back(mesh.corner_colors[3 * t + k]);
    }
    // Up to here `mesh` has only been read, so these errors leave it as it was.
    if (kept.triangles.empty()) throw Error("the named objects have no triangles");

    // Pushing in the order of `kept` puts each element at the new index its corners already hold.
    for (const uint32_t p : positions.kept) kept.positions.push_back(mesh.positions[p]);
    for (const uint32_t u : uvs.kept) kept.uvs.push_back(mesh.uvs[u]);
    for (const uint32_t n : normals.kept) kept.normals.push_back(mesh.normals[n]);
    // The whole list moves over because the triangles' material indices were copied without
    // renumbering.
    kept.materials = std::move(mesh.materials);
    mesh = std::move(kept);
}

}  // namespace kr::service
