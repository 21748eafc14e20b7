#pragma once
// A trace for the cage queries that does not fall through a vertex. Embree's robust triangle test
// is watertight along an edge two triangles share, since both compute that edge's value from the
// same two corners, but not at a vertex several triangles share: a ray through the vertex meets
// the value of every edge around it as rounding noise about 0, and when all of them fall on one
// side every triangle of the fan refuses the ray. The cage queries cast their rays from low
// vertices along averaged normals, which on symmetric models run exactly through high vertices
// (the corner of a bevelled cube), so they take a second look beside each ray.
#include <cstdint>

#include "bake/tracer.h"

namespace kr::service {

// tracer.trace_excluding(query, exclude) (trace for -1), and a companion ray beside it: the
// same query with its origin moved across the direction by far more than the tracer's rounding
// there, where no vertex can hold it. `extent` is the traced mesh's largest coordinate
// (largest_coordinate), which bounds how far from the origin a vertex on the ray can lie. The
// companion's hit counts when it passes the query's own window, recomputed on the query's ray
// (Tracer::verify_hit), and lies nearer than the query's own hit. So a ray through a vertex
// finds the fan around it, at the distance along the ray itself; elsewhere the companion meets
// the same surface and the answer stays the query's.
RayHit trace_closed(const Tracer& tracer, const RayQuery& query, float extent, int32_t exclude = -1);

// trace_closed(...).prim >= 0, with the companion traced only where the query itself misses.
bool hits_closed(const Tracer& tracer, const RayQuery& query, float extent);

}  // namespace kr::service
