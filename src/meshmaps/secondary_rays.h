#pragma once
// The secondary-ray samplers of the CPU: ambient occlusion, thickness and bent normals of one
// point. Each shoots its directions from the point through the CPU tracer, every ray a query
// whose acceptance window is the distance alone (front and rear unlimited), limited to a name
// group when one is given and never hitting the excluded triangle (-1: none). Every ray a
// sampler decides to shoot adds 1 to `rays`, also when its distance window is empty and
// nothing is traced. The direction frames turn per texel by the noise (noise.h).
#include <cstdint>

#include "bake/tracer.h"
#include "meshmaps/mesh_maps_settings.h"
#include "meshmaps/prepared.h"

namespace kr::meshmaps {

// The query of one secondary ray: origin, unit direction, maximum distance, surface point =
// origin, normal = direction, front and rear the largest float, the name group (-1 none),
// back faces accepted.
RayQuery secondary_query(const Vec3f& origin, const Vec3f& direction, float tmax, int32_t group);

// Ambient occlusion at p around the sampling normal n: 1 open, 0 closed. ao_rays directions,
// stratified in the polar coordinate and jittered by noise channels 1 and 2 of texel (x, y);
// a hit at distance t counts by the attenuation (none: 0; linear: t / max; smooth:
// (t / max)^2), a miss 1. With the ground plane on, a downward ray also stops at world height
// ao_ground_offset, but only at a distance above the ray's minimum. With a weighting normal
// w, rays weigh max(dir . w, 0), and 1 is the answer when no ray faces w.
float occlusion_rays_cpu(const Tracer& tracer, const MeshMapsSettings& settings, const Prepared& prepared,
                         const Vec3f& p, const Vec3f& n, uint32_t x, uint32_t y, uint64_t& rays, int32_t group,
                         const Vec3f* weighting, int32_t exclude);

// Thickness at p behind the normal n: the mean over the thickness directions (turned about
// -n) of min(max, hit distance) / max, so 1 when nothing lies within the maximum distance.
float thickness_rays_cpu(const Tracer& tracer, const Prepared& prepared, const Vec3f& p, const Vec3f& n, uint32_t x,
                         uint32_t y, uint64_t& rays, int32_t group, int32_t exclude);

// The bent normal at p: the unit sum of the bent directions (turned about n) whose rays
// escape, or n itself when none escapes.
Vec3f cone_rays_cpu(const Tracer& tracer, const Prepared& prepared, const Vec3f& p, const Vec3f& n, uint32_t x,
                    uint32_t y, uint64_t& rays, int32_t group, int32_t exclude);

}  // namespace kr::meshmaps
