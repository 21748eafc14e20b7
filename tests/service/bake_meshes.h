#pragma once
// Small bake inputs built in memory: a unit square with UVs (the low mesh) and a shallow tent
// over it (the high mesh), and the store entries a job resolves them to.
#include <memory>
#include <string>

#include "mesh/mesh.h"
#include "service/job_meshes.h"

namespace kr::service::test {

// A unit square at z = 0 in one object; without UVs a bake's preparation refuses it.
inline Mesh square(const std::string& object = "L", bool uvs = true) {
    Mesh m;
    m.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    m.normals = {{0, 0, 1}};
    const auto uv = [uvs](int32_t i) { return uvs ? i : -1; };
    m.triangles = {Triangle{{{0, uv(0), 0}, {1, uv(1), 0}, {2, uv(2), 0}}, 0},
                   Triangle{{{0, uv(0), 0}, {2, uv(2), 0}, {3, uv(3), 0}}, 0}};
    if (uvs) m.uvs = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    m.objects = {object};
    return m;
}

// Four triangles over the square's margin, meeting at an apex raised by `lift`.
inline Mesh tent(const std::string& object = "H", float lift = 0.005f) {
    Mesh m;
    m.positions = {{-0.1f, -0.1f, 0}, {1.1f, -0.1f, 0}, {1.1f, 1.1f, 0}, {-0.1f, 1.1f, 0}, {0.5f, 0.5f, lift}};
    for (uint32_t k = 0; k < 4; ++k) m.triangles.push_back(Triangle{{{k, -1, -1}, {(k + 1) % 4, -1, -1}, {4, -1, -1}}, 0});
    m.objects = {object};
    return m;
}

inline std::shared_ptr<StoredMesh> stored_mesh(Mesh mesh) {
    auto s = std::make_shared<StoredMesh>();
    s->mesh = std::move(mesh);
    return s;
}

inline ResolvedMesh resolved(const std::string& key, uint64_t id, Mesh mesh) {
    return {key, id, stored_mesh(std::move(mesh))};
}

}  // namespace kr::service::test
