#pragma once
// One ray per low-surface sample: the query every Normal bake, the banded bake and the
// stacked-triangle probe hand to a tracer. Single precision throughout, with the sums grouped
// exactly as written in make_ray.cpp, so the CPU and GPU paths start every ray from the same
// bits.
#include <cstdint>

#include "bake/low_prep.h"
#include "bake/normal_bake_settings.h"
#include "bake/tracer.h"
#include "bake/uv_raster.h"
#include "mesh/mesh.h"

namespace kr {

// What make_ray needs besides the sample. front and rear are already scaled; tmax is
// rear + front in single precision.
struct RayDistances {
    float front = 0;
    float rear = 0;
    float tmax = 0;
    uint8_t average_normals = 0;
    uint8_t ignore_backface = 0;
};

// The distance scale of a bake: kr::mesh_largest_side of the high mesh narrowed to float when the
// settings ask for relative distances, else 1.
float ray_distance_scale(const Mesh& high, const NormalBakeSettings& settings);

// front = settings.front * scale, rear = settings.rear * scale, tmax = rear + front, and the
// two flags copied from the settings.
RayDistances make_ray_distances(const NormalBakeSettings& settings, float scale);

// The query of a sample that makes no ray: all zero with group -1 and back faces ignored.
// Its tmax of 0 makes every tracer answer a miss.
inline RayQuery cleared_ray_query() {
    RayQuery q;
    q.group = -1;
    q.ignore_backface = 1;
    return q;
}

// Fills `out` with the ray of sample.tri at the sample's weights: origin = point + normal *
// front, direction = -normal, the acceptance window from `distances` and the name group of the
// triangle's object (-1 without groups). The normal is the normalised blend of the averaged
// corner normals when distances.average_normals is set, else the low mesh's interpolated
// normal. Returns false, leaving `out` untouched, when no usable normal exists. The sample's
// triangle must be a triangle of the preparation's low mesh; asking for averaged normals from
// a preparation built without them throws kr::Error.
bool make_ray(const LowPrep& prep, const RayDistances& distances, const UvSample& sample,
              RayQuery& out);

}  // namespace kr
