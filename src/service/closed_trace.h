#pragma once
// A trace for the cage queries that does not fall through a vertex. Embree's robust triangle test
// is watertight along an edge two triangles share, since both compute that edge's value from the
// same two corners, but not at a vertex several triangles share: a ray through the vertex meets
// the value of every edge around it as rounding noise about 0, and when all of them fall on one
// side every triangle of the fan refuses the ray. The cage queries cast their rays from low
// vertices along averaged normals, which on symmetric models run exactly through high vertices
// (the corner of a bevelled cube), so they take a second look beside each ray. What the second
// look finds is only a candidate: it counts where the query's own ray passes through it.
#include <cstddef>
#include <cstdint>

#include "bake/exact_triangle.h"
#include "bake/tracer.h"
#include "mesh/mesh.h"

namespace kr::service {

// Whether the query's own ray meets triangle `prim` of `mesh` (the mesh a tracer was built
// over), in double on the triangle's float corners: where it crosses the triangle's plane within
// four float steps of the closed triangle (edges and corners included), the steps of the largest
// of the crossing's coordinates, of the ray's start and of the ray's length to there: how far
// the ray and the corners, rounded to floats, may lie from where they were meant. A ray that runs
// nearly along the triangle crosses its plane far from where it passes it, so it also meets a
// triangle at the query's own point (which the ray runs through) where the triangle passes within
// those steps of the point. Either place must lie within the query's window (0 < t < tmax,
// -rear < s < front along the query's normal); with ignore_backface a face turned away from the
// ray is refused, as the tracer refuses it. t is that place's own, never moved onto the
// triangle; u and v weigh corners 1 and 2 at the crossing, or at the triangle's point nearest to
// the query's point. prim -1 where the ray does not meet it. The cage queries carry no name
// group.
RayHit own_ray_hit(const Mesh& mesh, const RayQuery& query, int32_t prim);

// The distance from p to the nearest point of triangle `prim` of `mesh`, in double on its float
// corners.
double distance_to_triangle(const Mesh& mesh, size_t prim, const exact::D3& p);

// tracer.trace_excluding(query, exclude) (trace for -1) over `traced`, and companion rays beside
// it: the same query with its origin moved across the direction by three float steps, more than
// the tracer's rounding there, so that no vertex holds them: one where the query hits, and where
// it misses up to four, one side after another, until one meets a triangle the query's own ray
// meets (own_ray_hit). `extent` is the traced mesh's largest coordinate (largest_coordinate),
// which bounds how far from the origin a vertex on the ray can lie. That triangle counts where the query itself misses, or lies nearer than the
// query's own hit by more than the rounding there. So a ray through a vertex finds the fan around
// it, at the distance along the ray itself, and a ray that passes beside a surface's edge, a
// hole or a cut does not report the surface the companions found there.
RayHit trace_closed(const Tracer& tracer, const Mesh& traced, const RayQuery& query, float extent,
                    int32_t exclude = -1);

// trace_closed(...).prim >= 0, with the companions traced only where the query itself misses.
bool hits_closed(const Tracer& tracer, const Mesh& traced, const RayQuery& query, float extent);

}  // namespace kr::service
