#pragma once
// ID maps: one flat colour per part of the ID mesh (the low mesh for low-as-high bakes, else
// the high mesh). Triangles are grouped into ids by a source (material, polygroup, connected
// island, object), then the ids are coloured by a generator (random, hue wheel, grey ramp).
// Ids are numbered in order of first appearance in triangle order, so the result depends only
// on the arguments. Single-threaded, no shared state.
#include <cstdint>
#include <vector>

#include "mesh/mesh.h"
#include "mesh/obj_attributes.h"

namespace kr {

enum IdSource : uint32_t {
    kIdVertexColours = 0,  // per corner: the job runner reads them itself
    kIdMaterial = 1,       // material index, or the OBJ material colour directly
    kIdPolygroup = 2,      // (object, polygroup)
    kIdSubmesh = 3,        // connected island within its object
    kIdObject = 4,         // block when the mesh has block names, else object
    kIdMeshIsland = 5,     // connected island within its block (object without blocks)
};

enum IdGenerator : uint32_t { kIdRandom = 0, kIdHue = 1, kIdGray = 2 };

// One colour per triangle. `attributes` may be null (a mesh that did not come from OBJ).
// Throws "ID: vertex colours are not per triangle" for source 0 and "ID: material colours need
// the OBJ materials or the material slots of the mesh" for source 1 without usable materials.
std::vector<Vec3f> id_colours(const Mesh& mesh, const ObjAttributes* attributes, uint32_t source, uint32_t generator,
                              uint64_t seed);

// n colours in [0, 1]; colour i depends only on i, n, the generator and the seed. Generators
// other than hue (1) and gray (2) are random.
std::vector<Vec3f> id_palette(uint64_t n, uint32_t generator, uint64_t seed);

}  // namespace kr
