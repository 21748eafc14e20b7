// The companion's offset: Embree's edge values near a vertex carry rounding of about 2^-24 of
// the ray's coordinates and of its distance to the vertex (the corners are taken relative to the
// ray's origin), a few units in the last place. 2^-17 of the larger of the origin's largest
// coordinate and the ray's length (no more of it than the mesh reaches) is over a hundred of
// them, so the companion passes the vertex clearly inside one triangle of the fan, and its
// origin moves by more than its own rounding. That is far more than the rounding it makes up
// for, so what the companion meets is only a candidate: it counts where the query's own ray
// passes through that triangle, to within the rounding at the crossing. A ray through a vertex
// passes through every triangle of the fan; a ray beside an edge, a hole or a cut by more than
// that rounding passes through none of what the companion meets there.
#include "service/closed_trace.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bake/exact_triangle.h"
#include "bake/trace_range.h"
#include "service/float_steps.h"

namespace kr::service {
namespace {

// How far a point of the triangle's plane lies outside the triangle: 0 inside or on its
// boundary, else the distance to the nearest of its edges.
double distance_outside(const exact::TriangleTest& x, double u, double v, const exact::D3& p) {
    if (u >= 0 && v >= 0 && (1 - u) - v >= 0) return 0;
    const exact::D3 corners[3] = {x.p0, x.p1, x.p2};
    double nearest = std::numeric_limits<double>::infinity();
    for (int i = 0; i < 3; ++i) {
        const exact::D3& a = corners[i];
        const exact::D3 edge = exact::sub(corners[(i + 1) % 3], a);
        const exact::D3 to_p = exact::sub(p, a);
        const double span = exact::dot(edge, edge);
        const double w = span > 0 ? std::clamp(exact::dot(edge, to_p) / span, 0.0, 1.0) : 0.0;
        const exact::D3 off = {to_p.x - edge.x * w, to_p.y - edge.y * w, to_p.z - edge.z * w};
        nearest = std::min(nearest, std::sqrt(exact::dot(off, off)));
    }
    return nearest;
}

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

// The triangle the companion meets, where the query's own ray meets it; prim -1 otherwise.
RayHit companion_hit(const Tracer& tracer, const Mesh& traced, const RayQuery& query, float extent,
                     int32_t exclude) {
    RayQuery beside;
    if (!companion(query, extent, beside)) return {};
    const RayHit other = trace_one(tracer, beside, exclude);
    return other.prim >= 0 ? own_ray_hit(traced, query, other.prim) : RayHit{};
}

}  // namespace

RayHit own_ray_hit(const Mesh& mesh, const RayQuery& query, int32_t prim) {
    if (prim < 0 || static_cast<size_t>(prim) >= mesh.triangles.size() || !(query.tmax > 0)) return {};
    const exact::TriangleTest x = exact::triangle_test(mesh, static_cast<size_t>(prim), query);
    if (x.det == 0) return {};
    const double u = x.u_num / x.det;
    const double v = x.v_num / x.det;
    const double t = x.t_num / x.det;
    if (!std::isfinite(u) || !std::isfinite(v) || !std::isfinite(t)) return {};
    RayHit hit;
    hit.prim = prim;
    hit.u = static_cast<float>(u);
    hit.v = static_cast<float>(v);
    hit.t = static_cast<float>(t);
    if (!(hit.t > 0 && hit.t < query.tmax)) return {};
    const exact::D3 d = exact::widen(query.direction);
    if (query.ignore_backface != 0 && exact::dot(exact::cross(x.e1, x.e2), d) >= 0) return {};

    const exact::D3 p = {x.p0.x + x.e1.x * u + x.e2.x * v, x.p0.y + x.e1.y * u + x.e2.y * v,
                         x.p0.z + x.e1.z * u + x.e2.z * v};
    const double magnitude = std::max({std::fabs(p.x), std::fabs(p.y), std::fabs(p.z), double(largest_of(query.origin)),
                                       t * std::sqrt(exact::dot(d, d))});
    if (!(distance_outside(x, u, v, p) <= 4 * float_step(magnitude))) return {};

    const double s = exact::dot(exact::sub(p, exact::widen(query.point)), exact::widen(query.normal));
    if (!(-double(query.rear) < s && s < double(query.front))) return {};
    return hit;
}

RayHit trace_closed(const Tracer& tracer, const Mesh& traced, const RayQuery& query, float extent,
                    int32_t exclude) {
    const RayHit own = trace_one(tracer, query, exclude);
    const RayHit other = companion_hit(tracer, traced, query, extent, exclude);
    if (other.prim < 0 || other.prim == own.prim) return own;
    return own.prim >= 0 && !(other.t < own.t) ? own : other;
}

bool hits_closed(const Tracer& tracer, const Mesh& traced, const RayQuery& query, float extent) {
    return tracer.trace(query).prim >= 0 || companion_hit(tracer, traced, query, extent, -1).prim >= 0;
}

}  // namespace kr::service
