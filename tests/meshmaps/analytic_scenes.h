#pragma once
// Small meshes whose secondary-ray answers are known in closed form: axis-aligned quads
// (floors, ceilings, walls, slabs) and smooth spheres, for the mesh-maps evaluator and field
// tests.
#include <cmath>
#include <cstdint>
#include <numbers>

#include "mesh/mesh.h"

namespace kr::test {

// A quad of two triangles with corners a, b, c, d in order; the triangles are wound so that
// the face normal is (b - a) x (d - a). Every corner carries that unit normal (when `normal`
// is given) and the UVs of a rectangle [u0, u1] x [v0, v1], a at (u0, v0), b at (u1, v0).
inline void add_quad(Mesh& m, Vec3f a, Vec3f b, Vec3f c, Vec3f d, uint32_t object = 0, const Vec3f* normal = nullptr,
                     double u0 = 0, double v0 = 0, double u1 = 1, double v1 = 1) {
    const auto p = static_cast<uint32_t>(m.positions.size());
    const auto uv = static_cast<int32_t>(m.uvs.size());
    m.positions.insert(m.positions.end(), {a, b, c, d});
    m.uvs.insert(m.uvs.end(), {{u0, v0}, {u1, v0}, {u1, v1}, {u0, v1}});
    int32_t nrm = -1;
    if (normal != nullptr) {
        nrm = static_cast<int32_t>(m.normals.size());
        m.normals.push_back(*normal);
    }
    const uint32_t order[2][3] = {{0, 1, 2}, {0, 2, 3}};
    for (const auto& o : order) {
        Triangle t;
        for (int k = 0; k < 3; ++k) t.corners[k] = Corner{p + o[k], uv + static_cast<int32_t>(o[k]), nrm};
        t.object = object;
        m.triangles.push_back(t);
    }
    while (m.objects.size() <= object) m.objects.push_back("object" + std::to_string(m.objects.size()));
}

// A horizontal square at height y, half side `half`, facing up (+y) or down.
inline void add_horizontal(Mesh& m, float y, float half, bool up, uint32_t object = 0) {
    const Vec3f n{0, up ? 1.0f : -1.0f, 0};
    if (up) add_quad(m, {-half, y, half}, {half, y, half}, {half, y, -half}, {-half, y, -half}, object, &n);
    else add_quad(m, {-half, y, -half}, {half, y, -half}, {half, y, half}, {-half, y, half}, object, &n);
}

// A sphere of radius r around the origin from `rings` x `segments` quads (poles as fans of
// degenerate-free triangles), corner normals radial, UVs by longitude and latitude. With
// `inward` the triangles and normals face the centre.
inline Mesh uv_sphere(float r, int rings, int segments, bool inward) {
    Mesh m;
    m.objects = {"sphere"};
    for (int i = 0; i <= rings; ++i) {
        const double theta = std::numbers::pi * i / rings;
        for (int j = 0; j <= segments; ++j) {
            const double phi = 2.0 * std::numbers::pi * j / segments;
            const Vec3f n{static_cast<float>(std::sin(theta) * std::cos(phi)), static_cast<float>(std::cos(theta)),
                          static_cast<float>(std::sin(theta) * std::sin(phi))};
            m.positions.push_back({r * n.x, r * n.y, r * n.z});
            m.normals.push_back(inward ? Vec3f{-n.x, -n.y, -n.z} : n);
            m.uvs.push_back({double(j) / segments, 1.0 - double(i) / rings});
        }
    }
    const int row = segments + 1;
    auto add = [&](int a, int b, int c) {
        Triangle t;
        const int idx[3] = {a, inward ? c : b, inward ? b : c};
        for (int k = 0; k < 3; ++k)
            t.corners[k] = Corner{static_cast<uint32_t>(idx[k]), idx[k], idx[k]};
        m.triangles.push_back(t);
    };
    for (int i = 0; i < rings; ++i) {
        for (int j = 0; j < segments; ++j) {
            const int a = i * row + j, b = a + 1, c = a + row, d = c + 1;
            // Seen from outside, (a, d, c) and (a, b, d) wind counter-clockwise; at the poles
            // one of them has two corners on the pole and is left out.
            if (i != rings - 1) add(a, d, c);
            if (i != 0) add(a, b, d);
        }
    }
    return m;
}

}  // namespace kr::test
