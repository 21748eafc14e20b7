#pragma once
// The one triangle mesh of korrin. Every reader produces one and every consumer reads one.
// Readers establish the invariants once (see mesh_invariants in the tests); consumers rely on
// them: triangles and objects not empty, every index in range, finite positions and UVs,
// unit normals, optional arrays either empty or exactly as long as their rule says.
#include <cstdint>
#include <string>
#include <vector>

namespace kr {

struct Vec3f {
    float x = 0, y = 0, z = 0;
};

struct Vec2d {
    double u = 0, v = 0;
};

struct Corner {
    uint32_t position = 0;
    int32_t uv = -1;      // -1: the corner has no UV
    int32_t normal = -1;  // -1: the corner has no normal
};

struct Triangle {
    Corner corners[3];
    uint32_t object = 0;
};

struct Mesh {
    std::vector<Vec3f> positions;
    std::vector<Vec2d> uvs;
    std::vector<Vec3f> normals;
    std::vector<Triangle> triangles;
    std::vector<std::string> objects;
    std::vector<std::string> materials;
    std::vector<uint32_t> triangle_materials;  // empty or one per triangle
    std::vector<std::string> blocks;
    std::vector<uint32_t> object_blocks;        // empty or one per object
    std::vector<std::string> match_names;       // empty or one per object
    std::vector<uint32_t> polygroups;           // empty or one per triangle
    std::vector<Vec3f> corner_colors;           // empty or three per triangle (3t + k)
};

}  // namespace kr
