#pragma once
// The high meshes of a query merged into one mesh with a CPU tracer over it: what rays.hit,
// cage.check and cage.fields trace against.
#include <cstdint>
#include <memory>
#include <vector>

#include "bake/tracer.h"
#include "mesh/mesh.h"

namespace kr::service {

// Members in this order: the tracer refers to the mesh and so is destroyed before it.
struct HighScene {
    Mesh mesh;                      // the merged high meshes (a copy: releases do not touch it)
    std::unique_ptr<Tracer> tracer;  // Embree over `mesh`
    double largest_side = 0;        // kr::mesh_largest_side of `mesh`, the scale of relative distances
    float extent = 0;               // largest_coordinate of `mesh` (service/reach_query.h)
};

// About the bytes make_high_scene holds for these meshes (a mesh listed twice counts twice): the
// merged positions and triangles, and the Embree tracer's copy of them with its hierarchy.
uint64_t high_scene_bytes(const std::vector<const Mesh*>& meshes);

// Merges the meshes and builds the tracer. kr::Error "no high poly mesh" for an empty list and
// "the high poly has no triangles" for a merge without triangles; Embree failures pass through.
std::shared_ptr<HighScene> make_high_scene(const std::vector<const Mesh*>& meshes);

// One byte per ray of `rays` (six floats each: origin, direction of any non-zero length): 1
// when the ray meets the scene within `t_max` along its normalised direction, else 0. Rays
// with a non-finite origin or a zero or non-finite direction are skipped (0). kr::Error
// "t_max must be a positive number" unless t_max is positive and finite.
void trace_hits(const HighScene& scene, const float* rays, uint64_t count, float t_max, bool ignore_backface,
                unsigned char* out, int threads);

}  // namespace kr::service
