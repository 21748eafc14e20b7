#pragma once
// What a kept mesh counts against a memory budget: its arrays and object names.
#include <cstdint>

#include "mesh/mesh.h"

namespace kr {

// 12 x (positions + normals + corner colours) + 40 x triangles + 16 x UVs + 4 x (polygroups +
// per-triangle materials) + the bytes of the object names. Other names are not counted.
uint64_t mesh_bytes(const Mesh& mesh);

}  // namespace kr
