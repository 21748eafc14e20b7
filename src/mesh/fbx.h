#pragma once
// korrin's FBX reader: binary and ASCII FBX 6.x and 7.x files. The geometry of every scene node
// that carries a polygon mesh becomes part of one kr::Mesh in world space (the node's full
// geometry-to-world transform, then the file's axes and unit converted to Y up, metres), with
// UVs as stored, unit normals, material names and vertex colours. Quads are split by the
// reader, larger polygons by kr::triangulate_polygon. All memory of the parse stays under the
// read's memory limit; animation, embedded media and external files are never read.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "mesh/mesh.h"
#include "mesh/mesh_load.h"
#include "mesh/read_options.h"

namespace kr {

// Reads the file. Of the options only `progress` and `memory_limit_bytes` apply. The report is
// zeroed, then receives quads_split, polygons and polygons_inexact. Throws kr::Error with the
// reader's messages ("the FBX file <name> ...", "cannot read the FBX file <name>: ..."),
// kr::OutOfMemory when the memory limit is reached or an array the file declares is larger
// than the memory the process can still take, kr::Cancelled when the progress hook refuses
// (asked while the file is read and while large arrays inflate). Runs on the calling thread.
Mesh read_fbx(const std::filesystem::path& path, const ObjReadOptions& options, ObjReadReport* report = nullptr);

// One row per object name (in order of first appearance) with its triangles, and those of
// them whose mesh has UVs, without building the mesh. Fails where read_fbx fails before it
// builds the mesh.
std::vector<MeshObjectInfo> list_fbx_objects(const std::filesystem::path& path, const ObjReadOptions& options);

namespace fbx {
// read_fbx over a stream that is already open (read from its position to its end, not
// closed), with `size` its length and `name` the file name the messages carry. For callers
// that hold the bytes rather than a path, such as the fuzz target.
Mesh read_stream(std::FILE* file, uint64_t size, const std::string& name, const ObjReadOptions& options,
                 ObjReadReport* report = nullptr);
}  // namespace fbx

}  // namespace kr
