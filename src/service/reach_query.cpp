// Positions are floats: a surface through a point, rounded to floats, passes it within a unit or
// two in the last place of the coordinates there (the point's and the corners' of the triangle
// it lies on), and the tracer's hit point and its distance along the normal are rounded to floats
// too. So within four units in the last place of the largest coordinate in play (the point, the
// ray's start and the triangle found) a surface touches; beyond that its distance, measured from
// the point itself in double, is a distance single precision resolves.
//
// The ray starts behind the point, far enough that Embree's float test, whose error grows with
// the size of the triangles it tests, sees a surface through the point clearly ahead of the
// start: 2^-16 of the point's largest coordinate, or 2^-12 of the reach (no more of it than the
// traced mesh reaches, so a start beside a tiny mesh stays in the range the tracer takes), which
// is larger. The exact window then takes a surface up to two units in the last place behind the
// point: a surface through it is taken by at least one of two opposite queries, and whatever is
// taken lies within the touching band. The start decides nothing else: the distance is the
// point's own.
#include "service/reach_query.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bake/exact_triangle.h"
#include "service/closed_trace.h"
#include "service/float_steps.h"

namespace kr::service {

float largest_coordinate(const Mesh& mesh) {
    float largest = 0;
    for (const Vec3f& p : mesh.positions) largest = std::max(largest, largest_of(p));
    return largest;
}

ReachQuery::ReachQuery(const Vec3f& point, const Vec3f& direction, float reach, float extent, bool ignore_backface)
    : extent_(extent) {
    query_.point = point;
    query_.direction = direction;
    query_.normal = {-direction.x, -direction.y, -direction.z};
    query_.group = -1;
    query_.ignore_backface = ignore_backface ? 1 : 0;
    query_.origin = point;
    query_.tmax = 0;  // a miss until the set-up below succeeds
    length_ = std::sqrt(double(direction.x) * direction.x + double(direction.y) * direction.y +
                        double(direction.z) * direction.z);
    if (!(reach > 0) || !(length_ > 0) || !std::isfinite(length_)) return;

    const float point_magnitude = largest_of(point);
    const double start = std::max({double(point_magnitude) * 0x1p-16,
                                   std::min(double(reach) * length_, double(extent)) * 0x1p-12,
                                   double(std::numeric_limits<float>::min())});
    backoff_ = static_cast<float>(start / length_);
    query_.origin = {point.x - direction.x * backoff_, point.y - direction.y * backoff_,
                     point.z - direction.z * backoff_};
    start_magnitude_ = std::max(point_magnitude, largest_of(query_.origin));
    query_.tmax = backoff_ + reach;
    // The window along the normal (-direction) is s = -t |direction|^2 for a hit t beyond the
    // point: a distance behind the point is that distance x length in s, the reach as it always
    // was.
    query_.front = static_cast<float>(2 * float_step(start_magnitude_) * length_);
    query_.rear = reach;
}

bool ReachQuery::reaches(const Tracer& tracer, const Mesh& traced) const {
    return query_.tmax > 0 && hits_closed(tracer, traced, query_, extent_);
}

Reach ReachQuery::find(const Tracer& tracer, const Mesh& traced) const {
    Reach found;
    if (!(query_.tmax > 0)) return found;
    const RayHit hit = trace_closed(tracer, traced, query_, extent_);
    if (hit.prim < 0) return found;
    found.prim = hit.prim;

    const size_t prim = static_cast<size_t>(hit.prim);
    const Triangle& t = traced.triangles[prim];
    float magnitude = start_magnitude_;
    for (const Corner& c : t.corners) magnitude = std::max(magnitude, largest_of(traced.positions[c.position]));
    const double band = 4 * float_step(magnitude);
    // From the point itself: the ray's start is rounded, the point is not. A ray that runs nearly
    // along the triangle crosses its plane far beside it, where it does not meet it: then a
    // triangle that passes within the band of the point touches it, and one the ray passes
    // farther on lies where the trace found it.
    RayQuery from_point = query_;
    from_point.origin = query_.point;
    const exact::TriangleTest x = exact::triangle_test(traced, prim, from_point);
    double along = double(hit.t) - double(backoff_);
    if (x.det != 0) {
        const double crossing = x.t_num / x.det;
        const exact::D3 d = exact::widen(query_.direction);
        const exact::D3 at = {query_.point.x + d.x * crossing, query_.point.y + d.y * crossing,
                              query_.point.z + d.z * crossing};
        if (distance_to_triangle(traced, prim, at) <= band)
            along = crossing;
        else if (distance_to_triangle(traced, prim, exact::widen(query_.point)) <= band)
            along = 0;
    }
    if (along * length_ > band)
        found.distance = static_cast<float>(along);
    else
        found.touching = true;
    return found;
}

}  // namespace kr::service
