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
    std::vector<std::filesystem::path> material_libraries;  // the libraries looked up, in mtllib order
};

// `mesh` must be kr::read_obj's result for the same file (with quads split). Material libraries
// are looked up beside the OBJ file only: absolute names and names that climb out of its folder
// are skipped, as are libraries that cannot be read and malformed Kd or colour values. A library
// named several times is read once. Throws kr::Error "cannot open <path>" and "OBJ attributes
// do not match the mesh read from <path>", and kr::Cancelled soon after `cancel` becomes true.
ObjAttributes read_obj_attributes(const std::filesystem::path& path, const Mesh& mesh,
                                  const std::atomic<bool>* cancel = nullptr);

// Replaces mesh.materials and mesh.triangle_materials with those of read_obj_attributes.
void attach_obj_attributes(Mesh& mesh, const std::filesystem::path& path, const std::atomic<bool>* cancel = nullptr);

}  // namespace kr
