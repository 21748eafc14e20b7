// The distances along a normal to the high surface. Inwards the first hit counts; outwards,
// with ignore_backface, a face turned inwards (met from behind its front side) is stepped
// over, so the reach found is that of the outer shell. Both searches start at the point itself,
// so a surface through it is found at distance 0 (ReachQuery); the steps of the march start
// on the face just passed, which they exclude, and look strictly beyond it. Every ray is traced
// so that it cannot fall through a vertex (trace_closed).
#include <cmath>
#include <limits>

#include "service/cage_fields.h"
#include "service/closed_trace.h"
#include "service/reach_query.h"

namespace kr::service {
namespace {

RayQuery along(const Vec3f& origin, const Vec3f& direction, float distance, bool ignore_backface) {
    RayQuery q;
    q.origin = origin;
    q.direction = direction;
    q.tmax = distance;
    q.point = origin;
    q.normal = {-direction.x, -direction.y, -direction.z};
    q.front = 0;
    q.rear = distance;
    q.group = -1;
    q.ignore_backface = ignore_backface ? 1 : 0;
    return q;
}

}  // namespace

void surface_distances(const HighScene& scene, const Vec3f& p, const Vec3f& n, float r, bool ignore_backface,
                       float out[2]) {
    const Tracer& tracer = *scene.tracer;
    const Mesh& high = scene.mesh;
    constexpr float kInf = std::numeric_limits<float>::infinity();
    out[0] = kInf;
    out[1] = kInf;
    if (n.x * n.x + n.y * n.y + n.z * n.z == 0) return;

    // A surface through the point is at 0 both ways, whichever side of it the rounding put the
    // surface: one of the two queries may be the only one to take it. Both apply the same rule to
    // it (with ignore_backface, a face turned outwards), so they agree on which surface counts.
    const Reach in = ReachQuery(p, {-n.x, -n.y, -n.z}, r, scene.extent, ignore_backface).find(tracer, high);
    if (in.touching) {
        out[0] = out[1] = 0;
        return;
    }
    if (in.prim >= 0) out[1] = in.distance;

    const Reach first = ReachQuery(p, n, r, scene.extent, false).find(tracer, high);
    float travelled = 0;
    Vec3f origin = p;
    int32_t excluded = -1;
    for (int step = 0; step < 16 && r > travelled; ++step) {
        int32_t prim = first.prim;
        float found = first.distance;
        if (step > 0) {
            const RayHit hit =
                trace_closed(tracer, high, along(origin, n, r - travelled, false), scene.extent, excluded);
            prim = hit.prim;
            found = hit.t;
        }
        if (prim < 0) return;
        bool facing_out = true;
        if (ignore_backface) {
            const Triangle& t = high.triangles[static_cast<size_t>(prim)];
            const Vec3f p0 = high.positions[t.corners[0].position];
            const Vec3f p1 = high.positions[t.corners[1].position];
            const Vec3f p2 = high.positions[t.corners[2].position];
            const float ex = p1.x - p0.x, ey = p1.y - p0.y, ez = p1.z - p0.z;
            const float gx = p2.x - p0.x, gy = p2.y - p0.y, gz = p2.z - p0.z;
            const float fx = ey * gz - ez * gy, fy = ez * gx - ex * gz, fz = ex * gy - ey * gx;
            facing_out = fx * n.x + fy * n.y + fz * n.z > 0;
        }
        if (facing_out) {
            out[0] = travelled + found;
            if (step == 0 && first.touching) out[1] = 0;
            return;
        }
        travelled += found;
        origin = {p.x + n.x * travelled, p.y + n.y * travelled, p.z + n.z * travelled};
        excluded = prim;
    }
}

}  // namespace kr::service
