#pragma once
// A trace for the cage queries that does not fall through a vertex. Embree's robust triangle test
// is watertight along an edge two triangles share, since both compute that edge's value from the
// same two corners, but not at a vertex several triangles share: a ray through the vertex meets
// the value of every edge around it as rounding noise about 0, and when all of them fall on one
// side every triangle of the fan refuses the ray. The cage queries cast their rays from low
// vertices along averaged normals, which on symmetric models run exactly through high vertices
// (the corner of a bevelled cube), so they take a second look beside each ray. What the second
// look finds is only a candidate: it counts where the query's own ray passes through it.
#include <cstdint>

#include "bake/tracer.h"
#include "mesh/mesh.h"

namespace kr::service {

// Where the query's own ray crosses triangle `prim` of `mesh` (the mesh a tracer was built over),
// in double on the triangle's float corners: a hit when the crossing lies in the closed triangle
// (edges and corners included) or within four float steps of it, and within the query's window
// (0 < t < tmax, -rear < s < front along the query's normal, both taken at the crossing itself);
// with ignore_backface, a face turned away from the ray is refused, as the tracer refuses it.
// The steps are those of the largest of the crossing's coordinates, the origin's and the ray's
// length to the crossing: how far the ray and the corners, rounded to floats, may lie from where
// they were meant. u, v and t are the crossing's own, never moved onto the triangle. prim -1
// otherwise, and for a ray along the triangle's plane. The cage queries carry no name group.
RayHit own_ray_hit(const Mesh& mesh, const RayQuery& query, int32_t prim);

// tracer.trace_excluding(query, exclude) (trace for -1) over `traced`, and a companion ray beside
// it: the same query with its origin moved across the direction by far more than the tracer's
// rounding there, where no vertex can hold it. `extent` is the traced mesh's largest coordinate
// (largest_coordinate), which bounds how far from the origin a vertex on the ray can lie. The
// triangle the companion meets counts only as the query's own ray meets it (own_ray_hit), and
// where it lies nearer than the query's own hit. So a ray through a vertex finds the fan around
// it, at the distance along the ray itself, and a ray that passes beside a surface's edge, a
// hole or a cut does not report the surface the companion found there.
RayHit trace_closed(const Tracer& tracer, const Mesh& traced, const RayQuery& query, float extent,
                    int32_t exclude = -1);

// trace_closed(...).prim >= 0, with the companion traced only where the query itself misses.
bool hits_closed(const Tracer& tracer, const Mesh& traced, const RayQuery& query, float extent);

}  // namespace kr::service
