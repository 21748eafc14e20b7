#pragma once
// The query that looks from a point along a direction for a surface within a reach, where a
// surface through the point itself counts, at distance 0. The tracers' window is open at both
// ends (a hit at t = 0 or exactly on the slab's face is refused, as the bakes need), so a query
// that starts on the surface it looks for would never find it: a low vertex lying on the high
// surface, or a high triangle lying on the low one. This query starts a little behind the point
// and takes a thin band behind it as touching.
#include "bake/tracer.h"
#include "mesh/mesh.h"

namespace kr::service {

// The largest absolute coordinate of the mesh's positions: with the point's own coordinates, the
// magnitude whose float resolution decides what touches.
float largest_coordinate(const Mesh& mesh);

class ReachQuery {
public:
    // From `point` along `direction` (used as given: distances are in units of its length, as
    // the tracer's t is) up to `reach`. A reach that is not above 0 gives a query every tracer
    // misses: a cage of zero width holds nothing, not even a surface through the point.
    // `extent` is largest_coordinate of the traced mesh.
    ReachQuery(const Vec3f& point, const Vec3f& direction, float reach, float extent, bool ignore_backface);

    const RayQuery& query() const { return query_; }

    // The distance from the point of a hit of query(): 0 for a surface within the touching band
    // on either side of the point.
    float distance(const RayHit& hit) const;

private:
    RayQuery query_;
    float backoff_ = 0;  // how far behind the point the ray starts, in units of the direction
    float band_ = 0;     // the touching band, in the same units
};

}  // namespace kr::service
