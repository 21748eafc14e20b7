#pragma once
// Where an FBX scene's nodes stand in the world, the same for every object model the reader
// knows: each model's transform properties (Properties70 in FBX 7, Properties60 in FBX 6),
// the chain from the scene's root down to it, and the file's axis and unit system.
#include <cstdint>

#include "mesh/fbx_dom.h"
#include "mesh/fbx_scene.h"

namespace kr::fbx {

// Fills every node's geometry_to_world. The nodes' `parent` links must be set (the root is
// node 0); `records` holds each node's Model record, kNone for the root. Fails when the
// hierarchy forms a cycle or nests deeper than `depth_limit`.
void place_nodes(const Dom& dom, Scene& scene, const CVec<uint32_t>& records, uint32_t depth_limit);

}  // namespace kr::fbx
