#pragma once
// The FBX 6 object model (files before version 7000): models found by name, each "Mesh"
// model holding its own geometry, Properties60 transforms, and connections that name their
// objects ("Model::Cube") instead of numbering them.
#include <cstdint>

#include "mesh/fbx_dom.h"
#include "mesh/fbx_scene.h"

namespace kr::fbx {

// Fills `scene` (empty) from the tree of an FBX 6 file, as the FBX 7 object walk does for
// later files: the root, then every model in file order, their parents, materials, world
// transforms and meshes.
void build_scene_v6(Dom& dom, Scene& scene, uint32_t depth_limit);

}  // namespace kr::fbx
