#pragma once
// Several kept meshes merged into positions and triangles only, for the mesh queries: one
// object "default", no UVs, normals or other arrays.
#include <vector>

#include "mesh/mesh.h"

namespace kr::service {

// Throws kr::Error when the merged positions or triangles would pass 2^31 - 1 (a key listed
// more than once is merged as often as it is listed).
Mesh merge_geometry(const std::vector<const Mesh*>& meshes);

}  // namespace kr::service
