// The companions' offset: Embree's edge values near a vertex carry rounding of about 2^-24 of
// the ray's coordinates and of its distance to the vertex (the corners are taken relative to the
// ray's origin), so a ray falls between the triangles around a vertex only where it passes within
// about a float step of the larger of the origin's largest coordinate and the ray's length (no
// more of it than the mesh reaches). Three such steps across the ray (two at least once the start
// is rounded) a companion passes the vertex clear of that rounding, inside a triangle of the fan.
// A ray that runs nearly along the surface, or through a vertex that many thin triangles share,
// may see a companion on one side leave the surface or land beyond the fan, so where the query
// misses up to four are traced, on either side along two directions square to the ray, until one
// finds a triangle the query's ray meets. What a companion meets is only a candidate: it counts
// where the query's own ray passes through that triangle, to within four float steps there
// (own_ray_hit). A ray through
// a vertex passes through every triangle of the fan; a ray beside an edge, a hole or a cut by
// more than that passes through none of what the companions meet, so the second look adds no
// more than the rounding where the ray is.
#include "service/closed_trace.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bake/exact_triangle.h"
#include "bake/trace_range.h"
#include "service/float_steps.h"

namespace kr::service {
namespace {

// A triangle's corners, widened from the mesh's floats.
struct Corners {
    exact::D3 p[3];
};

Corners corners_of(const Mesh& mesh, size_t prim) {
    const Triangle& tri = mesh.triangles[prim];
    Corners c;
    for (int k = 0; k < 3; ++k) c.p[k] = exact::widen(mesh.positions[tri.corners[k].position]);
    return c;
}

exact::D3 along(const exact::D3& from, const exact::D3& step, double k) {
    return {from.x + step.x * k, from.y + step.y * k, from.z + step.z * k};
}

// The point of the closed triangle nearest to p, in double: its distance and its weights of
// corners 1 and 2.
struct Nearest {
    double distance = 0;
    double u = 0, v = 0;
};

Nearest nearest_on_triangle(const Corners& c, const exact::D3& p) {
    const exact::D3 e1 = exact::sub(c.p[1], c.p[0]);
    const exact::D3 e2 = exact::sub(c.p[2], c.p[0]);
    const exact::D3 n = exact::cross(e1, e2);
    const double nn = exact::dot(n, n);
    const exact::D3 w = exact::sub(p, c.p[0]);
    if (nn > 0) {
        // Over the triangle itself: straight down onto it.
        const double u = exact::dot(exact::cross(w, e2), n) / nn;
        const double v = exact::dot(exact::cross(e1, w), n) / nn;
        if (u >= 0 && v >= 0 && u + v <= 1) return {std::fabs(exact::dot(w, n)) / std::sqrt(nn), u, v};
    }
    // Else on an edge: corners 0-1, 1-2, 2-0 in turn.
    Nearest best{std::numeric_limits<double>::infinity(), 0, 0};
    for (int i = 0; i < 3; ++i) {
        const exact::D3& a = c.p[i];
        const exact::D3 edge = exact::sub(c.p[(i + 1) % 3], a);
        const exact::D3 to_p = exact::sub(p, a);
        const double span = exact::dot(edge, edge);
        const double k = span > 0 ? std::clamp(exact::dot(edge, to_p) / span, 0.0, 1.0) : 0.0;
        const exact::D3 off = {to_p.x - edge.x * k, to_p.y - edge.y * k, to_p.z - edge.z * k};
        const double distance = std::sqrt(exact::dot(off, off));
        if (distance < best.distance)
            best = {distance, i == 0 ? k : i == 1 ? 1 - k : 0, i == 0 ? 0 : i == 1 ? k : 1 - k};
    }
    return best;
}

// Four float steps of the largest of a place's coordinates, the ray's start and the ray's length
// to it (t along the direction): how far the ray and the corners, rounded to floats, may lie from
// where they were meant there.
double band_at(const RayQuery& query, const exact::D3& at, double t) {
    const exact::D3 d = exact::widen(query.direction);
    return 4 * float_step(std::max({std::fabs(at.x), std::fabs(at.y), std::fabs(at.z),
                                    double(largest_of(query.origin)), std::fabs(t) * std::sqrt(exact::dot(d, d))}));
}

// The companions of `query`: the query with its origin moved three float steps across its
// direction, to either side along two directions square to it and to each other, in that order
// (`across`, then the other). The count made: none where there is no direction, and a companion
// whose origin the tracer does not take is left out.
int companions(const RayQuery& query, float extent, RayQuery beside[4]) {
    if (!(query.tmax > 0)) return 0;
    const double d[3] = {query.direction.x, query.direction.y, query.direction.z};
    const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (!(length > 0) || !std::isfinite(length)) return 0;
    // Across the direction: its cross product with the axis it leans on least; the other, the
    // direction's cross product with that.
    int axis = 0;
    for (int i = 1; i < 3; ++i)
        if (std::fabs(d[i]) < std::fabs(d[axis])) axis = i;
    double a[3] = {0, 0, 0};
    a[axis] = 1;
    const double across[3] = {d[1] * a[2] - d[2] * a[1], d[2] * a[0] - d[0] * a[2], d[0] * a[1] - d[1] * a[0]};
    const double other[3] = {d[1] * across[2] - d[2] * across[1], d[2] * across[0] - d[0] * across[2],
                             d[0] * across[1] - d[1] * across[0]};
    const Vec3f& o = query.origin;
    const double reach = std::min(double(query.tmax) * length, double(extent));
    const double magnitude = std::max({double(std::fabs(o.x)), double(std::fabs(o.y)), double(std::fabs(o.z)), reach});
    const double step = 3 * float_step(magnitude);
    int count = 0;
    for (const double* side : {across, other}) {
        const double side_length = std::sqrt(side[0] * side[0] + side[1] * side[1] + side[2] * side[2]);
        if (!(side_length > 0)) return count;
        for (const double sign : {1.0, -1.0}) {
            const double offset = sign * step / side_length;
            if (!std::isfinite(offset)) return count;
            RayQuery& c = beside[count];
            c = query;
            c.origin = {static_cast<float>(o.x + side[0] * offset), static_cast<float>(o.y + side[1] * offset),
                        static_cast<float>(o.z + side[2] * offset)};
            if (ray_within_trace_limits(c)) ++count;
        }
    }
    return count;
}

RayHit trace_one(const Tracer& tracer, const RayQuery& query, int32_t exclude) {
    return exclude >= 0 ? tracer.trace_excluding(query, exclude) : tracer.trace(query);
}

// The first triangle a companion meets that the query's own ray meets too; prim -1 where none
// does. At most `most` companions are traced, one after another, as long as none has found such
// a triangle.
RayHit companion_hit(const Tracer& tracer, const Mesh& traced, const RayQuery& query, float extent,
                     int32_t exclude, int most) {
    RayQuery beside[4];
    const int count = std::min(most, companions(query, extent, beside));
    for (int i = 0; i < count; ++i) {
        const RayHit other = trace_one(tracer, beside[i], exclude);
        if (other.prim < 0) continue;
        const RayHit hit = own_ray_hit(traced, query, other.prim);
        if (hit.prim >= 0) return hit;
    }
    return {};
}

}  // namespace

RayHit own_ray_hit(const Mesh& mesh, const RayQuery& query, int32_t prim) {
    if (prim < 0 || static_cast<size_t>(prim) >= mesh.triangles.size() || !(query.tmax > 0)) return {};
    const exact::TriangleTest x = exact::triangle_test(mesh, static_cast<size_t>(prim), query);
    const Corners c{{x.p0, x.p1, x.p2}};
    const exact::D3 o = exact::widen(query.origin);
    const exact::D3 d = exact::widen(query.direction);
    const exact::D3 point = exact::widen(query.point);
    const exact::D3 normal = exact::widen(query.normal);
    if (query.ignore_backface != 0 && exact::dot(exact::cross(x.e1, x.e2), d) >= 0) return {};

    const auto meets_at = [&](double t) -> RayHit {
        const exact::D3 at = along(o, d, t);
        const Nearest near = nearest_on_triangle(c, at);
        const float tf = static_cast<float>(t);
        const double s = exact::dot(exact::sub(at, point), normal);
        if (!(tf > 0 && tf < query.tmax && -double(query.rear) < s && s < double(query.front))) return {};
        if (!(near.distance <= band_at(query, at, t))) return {};
        return {prim, static_cast<float>(near.u), static_cast<float>(near.v), tf};
    };

    // Where the ray crosses the triangle's plane; else, as a ray that runs nearly along the
    // triangle crosses its plane far from where it passes it, at the query's own point, which the
    // ray runs through: a triangle that passes within the band of the point touches it.
    if (x.det != 0) {
        const double t = x.t_num / x.det;
        RayHit hit = std::isfinite(t) ? meets_at(t) : RayHit{};
        if (hit.prim >= 0) {
            hit.u = static_cast<float>(x.u_num / x.det);
            hit.v = static_cast<float>(x.v_num / x.det);
            return hit;
        }
    }
    const double t_point = exact::dot(exact::sub(point, o), d) / exact::dot(d, d);
    return std::isfinite(t_point) ? meets_at(t_point) : RayHit{};
}

double distance_to_triangle(const Mesh& mesh, size_t prim, const exact::D3& p) {
    return nearest_on_triangle(corners_of(mesh, prim), p).distance;
}

RayHit trace_closed(const Tracer& tracer, const Mesh& traced, const RayQuery& query, float extent,
                    int32_t exclude) {
    const RayHit own = trace_one(tracer, query, exclude);
    // Where the tracer found a surface, one companion tells whether the query passed through a
    // nearer one at a vertex; where it found none, every side is tried before the query misses.
    const RayHit other = companion_hit(tracer, traced, query, extent, exclude, own.prim >= 0 ? 1 : 4);
    if (other.prim < 0 || other.prim == own.prim) return own;
    if (own.prim < 0) return other;
    // Within the band of each other the two are one surface as far as floats tell, and the
    // tracer's own crossing stands; a surface nearer by more than that is one the query's ray
    // passed through at a vertex and the tracer let it through.
    const exact::D3 o = exact::widen(query.origin);
    const exact::D3 d = exact::widen(query.direction);
    const double t = other.t;
    const exact::D3 at = {o.x + d.x * t, o.y + d.y * t, o.z + d.z * t};
    const double band_t = band_at(query, at, t) / std::sqrt(exact::dot(d, d));
    return double(own.t) - t > band_t ? other : own;
}

bool hits_closed(const Tracer& tracer, const Mesh& traced, const RayQuery& query, float extent) {
    return tracer.trace(query).prim >= 0 || companion_hit(tracer, traced, query, extent, -1, 4).prim >= 0;
}

}  // namespace kr::service
