#pragma once
// The Wavefront OBJ geometry reader: positions, texture coordinates, normals, faces, objects
// and blocks. Materials and vertex colours are a second pass (mesh/obj_attributes.h).
#include <cstdint>
#include <filesystem>
#include <string>

#include "mesh/mesh.h"
#include "mesh/read_options.h"

namespace kr {

// Reads the whole file into one buffer, cuts it into pieces of at least 1 MiB at line ends and
// parses them in parallel on options.threads threads. The result is the same for every thread
// count. Triangles keep the file's face order; quads are split along the 2-4 diagonal (or
// refused with options.quads == 1), larger polygons are triangulated through
// kr::triangulate_polygon. Objects come from `o`/`g` statements ("default" for faces before
// any); when the file has `g` statements, `o` statements name blocks instead.
//
// Throws kr::Error "cannot open mesh file: <path>", "cannot read mesh file: <path>",
// "<path>:<line>: <text>" for the first malformed line of the file, "mesh has no faces: <path>"
// and "the mesh file <path> is too large (...)" for counts above 2^31 - 1; kr::Cancelled when
// options.progress returns false; host kr::OutOfMemory when the estimate exceeds
// options.memory_limit_bytes. `report`, when given, is written only on success.
Mesh read_obj(const std::filesystem::path& path, const ObjReadOptions& options, ObjReadReport* report);

// The count check read_obj makes after counting, before anything large is allocated: throws
// kr::Error "the mesh file <shown> is too large (...)" when the triangles, positions, texture
// coordinates or normals exceed 2^31 - 1, the range of the mesh's corner indices.
void check_obj_counts(const std::string& shown, uint64_t triangles, uint64_t positions, uint64_t uvs,
                      uint64_t normals);

}  // namespace kr
