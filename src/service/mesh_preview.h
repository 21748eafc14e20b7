#pragma once
// The drawable form of a kept mesh that mesh.preview copies into a client section, and the
// axis transform a file load applies to the mesh it read.
#include <array>
#include <cstdint>
#include <vector>

#include "mesh/mesh.h"

namespace kr::service {

// (triangles + 2 x positions) x 12: positions, then one vertex normal per position, then three
// uint32 position indices per triangle, all little-endian.
uint64_t preview_bytes(const Mesh& mesh);

// Area-weighted vertex normals: (0, 0, 0) for a position no triangle uses.
std::vector<Vec3f> preview_normals(const Mesh& mesh);

// Writes the layout into `out`, which holds preview_bytes(mesh) bytes.
void write_preview(const Mesh& mesh, unsigned char* out, int threads);

// Applies the row-major 4 x 4 axis matrix (its last row unused) to positions, normals (by the
// inverse transpose) and, for a mirror, the winding. Throws kr::Error "the axis matrix cannot
// be inverted" before any change, or "the axis matrix moves positions out of float range"
// after the positions were changed.
void transform_mesh(Mesh& mesh, const std::array<double, 16>& matrix, int threads);

}  // namespace kr::service
