// The companion's offset: Embree's edge values near a vertex carry rounding of about 2^-24 of
// the ray's coordinates and of its distance to the vertex (the corners are taken relative to the
// ray's origin), so a ray falls between the triangles around a vertex only where it passes within
// about a float step of the larger of the origin's largest coordinate and the ray's length (no
// more of it than the mesh reaches). Three such steps across the ray (two at least once its start
// is rounded) the companion passes the vertex clear of that rounding, inside one triangle of the
// fan. What it meets is only a candidate: it counts where the query's own ray passes through that
// triangle, to within four float steps there (own_ray_hit). A ray through a vertex passes through
// every triangle of the fan; a ray beside an edge, a hole or a cut by more than that passes
// through none of what the companion meets, so the second look adds no more than the rounding
// where the ray is.
#include "service/closed_trace.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bake/exact_triangle.h"
#include "bake/trace_range.h"
#include "service/float_steps.h"

namespace kr::service {
namespace {

// The point of triangle `prim` nearest to p, in double on its float corners: its distance and
// its weights of corners 1 and 2.
struct Nearest {
    double distance = 0;
    double u = 0, v = 0;
};

Nearest nearest_on_triangle(const Mesh& mesh, size_t prim, const exact::D3& p) {
    const Triangle& tri = mesh.triangles[prim];
    const exact::D3 corners[3] = {exact::widen(mesh.positions[tri.corners[0].position]),
                                  exact::widen(mesh.positions[tri.corners[1].position]),
                                  exact::widen(mesh.positions[tri.corners[2].position])};
    const exact::D3 e1 = exact::sub(corners[1], corners[0]);
    const exact::D3 e2 = exact::sub(corners[2], corners[0]);
    const exact::D3 n = exact::cross(e1, e2);
    const double nn = exact::dot(n, n);
    const exact::D3 w = exact::sub(p, corners[0]);
    if (nn > 0) {
        // Over the triangle itself: straight down onto it.
        const double u = exact::dot(exact::cross(w, e2), n) / nn;
        const double v = exact::dot(exact::cross(e1, w), n) / nn;
        if (u >= 0 && v >= 0 && u + v <= 1) return {std::fabs(exact::dot(w, n)) / std::sqrt(nn), u, v};
    }
    // Else on an edge: corners 0-1, 1-2, 2-0 in turn.
    Nearest best{std::numeric_limits<double>::infinity(), 0, 0};
    for (int i = 0; i < 3; ++i) {
        const exact::D3& a = corners[i];
        const exact::D3 edge = exact::sub(corners[(i + 1) % 3], a);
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
    const double offset = 3 * float_step(magnitude) / across_length;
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
    const size_t index = static_cast<size_t>(prim);
    const exact::TriangleTest x = exact::triangle_test(mesh, index, query);
    const exact::D3 o = exact::widen(query.origin);
    const exact::D3 d = exact::widen(query.direction);
    const double length = std::sqrt(exact::dot(d, d));
    if (query.ignore_backface != 0 && exact::dot(exact::cross(x.e1, x.e2), d) >= 0) return {};
    // Four float steps of the largest of a place's coordinates, the ray's start and the ray's
    // length to it: how far the ray and the corners, rounded to floats, may lie from where they
    // were meant there.
    const auto band = [&](const exact::D3& at, double t) {
        return 4 * float_step(std::max({std::fabs(at.x), std::fabs(at.y), std::fabs(at.z),
                                        double(largest_of(query.origin)), std::fabs(t) * length}));
    };
    const auto in_window = [&](const exact::D3& at, float t) {
        const double s = exact::dot(exact::sub(at, exact::widen(query.point)), exact::widen(query.normal));
        return t > 0 && t < query.tmax && -double(query.rear) < s && s < double(query.front);
    };

    RayHit hit;
    hit.prim = prim;
    // Where the ray crosses the triangle's plane.
    if (x.det != 0) {
        const double u = x.u_num / x.det;
        const double v = x.v_num / x.det;
        const double t = x.t_num / x.det;
        if (std::isfinite(u) && std::isfinite(v) && std::isfinite(t)) {
            const exact::D3 at = {o.x + d.x * t, o.y + d.y * t, o.z + d.z * t};
            hit.u = static_cast<float>(u);
            hit.v = static_cast<float>(v);
            hit.t = static_cast<float>(t);
            if (in_window(at, hit.t) && nearest_on_triangle(mesh, index, at).distance <= band(at, t)) return hit;
        }
    }
    // At the query's own point, which its ray runs through: a ray that runs nearly along the
    // triangle crosses its plane far from where it passes it, though the triangle passes
    // through the point (a low vertex on a high vertex, looked at askew).
    const exact::D3 point = exact::widen(query.point);
    const double t = exact::dot(exact::sub(point, o), d) / (length * length);
    if (!std::isfinite(t)) return {};
    hit.t = static_cast<float>(t);
    const Nearest near = nearest_on_triangle(mesh, index, point);
    if (!in_window(point, hit.t) || !(near.distance <= band(point, t))) return {};
    hit.u = static_cast<float>(near.u);
    hit.v = static_cast<float>(near.v);
    return hit;
}

double distance_to_triangle(const Mesh& mesh, size_t prim, const exact::D3& p) {
    return nearest_on_triangle(mesh, prim, p).distance;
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
