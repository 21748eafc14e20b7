#pragma once
// The query that looks from a point along a direction for a surface within a reach, where a
// surface through the point itself counts, at distance 0. The tracers' window is open at both
// ends (a hit at t = 0 or exactly on the slab's face is refused, as the bakes need), so a query
// that starts on the surface it looks for would never find it: a low vertex lying on the high
// surface, or a high triangle lying on the low one. This query starts a little behind the point
// and takes a thin band around it as touching. What touches is judged where the surfaces meet:
// from the point's coordinates, the ray's start and the corners of the triangle found, never from
// other parts of the mesh, so a distance single precision resolves there is reported as it is.
#include <cstdint>

#include "bake/tracer.h"
#include "mesh/mesh.h"

namespace kr::service {

// The largest absolute coordinate of the mesh's positions: how far from the origin a vertex on a
// ray can lie (closed_trace.h), and a bound of how far behind the point a query starts.
float largest_coordinate(const Mesh& mesh);

// What a ReachQuery found: the triangle and the distance from the point along the direction (in
// units of its length), 0 when the surface touches the point. prim -1: nothing within the reach.
struct Reach {
    int32_t prim = -1;
    float distance = 0;
    bool touching = false;
};

class ReachQuery {
public:
    // From `point` along `direction` (used as given: distances are in units of its length, as
    // the tracer's t is) up to `reach`. A reach that is not above 0 gives a query every tracer
    // misses: a cage of zero width holds nothing, not even a surface through the point.
    // `extent` is largest_coordinate of the traced mesh.
    ReachQuery(const Vec3f& point, const Vec3f& direction, float reach, float extent, bool ignore_backface);

    const RayQuery& query() const { return query_; }

    // The nearest surface of `traced` (the mesh `tracer` was built over) that the query reaches,
    // traced without falling through a vertex (trace_closed).
    Reach find(const Tracer& tracer, const Mesh& traced) const;

    // find(...).prim >= 0: any surface within the window reaches, touching or not.
    bool reaches(const Tracer& tracer, const Mesh& traced) const;

private:
    RayQuery query_;
    float extent_ = 0;
    double length_ = 0;          // |direction|
    float backoff_ = 0;          // how far behind the point the ray starts, in units of the direction
    float start_magnitude_ = 0;  // the largest coordinate of the point and of the ray's start
};

}  // namespace kr::service
