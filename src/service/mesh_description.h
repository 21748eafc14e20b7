#pragma once
// The client's description of a mesh whose arrays lie in its memory or in a section.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kr::service {

// An array in the client's memory or section: `count` elements from byte offset `at`.
struct ArrayRef {
    uint64_t at = 0;
    uint64_t count = 0;
};

enum class NormalsDomain : int { point = 0, face = 1, corner = 2 };

// One client object whose arrays lie in the client's memory or a section.
struct ObjectDesc {
    std::string name;
    std::optional<std::string> match;
    std::array<double, 16> matrix{};
    std::array<double, 9> normal_matrix{};
    uint64_t vertices = 0;
    uint64_t corners = 0;
    uint64_t faces = 0;
    ArrayRef positions, corner_verts, face_starts, normals;
    std::optional<ArrayRef> ngon_triangles, ngon_faces, uvs;
    NormalsDomain normals_domain = NormalsDomain::point;
    std::optional<std::vector<std::string>> materials;
    std::optional<ArrayRef> material_index, polygroups, colors;
};

}  // namespace kr::service
