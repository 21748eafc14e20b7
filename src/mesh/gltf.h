#pragma once
// korrin's glTF 2.0 reader: .gltf files (buffers in data URIs or in files beside the model)
// and binary .glb files. Every mesh the default scene's node tree places becomes part of one
// kr::Mesh in world space, with UVs (v flipped), unit normals, material names and vertex
// colours. Files are read by korrin itself: buffer files only from inside the model's folder,
// every byte range checked before it is read, all memory under the read's memory limit.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "mesh/mesh.h"
#include "mesh/mesh_load.h"
#include "mesh/read_options.h"

namespace kr {

// Reads the model. Of the options only `progress` and `memory_limit_bytes` apply; the report
// is zeroed and nothing else is written to it. Throws kr::Error with the reader's messages,
// kr::OutOfMemory when the memory limit is reached, kr::Cancelled when the progress hook
// refuses. Runs on the calling thread.
Mesh read_gltf(const std::filesystem::path& path, const ObjReadOptions& options, ObjReadReport* report = nullptr);

// One row per object name (in order of first appearance) with its triangles and the
// triangles of its primitives that have UVs, without building the mesh: a GLB's binary chunk
// is not read, buffer files are located and sized but not read, data URIs are checked but not
// decoded. Fails where read_gltf fails before it builds the mesh.
std::vector<MeshObjectInfo> list_gltf_objects(const std::filesystem::path& path, const ObjReadOptions& options);

// The memory read_gltf holds at its peak, counted from the JSON as list_gltf_objects reads it:
// the file, the buffers loaded beside it, the mesh's arrays and the conversion's normal indices.
// 0 when the JSON does not read (read_gltf then names the problem); the bytes refused when not
// even the JSON fits options.memory_limit_bytes. Never throws.
uint64_t gltf_read_need_bytes(const std::filesystem::path& path, const ObjReadOptions& options);

}  // namespace kr
