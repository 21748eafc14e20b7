// rays.hit's tracing: each client ray becomes the query of a surface point whose normal points
// against the ray, so the tracer's window along the normal is exactly [0, t_max] along the ray.
#include <algorithm>
#include <cmath>

#include "core/error.h"
#include "core/parallel.h"
#include "service/high_scene.h"
#include "service/unit_direction.h"

namespace kr::service {

void trace_hits(const HighScene& scene, const float* rays, uint64_t count, float t_max, bool ignore_backface,
                unsigned char* out, int threads) {
    if (!(t_max > 0 && std::isfinite(t_max))) throw Error("t_max must be a positive number");
    constexpr uint64_t kChunk = 4096;
    const Tracer& tracer = *scene.tracer;
    parallel_for(static_cast<int>((count + kChunk - 1) / kChunk), threads, [&](int chunk) {
        const uint64_t first = static_cast<uint64_t>(chunk) * kChunk;
        const uint64_t end = std::min(count, first + kChunk);
        for (uint64_t i = first; i < end; ++i) {
            out[i] = 0;
            const float* ray = rays + 6 * i;
            if (!std::isfinite(ray[0]) || !std::isfinite(ray[1]) || !std::isfinite(ray[2])) continue;
            Vec3f d;
            if (!unit_direction({ray[3], ray[4], ray[5]}, d)) continue;
            RayQuery q;
            q.origin = {ray[0], ray[1], ray[2]};
            q.direction = d;
            q.tmax = t_max;
            q.point = q.origin;
            q.normal = {-d.x, -d.y, -d.z};
            q.front = 0;
            q.rear = t_max;
            q.group = -1;
            q.ignore_backface = ignore_backface ? 1 : 0;
            if (tracer.trace(q).prim >= 0) out[i] = 1;
        }
    });
}

}  // namespace kr::service
