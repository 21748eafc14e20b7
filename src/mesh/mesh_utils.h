#pragma once
// Small geometric and table operations on kr::Mesh that several subsystems share: merging
// meshes, per-corner averaged normals, corner angles and normals, face normals, the mesh
// extent that scales relative ray distances, and the material lookup used while merging.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mesh/mesh.h"

namespace kr {

// Appends src to dst. Objects merge by name (within a block when either mesh has blocks;
// a mesh without blocks then gets one block per object), materials by name (old triangles of
// a mesh without materials get the empty-named one), optional per-triangle arrays are filled
// with zeros where one side lacks them, and src's indices are shifted past dst's arrays.
// src must hold triangle_materials whenever it has materials, and object_blocks whenever it
// has blocks. Throws kr::Error, leaving dst unchanged, when the merged counts would no longer
// fit the mesh's 31-bit limits.
void append_mesh(Mesh& dst, const Mesh& src);

// Appends many meshes to one, each append giving exactly what append_mesh gives, in time linear
// in their total size: the name indexes of objects, blocks and materials are kept from one
// append to the next instead of being built again from the whole destination, and the arrays
// grow geometrically. dst must change only through the appender while the appender lives.
class MeshAppender {
public:
    explicit MeshAppender(Mesh& dst) : dst_(dst) {}
    // As append_mesh(dst, src).
    void append(const Mesh& src);

private:
    struct BlockObjectHash {
        size_t operator()(const std::pair<uint32_t, std::string>& key) const;
    };
    std::vector<uint32_t> merge_objects(const Mesh& src);
    void merge_materials(const Mesh& src, size_t old_triangles);
    uint32_t material(const std::string& name);

    Mesh& dst_;
    // Each index holds the first of equal names among dst's entries up to its count; entries
    // appended since are taken in before the index is used.
    std::unordered_map<std::string, uint32_t> objects_;
    size_t objects_indexed_ = 0;
    std::unordered_map<std::string, uint32_t> blocks_;
    size_t blocks_indexed_ = 0;
    std::unordered_map<std::pair<uint32_t, std::string>, uint32_t, BlockObjectHash> block_objects_;
    size_t block_objects_indexed_ = 0;
    std::unordered_map<std::string, uint32_t> materials_;
    size_t materials_indexed_ = 0;
};

// One unit normal per triangle corner (entry 3t + k is corner k of triangle t): the
// angle-weighted average of the own normals (stored, else the unit face normal) of all corners
// of the same object at a bit-identical position (+0 and -0 alike). A corner whose sum has no
// direction keeps its own normal; a corner without a stored normal on a degenerate triangle
// contributes nothing and owns (0, 0, 0).
std::vector<Vec3f> smooth_normals(const Mesh& mesh);

// The angle at corner k (0 to 2) of the triangle, in radians within [0, pi]; 0 when the
// corner's two edges have neither cross nor dot product.
double corner_angle(const Mesh& mesh, size_t triangle, int k);

// The corner's stored normal when it has one, else the triangle's unit_face_normal.
// False, with out untouched, for a corner without a normal on a degenerate triangle.
bool corner_normal(const Mesh& mesh, size_t triangle, int k, Vec3f& out);

// (p1 - p0) x (p2 - p0) in float, not normalised.
Vec3f face_normal(const Mesh& mesh, size_t triangle);

// The triangle's unit face normal: face_normal times the float reciprocal of its float length
// where its squared length is a normal float, else from the cross product in double, so that
// a mesh in tiny or huge units keeps its face directions. False, with out untouched, for a
// degenerate triangle.
bool unit_face_normal(const Mesh& mesh, size_t triangle, Vec3f& out);

// The largest side of the positions' axis-aligned bounding box, max(dx, dy, dz), in double;
// 0 for a mesh without positions. The scale of every relative ray distance.
double mesh_largest_side(const Mesh& mesh);

// out = in x (1 / |in|). False, with out untouched, when the length is 0 or not finite.
bool normalize_vec3d(const double in[3], double out[3]);

// The index of the first material named exactly `name`, appending the name when there is none.
uint32_t find_or_add_material(Mesh& mesh, const std::string& name);

}  // namespace kr
