// The distances along a normal to the high surface. Inwards the first hit counts; outwards,
// with ignore_backface, a face turned inwards (met from behind its front side) is stepped
// over, so the reach found is that of the outer shell. Both searches start at the point itself,
// so a surface through it is found at distance 0 (ReachQuery); the steps of the march start
// on the face just passed, which they exclude, and look strictly beyond it.
#include <cmath>
#include <limits>

#include "service/cage_fields.h"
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

    const ReachQuery inward(p, {-n.x, -n.y, -n.z}, r, scene.extent, ignore_backface);
    const RayHit in_hit = tracer.trace(inward.query());
    if (in_hit.prim >= 0) out[1] = inward.distance(in_hit);

    const ReachQuery outward(p, n, r, scene.extent, false);
    float travelled = 0;
    Vec3f origin = p;
    int32_t excluded = -1;
    for (int step = 0; step < 16 && r > travelled; ++step) {
        const RayHit hit = step == 0 ? tracer.trace(outward.query())
                                     : tracer.trace_excluding(along(origin, n, r - travelled, false), excluded);
        if (hit.prim < 0) return;
        const float found = step == 0 ? outward.distance(hit) : hit.t;
        bool facing_out = true;
        if (ignore_backface) {
            const Triangle& t = high.triangles[static_cast<size_t>(hit.prim)];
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
            return;
        }
        travelled += found;
        origin = {p.x + n.x * travelled, p.y + n.y * travelled, p.z + n.z * travelled};
        excluded = hit.prim;
    }
}

}  // namespace kr::service
