#pragma once
// The memory a mesh file's read holds at its peak, told before the file is read, and the reads
// admitted against the memory the process can still get: under a cgroup limit a read that does
// not fit ends in an out-of-memory error instead of the kernel ending the process halfway.
#include <cstdint>
#include <filesystem>

#include "core/memory_budget.h"
#include "mesh/mesh.h"
#include "mesh/mesh_load.h"
#include "mesh/obj_attributes.h"
#include "mesh/read_options.h"

namespace kr {

// The bytes a read of a `file_size`-byte file of `format` holds at its peak, from what is known
// before the bulk of it is read. A .krm file (and a mesh-cache entry): the arrays its header
// counts (krm_read_bytes). glTF: what its JSON counts (gltf_read_need_bytes, whose JSON read
// keeps to `limit_bytes`, 0 for none). OBJ, FBX and a glTF whose JSON does not read: 1.7 times
// the file's size, an OBJ's text beside the mesh it gives; a compressed FBX can give more, which
// its reader's own count refuses against its memory limit before the mesh's arrays exist.
uint64_t mesh_read_need_bytes(const std::filesystem::path& path, int source_fd, MeshFormat format, uint64_t file_size,
                              uint64_t limit_bytes);

// Throws the host kr::OutOfMemory "Not enough memory for the mesh file " + file name + ":
// reading it needs about N MiB besides what is loaded already, and this process could use about
// R MiB more" + what limits it + "; close other programs or raise the memory limit" when `need`
// and the read's working reserve (N: 1 MiB, a 256th of the need for the page tables, and the
// pool's threads where none runs yet) pass `room`; nothing when they fit or the room is unknown.
void refuse_mesh_read_beyond_room(const std::filesystem::path& path, uint64_t need, const MemoryRoom& room);

// load_mesh admitted against the memory room: the read's need (mesh_read_need_bytes) is refused
// before the file is read when it passes the room, the reader keeps to the room less the working
// reserve as its memory limit, and a reader's own out-of-memory refusal is told in the same words. A path that is not
// a readable regular file goes straight to load_mesh, which names the problem.
Mesh load_mesh_within_room(const std::filesystem::path& path, const ObjReadOptions& options,
                           ObjReadReport* report = nullptr);

// read_obj_attributes keeping to the memory room less the working reserve as its limit, its
// refusal told as "Not enough memory for the materials of the mesh file <name>: reading them
// needs about N MiB besides what is loaded already, and this process could use about R MiB
// more" + what limits it + "; close other programs or raise the memory limit". The pass runs
// inside work admitted before it (a bake, a job), whose promise stands as it was.
ObjAttributes read_obj_attributes_within_room(const std::filesystem::path& path, const Mesh& mesh,
                                              const std::atomic<bool>* cancel);
// attach_obj_attributes as read_obj_attributes_within_room reads them.
void attach_obj_attributes_within_room(Mesh& mesh, const std::filesystem::path& path,
                                       const std::atomic<bool>* cancel);

}  // namespace kr
