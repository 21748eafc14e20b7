#pragma once
// The walk of a glTF scene's node tree into mesh instances with their world transforms.
#include <cstdint>
#include <string>

#include "mesh/gltf_document.h"

namespace kr::gltf {

// One node that carries a mesh, in traversal order.
struct GltfInstance {
    uint32_t node = 0;
    double world[3][4] = {};         // rows 0..2: linear part in columns 0..2, translation in 3
    double normal_matrix[3][3] = {};  // inverse transpose of the linear part; set when normals_ok
    bool mirrored = false;            // negative determinant: corners are swapped to keep facing
    bool normals_ok = false;          // determinant finite and of magnitude above 1e-300
    uint64_t triangles = 0;           // filled by the first pass
    uint64_t uv_triangles = 0;
};

// Depth-first pre-order walk from the default scene's roots (else the first scene's, else
// every node without a parent): parents before children, siblings in document order.
// Throws kr::Error for a missing node, a node reached twice, nesting deeper than 256,
// GPU instancing and a transform that is not finite.
Vector<GltfInstance> collect_gltf_instances(const Document& doc, const std::string& name);

}  // namespace kr::gltf
