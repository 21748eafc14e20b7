#pragma once
// Materials, material colours and vertex colours of an OBJ file: a second, sequential pass over
// a file that kr::read_obj has already read, aligned with the mesh it produced.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mesh/mesh.h"

namespace kr {

struct ObjAttributes {
    std::vector<std::string> materials;       // in order of first use; "default" for faces before any usemtl
    std::vector<Vec3f> material_colors;       // one per material: its Kd, else (0.8, 0.8, 0.8)
    std::vector<uint32_t> triangle_materials; // one per mesh triangle
    std::vector<Vec3f> vertex_colors;         // one per mesh position, or empty when no v line has a colour
    // The libraries looked up, each once, in the order of its last mtllib naming (the order they
    // are read in).
    std::vector<std::filesystem::path> material_libraries;
};

// What read_obj_attributes holds for an OBJ file of `file_size` bytes read into `mesh` before it
// meets a name: the file's text, a material index a triangle and a colour a position.
uint64_t obj_attributes_base_bytes(uint64_t file_size, const Mesh& mesh);

// `mesh` must be kr::read_obj's result for the same file (with quads split). Material libraries
// are looked up beside the OBJ file only: absolute names and names that climb out of its folder
// are skipped, as are libraries that cannot be read and malformed Kd or colour values. A library
// named several times is read once. Throws kr::Error "cannot open <path>" and "OBJ attributes
// do not match the mesh read from <path>", and kr::Cancelled soon after `cancel` becomes true,
// also inside a line of millions of library names. With a memory limit (0: none) everything the
// pass holds is counted before it is allocated (the names it keeps and what finding and reading
// their libraries takes, obj_attributes_base_bytes first); past the limit it keeps nothing more,
// reads on to count the rest, and throws host kr::OutOfMemory "the materials of the mesh file
// <name> need about N MB; the limit is M MB" with the whole need.
ObjAttributes read_obj_attributes(const std::filesystem::path& path, const Mesh& mesh,
                                  const std::atomic<bool>* cancel = nullptr, uint64_t memory_limit_bytes = 0);

// Replaces mesh.materials and mesh.triangle_materials with those of read_obj_attributes.
void attach_obj_attributes(Mesh& mesh, const std::filesystem::path& path, const std::atomic<bool>* cancel = nullptr,
                           uint64_t memory_limit_bytes = 0);

}  // namespace kr
