#pragma once
// Polygon meshes of an FBX file: a Geometry record of class "Mesh" with its control points,
// its polygon corner list and the layer elements that map normals, UVs, colours and
// materials onto the corners.
#include <cstdint>

#include "mesh/fbx_dom.h"
#include "mesh/fbx_scene.h"

namespace kr::fbx {

// Fills `mesh` (name left alone) from the Geometry record `geometry`. The arrays it consumes
// are released from the tree as it goes. Position indices past the control points and layer
// indices past their values are clamped into range; a layer whose mapping is unknown or whose
// value list is empty is treated as absent. A mesh without a material layer gives every face
// material entry 0, as FBX applications read such a mesh.
void read_mesh(Dom& dom, uint32_t geometry, SceneMesh& mesh);

}  // namespace kr::fbx
