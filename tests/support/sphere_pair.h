#pragma once
// The Normal bake benchmark's displaced cube-sphere pair at a test's size: a low sphere of
// 16 x 16 quads per cube face (3,072 triangles, smooth normals, UVs in a 3 x 2 atlas) and a
// high one of 64 x 64 quads per face (49,152 triangles with vertex normals) whose radius waves
// by up to 0.006. Written by the benchmark's own generator.
#include <filesystem>

namespace kr::test {

struct SpherePair {
    std::filesystem::path low;
    std::filesystem::path high;
};

// Writes low.obj and high.obj into `folder`, which is created when missing; the high sphere has
// `high_per_face` x `high_per_face` quads per cube face.
SpherePair displaced_sphere_pair(const std::filesystem::path& folder, int high_per_face = 64);

}  // namespace kr::test
