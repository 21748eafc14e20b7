#pragma once
// Rays and small scenes for the GPU tracer tests: rays made the way the bakes make them, and
// stacks of one-triangle layers under a vertical ray whose hits are known exactly.
#include <cstdint>
#include <cstddef>
#include <vector>

#include "bake/tracer.h"
#include "mesh/mesh.h"
#include "mesh/mesh_utils.h"

namespace kr::test {

// A ray as the bakes make it: origin = point + normal * front (product first), direction =
// normal * -1, tmax given.
inline RayQuery batch_ray(Vec3f point, Vec3f normal, float front, float rear, float tmax, int32_t group = -1,
                          uint8_t ignore_backface = 0) {
    RayQuery q;
    q.origin = {point.x + normal.x * front, point.y + normal.y * front, point.z + normal.z * front};
    q.direction = {normal.x * -1.0f, normal.y * -1.0f, normal.z * -1.0f};
    q.tmax = tmax;
    q.point = point;
    q.normal = normal;
    q.front = front;
    q.rear = rear;
    q.group = group;
    q.ignore_backface = ignore_backface;
    return q;
}

// One triangle (0, 0, z), (1, 0, z), (0, 1, z), facing +z when `up`, else -z.
struct Layer {
    float z;
    bool up = true;
    int32_t group = -1;
};

inline Mesh layer_mesh(const std::vector<Layer>& layers) {
    Mesh m;
    m.objects = {"layers"};
    for (const Layer& l : layers) {
        const uint32_t base = static_cast<uint32_t>(m.positions.size());
        m.positions.push_back({0, 0, l.z});
        m.positions.push_back({1, 0, l.z});
        m.positions.push_back({0, 1, l.z});
        Triangle t;
        t.corners[0].position = base;
        t.corners[1].position = l.up ? base + 1 : base + 2;
        t.corners[2].position = l.up ? base + 2 : base + 1;
        m.triangles.push_back(t);
    }
    return m;
}

inline std::vector<int32_t> layer_groups(const std::vector<Layer>& layers) {
    std::vector<int32_t> g;
    for (const Layer& l : layers) g.push_back(l.group);
    return g;
}

// Ten rays from points spread over every low triangle along its interpolated normal, as a bake
// makes them, every other one ignoring back faces. The low mesh needs normals at every corner.
inline std::vector<RayQuery> surface_rays(const Mesh& low, float front, float rear) {
    std::vector<RayQuery> rays;
    const float tmax = rear + front;
    for (const Triangle& t : low.triangles)
        for (int i = 0; i < 4; ++i)
            for (int j = 0; i + j < 4; ++j) {
                const double b1 = (i + 0.3) / 4.6, b2 = (j + 0.4) / 4.6, b0 = 1 - b1 - b2;
                double p[3] = {0, 0, 0}, n[3] = {0, 0, 0};
                const double w[3] = {b0, b1, b2};
                for (int k = 0; k < 3; ++k) {
                    const Vec3f& pk = low.positions[t.corners[k].position];
                    const Vec3f& nk = low.normals[static_cast<size_t>(t.corners[k].normal)];
                    p[0] += w[k] * pk.x, p[1] += w[k] * pk.y, p[2] += w[k] * pk.z;
                    n[0] += w[k] * nk.x, n[1] += w[k] * nk.y, n[2] += w[k] * nk.z;
                }
                double u[3];
                if (!normalize_vec3d(n, u)) continue;
                rays.push_back(batch_ray({float(p[0]), float(p[1]), float(p[2])}, {float(u[0]), float(u[1]), float(u[2])},
                                         front, rear, tmax, -1, static_cast<uint8_t>(rays.size() % 2)));
            }
    return rays;
}

}  // namespace kr::test
