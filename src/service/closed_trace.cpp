// The companion's offset: Embree's edge values near a vertex carry rounding of about 2^-24 of
// the ray's coordinates and of its distance to the vertex (the corners are taken relative to the
// ray's origin), a few units in the last place. 2^-17 of the larger of the origin's largest
// coordinate and the ray's length (no more of it than the mesh reaches) is over a hundred of
// them, so the companion passes the vertex clearly inside one triangle of the fan, and its
// origin moves by more than its own rounding. It is still far below any feature a cage query
// measures, so elsewhere it meets the surface the ray meets, or its neighbour across an edge the
// ray passes within that offset.
#include "service/closed_trace.h"

#include <algorithm>
#include <cmath>

#include "bake/trace_range.h"

namespace kr::service {
namespace {

// `query` with its origin moved across its direction; false when there is no such ray (no
// direction, or an origin the tracer does not take).
bool companion(const RayQuery& query, float extent, RayQuery& beside) {
    if (!(query.tmax > 0)) return false;
    const double d[3] = {query.direction.x, query.direction.y, query.direction.z};
    const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (!(length > 0) || !std::isfinite(length)) return false;
    // Across the direction: its cross product with the axis it leans on least.
    int axis = 0;
    for (int i = 1; i < 3; ++i)
        if (std::fabs(d[i]) < std::fabs(d[axis])) axis = i;
    double a[3] = {0, 0, 0};
    a[axis] = 1;
    const double across[3] = {d[1] * a[2] - d[2] * a[1], d[2] * a[0] - d[0] * a[2], d[0] * a[1] - d[1] * a[0]};
    const double across_length =
        std::sqrt(across[0] * across[0] + across[1] * across[1] + across[2] * across[2]);
    if (!(across_length > 0)) return false;
    const Vec3f& o = query.origin;
    const double reach = std::min(double(query.tmax) * length, double(extent));
    const double magnitude = std::max({double(std::fabs(o.x)), double(std::fabs(o.y)), double(std::fabs(o.z)), reach});
    const double offset = magnitude * 0x1p-17 / across_length;
    beside = query;
    beside.origin = {static_cast<float>(o.x + across[0] * offset), static_cast<float>(o.y + across[1] * offset),
                     static_cast<float>(o.z + across[2] * offset)};
    return std::isfinite(offset) && ray_within_trace_limits(beside);
}

RayHit trace_one(const Tracer& tracer, const RayQuery& query, int32_t exclude) {
    return exclude >= 0 ? tracer.trace_excluding(query, exclude) : tracer.trace(query);
}

// The companion's hit where it counts for `query`: within the query's own window, recomputed on
// the query's ray; prim -1 otherwise.
RayHit companion_hit(const Tracer& tracer, const RayQuery& query, float extent, int32_t exclude) {
    RayQuery beside;
    if (!companion(query, extent, beside)) return {};
    RayHit other = trace_one(tracer, beside, exclude);
    return other.prim >= 0 && tracer.verify_hit(query, other) ? other : RayHit{};
}

}  // namespace

RayHit trace_closed(const Tracer& tracer, const RayQuery& query, float extent, int32_t exclude) {
    const RayHit own = trace_one(tracer, query, exclude);
    const RayHit other = companion_hit(tracer, query, extent, exclude);
    if (other.prim < 0 || other.prim == own.prim) return own;
    return own.prim >= 0 && !(other.t < own.t) ? own : other;
}

bool hits_closed(const Tracer& tracer, const RayQuery& query, float extent) {
    return tracer.trace(query).prim >= 0 || companion_hit(tracer, query, extent, -1).prim >= 0;
}

}  // namespace kr::service
