#pragma once
// The one entry for reading a mesh file, and the small mesh-level services callers share:
// format detection and its name, object listings, the content hash, group names and the count
// of triangles with UVs.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mesh/mesh.h"
#include "mesh/read_options.h"

namespace kr {

enum class MeshFormat : uint32_t { obj = 0, krm = 1, gltf = 2, fbx = 3 };

// One row of an object listing: a group name and its triangle counts.
struct MeshObjectInfo {
    std::string name;
    uint64_t triangles = 0;
    uint64_t uv_triangles = 0;  // triangles whose three corners all have a UV index
};

// The .krm magic whatever the name; else the extension (.gltf/.glb, .fbx, ASCII case ignored);
// else the first bytes ("glTF", "Kaydara FBX Binary"); else OBJ. Never throws: an unreadable or
// missing file is judged by its extension and otherwise counts as OBJ, whose reader then
// reports the failure. With `source_fd` (ObjReadOptions::source_fd) the bytes come from that
// open file and only the extension from the path.
MeshFormat detect_mesh_format(const std::filesystem::path& path, int source_fd = -1);

// "krm", "gltf", "fbx", and "obj" for every other value.
const char* mesh_format_name(MeshFormat format);

// Detects the format and reads the file with the matching reader; the readers' errors pass
// through unchanged. A path naming something other than a regular file (a pipe, a device, a
// folder) is refused unopened: "cannot open mesh file: " + path + " (not a regular file)",
// also by list_mesh_objects. A .krm file ignores quads and progress, is refused before it is read
// when its read would pass the memory limit (read_krm), and reports four zero counters. A file
// detected as OBJ whose first bytes are another format's signature, or whose extension names a
// format that is no mesh korrin reads, is refused with non_mesh_message (non_mesh_file.h) before
// the OBJ reader sees it.
Mesh load_mesh(const std::filesystem::path& path, const ObjReadOptions& options, ObjReadReport* report = nullptr);

// load_mesh for a caller that has found the path a regular file and detected its `format`
// with detect_mesh_format, so neither is done again; the readers' refusals are load_mesh's.
Mesh load_mesh_as(MeshFormat format, const std::filesystem::path& path, const ObjReadOptions& options,
                  ObjReadReport* report = nullptr);

// One row per group name in group order. glTF and FBX files are counted without building the
// mesh; other formats are read whole as load_mesh reads them.
std::vector<MeshObjectInfo> list_mesh_objects(const std::filesystem::path& path, const ObjReadOptions& options);

// FNV-1a 64 over the mesh's arrays in their little-endian byte form (match names excluded).
// Two meshes hash alike exactly when those bytes agree; the service keys meshes by it.
uint64_t mesh_hash(const Mesh& mesh);

// The mesh's blocks when it has any, else its objects.
const std::vector<std::string>& group_names(const Mesh& mesh);

// Triangles whose three corners all have a UV index of 0 or more.
uint64_t count_uv_triangles(const Mesh& mesh);

}  // namespace kr
