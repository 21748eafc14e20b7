#pragma once
// The checks a mesh file path passes before the service reads it, and the cut of a read mesh
// down to the objects the client named.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mesh/mesh.h"
#include "platform/file_open_check.h"

namespace kr::service {

// A mesh file that passed check_mesh_path, held open until its read is over: the readers take
// its descriptor (ObjReadOptions::source_fd), so a file put at the path after the check is
// never the one read.
using CheckedMeshFile = platform::CheckedFileHandle;

// Refuses device paths and device names (the add-on's paths may come from Windows users'
// scenes), then opens the path without blocking and requires a regular file. Returns the
// open file and its size. Throws kr::Error "not a mesh file (a device path): ", "not a mesh
// file (a device name): " + the file name, "cannot open mesh file: ", "not a mesh file (not a
// regular file): " or "cannot read mesh file: " + the path.
CheckedMeshFile check_mesh_path(const std::filesystem::path& path);

// False for the types none and not_found, true for every other.
bool is_mesh_file_type(std::filesystem::file_type type);

// Keeps the objects of the groups named (blocks when the mesh has any, else objects) with the
// triangles of those objects and only the positions, UVs and normals they use, renumbered in
// order of first use. Throws kr::Error with the mesh unchanged.
void select_objects(Mesh& mesh, const std::vector<std::string>& names);

}  // namespace kr::service
