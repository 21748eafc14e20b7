// Positions are floats, good to about 2^-24 of the largest coordinate in play (the point's or
// the traced mesh's), and the tracer's hit point and its distance along the normal are rounded
// to floats too: a surface through the point comes back a few units in the last place on either
// side of it. Within 2^-20 of that magnitude (16 units in the last place and more) a surface
// touches. The ray starts 2^-16 of it behind the point, far enough that Embree's float test
// sees the touching surface clearly ahead of the origin; the exact window then keeps only what
// lies beyond the band behind the point.
#include "service/reach_query.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kr::service {

float largest_coordinate(const Mesh& mesh) {
    float largest = 0;
    for (const Vec3f& p : mesh.positions)
        largest = std::max({largest, std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
    return largest;
}

ReachQuery::ReachQuery(const Vec3f& point, const Vec3f& direction, float reach, float extent, bool ignore_backface) {
    query_.point = point;
    query_.direction = direction;
    query_.normal = {-direction.x, -direction.y, -direction.z};
    query_.group = -1;
    query_.ignore_backface = ignore_backface ? 1 : 0;
    query_.origin = point;
    query_.tmax = 0;  // a miss until the set-up below succeeds
    const double length = std::sqrt(double(direction.x) * direction.x + double(direction.y) * direction.y +
                                    double(direction.z) * direction.z);
    if (!(reach > 0) || !(length > 0) || !std::isfinite(length)) return;

    const float magnitude = std::max({std::fabs(point.x), std::fabs(point.y), std::fabs(point.z), extent});
    const double band = std::max(double(magnitude) * 0x1p-20, double(std::numeric_limits<float>::min()));
    backoff_ = static_cast<float>(16 * band / length);
    band_ = static_cast<float>(band / length);
    query_.origin = {point.x - direction.x * backoff_, point.y - direction.y * backoff_,
                     point.z - direction.z * backoff_};
    query_.tmax = backoff_ + reach;
    // The window along the normal (-direction) is s = -t |direction|^2 for a hit t beyond the
    // point: the band behind the point is band x length in s, the reach as it always was.
    query_.front = static_cast<float>(band * length);
    query_.rear = reach;
}

float ReachQuery::distance(const RayHit& hit) const {
    const float beyond = hit.t - backoff_;
    return beyond > band_ ? beyond : 0.0f;
}

}  // namespace kr::service
