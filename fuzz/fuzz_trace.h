#pragma once
// The tracer on a mesh a reader accepted, the way a bake meets it: the range check the bake
// runs first, then, whatever that check said, rays from the mesh's own vertices with distances
// scaled by its bounding box. Embree stops the process on a ray it cannot take, so every such
// ray must come back from the tracer as a kr::Error instead; and a mesh the range check accepts
// must never make a ray the tracer refuses.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bake/embree_tracer.h"
#include "bake/trace_range.h"
#include "core/error.h"
#include "mesh/mesh_utils.h"

namespace kr::fuzz {

inline void trace_mesh(const Mesh& mesh) {
    // Small meshes only: a scene per input is what keeps the harness slow.
    if (mesh.triangles.empty() || mesh.triangles.size() > 2048) return;
    bool accepted = true;
    try {
        check_mesh_trace_range(mesh, "high");
    } catch (const Error&) {
        accepted = false;
    }
    const float front = 0.01f * static_cast<float>(mesh_largest_side(mesh));
    accepted = accepted && front <= kTraceRange;
    std::unique_ptr<Tracer> tracer;
    try {
        tracer = make_embree_tracer_for_transfer(mesh, {});
    } catch (const Error&) {
        return;
    }
    const size_t rays = std::min<size_t>(mesh.positions.size(), 64);
    for (size_t i = 0; i < rays; ++i) {
        const Vec3f& p = mesh.positions[i];
        RayQuery q;
        q.point = p;
        q.normal = {0, 0, 1};
        q.origin = {p.x, p.y, p.z + front};
        q.direction = {0, 0, -1};
        q.front = q.rear = front;
        q.tmax = front + front;
        try {
            (void)tracer->trace(q);
        } catch (const Error& e) {
            if (accepted) {
                std::fprintf(stderr, "the tracer refused a ray of an accepted mesh: %s\n", e.what());
                std::abort();
            }
        }
    }
}

}  // namespace kr::fuzz
