#pragma once
// korrin's own binary mesh file (.krm): a 56-byte header and the arrays of kr::Mesh in their
// in-memory byte form, little-endian, without padding. A mesh written with f64 UVs and unit
// normals reads back bit for bit. The mesh cache stores its entries in this form.
#include <cstdint>
#include <filesystem>

#include "mesh/mesh.h"

namespace kr {

constexpr uint32_t kKrmDoubleUvs = 1;    // UVs stored as two f64, else as two f32
constexpr uint32_t kKrmUnitNormals = 2;  // normals are unit already: the reader keeps them bit for bit
constexpr uint32_t kKrmMaterials = 4;    // a material table (names + one index per triangle) follows
constexpr uint32_t kKrmBlocks = 8;       // a block table (names + one index per object) follows

// The checksum of a .krm file, for telling a damaged or swapped file from the one written. It
// covers every byte once, in parts that the reader and the writer sum while the bytes pass
// through them: checksum64 (core/checksum.h, seed 0) of the 56-byte header; then for every
// chunk of 65,536 elements (as many chunks as the longest array needs) the checksum64 of each
// array's part of it as stored, in the order positions, UVs, normals, triangles (an empty part
// sums the empty input); then the checksum64 of all bytes after the arrays. The checksum is
// checksum64 of those part sums as little-endian u64, seeded with the file's size, and is the
// same whatever the thread count.

// Reads and validates one .krm file. `threads` goes to kr::parallel_for for the validation
// pass (<= 0: all hardware threads). Every refusal is a kr::Error "<path>: <reason>"; a file
// that cannot be opened gives "cannot open mesh file: <path>". A bad element is reported by
// the lowest index of its kind whatever the thread count. Nothing is allocated for a count
// before the file's size shows it can hold it, so damaged headers and tables cannot make the
// reader reserve more than a small multiple of the file's size. When `checksum` is given it
// receives the file's checksum (above). With `source_fd` (ObjReadOptions::source_fd) the bytes
// come from that open file; the path only names it in messages. With a `memory_limit_bytes`
// (0: none), a file whose read would hold more (krm_read_bytes) is refused before anything is
// allocated for it, with the readers' kr::OutOfMemory (loader::mesh_over_limit).
Mesh read_krm(const std::filesystem::path& path, int threads, uint64_t* checksum = nullptr, int source_fd = -1,
              uint64_t memory_limit_bytes = 0);

// Writes `mesh` atomically (temporary file beside the target, then a rename) with `flags`
// choosing the UV width, the unit-normal promise and which tables are written; a table whose
// flag is missing is not written. All checks run before anything is created on disk; any
// failure leaves the target as it was and no temporary file. A .krm is a file korrin names
// itself (a mesh cache entry): a link at `path` is replaced, never written through. Throws
// kr::Error. When `checksum` is given it receives the checksum (above) of the file written.
void write_krm(const std::filesystem::path& path, const Mesh& mesh, uint32_t flags, uint64_t* checksum = nullptr);

// The size of the file write_krm makes of `mesh` with `flags`: the header, the arrays and the
// tables the flags choose (each name its length and its bytes).
uint64_t krm_file_bytes(const Mesh& mesh, uint32_t flags);

// The memory read_krm holds for the file at its peak: the file's size, with f32 UVs counted at
// the f64 width they are read into, and the strings its object, material and block names become
// with the index that finds duplicate object names (a name of a few bytes in the file takes 32
// or more in memory). 0 when the file cannot be opened or does not begin with the .krm magic
// (the reader refuses it). Reads the header and the names' lengths, not the arrays; never throws.
uint64_t krm_read_bytes(const std::filesystem::path& path, int source_fd = -1);

// True exactly when the file's first 8 bytes are the .krm magic. Never throws.
bool is_krm_file(const std::filesystem::path& path);

}  // namespace kr
