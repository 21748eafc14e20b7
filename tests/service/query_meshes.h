#pragma once
// Small meshes whose cage answers are known, shared by the mesh queries' geometry tests: a
// tessellated square, a cube and a bevelled crate, turned or moved.
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "mesh/mesh.h"
#include "service/high_scene.h"
#include "service/requests.h"

namespace kr::service::test {

// A square of n x n quads from -half to +half in x and y at height z, facing +z (or -z).
inline Mesh plane(int n, float half, float z, bool up = true) {
    Mesh m;
    m.objects = {"plane"};
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) m.positions.push_back({-half + 2 * half * x / n, -half + 2 * half * y / n, z});
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const uint32_t a = static_cast<uint32_t>(y * (n + 1) + x), b = a + 1, c = a + n + 2, d = a + n + 1;
            for (const auto& tri : {std::array<uint32_t, 3>{a, b, c}, std::array<uint32_t, 3>{a, c, d}}) {
                Triangle t;
                for (int k = 0; k < 3; ++k) t.corners[k].position = tri[up ? k : 2 - k];
                m.triangles.push_back(t);
            }
        }
    return m;
}

// Triangles of quads, each split along its 2-4 diagonal, as the OBJ reader splits it.
inline Mesh from_quads(const std::vector<Vec3f>& positions, const std::vector<std::array<uint32_t, 4>>& quads) {
    Mesh m;
    m.objects = {"o"};
    m.positions = positions;
    for (const auto& q : quads)
        for (const auto& tri :
             {std::array<uint32_t, 3>{q[0], q[1], q[3]}, std::array<uint32_t, 3>{q[1], q[2], q[3]}}) {
            Triangle t;
            for (int k = 0; k < 3; ++k) t.corners[k].position = tri[k];
            m.triangles.push_back(t);
        }
    return m;
}

// The cube from -1 to 1, facing outwards; position 7 is the corner (1, 1, 1).
inline Mesh cube() {
    return from_quads(
        {{-1, -1, -1}, {-1, -1, 1}, {-1, 1, -1}, {-1, 1, 1}, {1, -1, -1}, {1, -1, 1}, {1, 1, -1}, {1, 1, 1}},
        {{4, 6, 7, 5}, {0, 1, 3, 2}, {2, 3, 7, 6}, {0, 4, 5, 1}, {1, 5, 7, 3}, {0, 2, 6, 4}});
}

// A cube from -1 to 1 with its edges and corners bevelled by `bevel`: 24 positions, each a
// corner of one of the six flat faces; 6 flat faces, 12 edge strips and 8 corner triangles, 44
// triangles in all, facing outwards.
inline Mesh bevelled_crate(float bevel) {
    Mesh m;
    m.objects = {"crate"};
    const float in = 1 - bevel;
    // Position of the flat face on axis `a` at side `s`, at the signs `u`, `v` of the next two axes.
    const auto index = [](int a, int s, int u, int v) {
        return static_cast<uint32_t>(8 * a + 4 * (s > 0) + 2 * (u > 0) + (v > 0));
    };
    for (int a = 0; a < 3; ++a)
        for (const int s : {-1, 1})
            for (const int u : {-1, 1})
                for (const int v : {-1, 1}) {
                    float c[3];
                    c[a] = static_cast<float>(s);
                    c[(a + 1) % 3] = in * static_cast<float>(u);
                    c[(a + 2) % 3] = in * static_cast<float>(v);
                    m.positions.push_back({c[0], c[1], c[2]});
                }
    // A convex polygon around the origin, fanned and wound so that it faces away from the origin.
    const auto polygon = [&m](std::vector<uint32_t> ring) {
        const auto& p = m.positions;
        for (size_t k = 1; k + 1 < ring.size(); ++k) {
            std::array<uint32_t, 3> tri{ring[0], ring[k], ring[k + 1]};
            const Vec3f a = p[tri[0]], b = p[tri[1]], c = p[tri[2]];
            const float ex = b.x - a.x, ey = b.y - a.y, ez = b.z - a.z, gx = c.x - a.x, gy = c.y - a.y, gz = c.z - a.z;
            const float nx = ey * gz - ez * gy, ny = ez * gx - ex * gz, nz = ex * gy - ey * gx;
            if (nx * a.x + ny * a.y + nz * a.z < 0) std::swap(tri[1], tri[2]);
            Triangle t;
            for (int j = 0; j < 3; ++j) t.corners[j].position = tri[j];
            m.triangles.push_back(t);
        }
    };
    for (int a = 0; a < 3; ++a)
        for (const int s : {-1, 1})
            polygon({index(a, s, -1, -1), index(a, s, 1, -1), index(a, s, 1, 1), index(a, s, -1, 1)});
    // Edge strips between face (a, s) and face (b, t) of the next axis b = a + 1.
    for (int a = 0; a < 3; ++a) {
        const int b = (a + 1) % 3;
        for (const int s : {-1, 1})
            for (const int t : {-1, 1}) {
                // On face (a, s) the b sign is u; on face (b, t) the a sign is its v (a = b + 2).
                polygon({index(a, s, t, -1), index(a, s, t, 1), index(b, t, 1, s), index(b, t, -1, s)});
            }
    }
    for (const int sx : {-1, 1})
        for (const int sy : {-1, 1})
            for (const int sz : {-1, 1}) {
                const int signs[3] = {sx, sy, sz};
                std::vector<uint32_t> corner;
                for (int a = 0; a < 3; ++a) corner.push_back(index(a, signs[a], signs[(a + 1) % 3], signs[(a + 2) % 3]));
                polygon(corner);
            }
    return m;
}

// Every position turned about the axis (1, 2, 3) by 0.7 radians, in double, rounded to floats:
// what lay exactly on a plane now lies on it only to within the floats' rounding.
inline Mesh turned(Mesh m) {
    const double len = std::sqrt(14.0), x = 1 / len, y = 2 / len, z = 3 / len;
    const double c = std::cos(0.7), s = std::sin(0.7), k = 1 - c;
    const double r[3][3] = {{c + x * x * k, x * y * k - z * s, x * z * k + y * s},
                            {y * x * k + z * s, c + y * y * k, y * z * k - x * s},
                            {z * x * k - y * s, z * y * k + x * s, c + z * z * k}};
    for (Vec3f& p : m.positions) {
        const double v[3] = {p.x, p.y, p.z};
        p = {static_cast<float>(r[0][0] * v[0] + r[0][1] * v[1] + r[0][2] * v[2]),
             static_cast<float>(r[1][0] * v[0] + r[1][1] * v[1] + r[1][2] * v[2]),
             static_cast<float>(r[2][0] * v[0] + r[2][1] * v[1] + r[2][2] * v[2])};
    }
    return m;
}

// Every position moved by (dx, dy, dz), rounded to floats where the mesh then lies.
inline Mesh moved(Mesh m, float dx, float dy, float dz) {
    for (Vec3f& p : m.positions) p = {p.x + dx, p.y + dy, p.z + dz};
    return m;
}

inline std::shared_ptr<HighScene> scene_of(const std::vector<Mesh>& meshes) {
    std::vector<const Mesh*> list;
    for (const Mesh& m : meshes) list.push_back(&m);
    return make_high_scene(list);
}

// The cage queries' settings with absolute distances.
inline FieldsSettings fields_within(double distance, bool ignore_backface) {
    FieldsSettings s;
    s.max_distance = distance;
    s.relative_scale = false;
    s.ignore_backface = ignore_backface;
    return s;
}

inline CageSettings cage(double front, double rear) {
    CageSettings s;
    s.front = front;
    s.rear = rear;
    s.relative_scale = false;
    return s;
}

}  // namespace kr::service::test
