#pragma once
// Polygon meshes of an FBX file: a Geometry record of class "Mesh" with its control points,
// its polygon corner list and the layer elements that map normals, UVs, colours and
// materials onto the corners.
#include <cstdint>
#include <string_view>

#include "mesh/fbx_dom.h"
#include "mesh/fbx_scene.h"

namespace kr::fbx {

// Fills `mesh` (name left alone) from the Geometry record `geometry`. The arrays it consumes
// are released from the tree as it goes. Position indices past the control points and layer
// indices past their values are clamped into range; a layer whose mapping is unknown or whose
// value list is empty is treated as absent. A mesh without a material layer gives every face
// material entry 0, as FBX applications read such a mesh. A Vertices list whose length is not
// a multiple of 3, and an index list read (polygon corners, layer indices, materials) that
// holds a number that is not an integer, are refused.
void read_mesh(Dom& dom, uint32_t geometry, SceneMesh& mesh);

// Whether `node`, a record in the file's Objects, is one whose geometry read_mesh reads: an
// FBX 7 Geometry or an FBX 6 Model of class "Mesh" (by the tree's version).
bool is_mesh_record(const Dom& dom, uint32_t node);

// Whether read_mesh reads the array of a record named `name`: one of a mesh record's own
// records when `layer` is empty, else one in the mesh record's layer element named `layer`
// ("UV" in "LayerElementUV"). It reads no other array of a file, so the binary parser inflates
// no other.
bool is_mesh_array(std::string_view layer, std::string_view name);

}  // namespace kr::fbx
