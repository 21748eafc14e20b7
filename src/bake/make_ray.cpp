/*
 * Turns a sample on the low surface into the ray a tracer follows. The distances are scaled and
 * packed once per bake, then make_ray combines them with each sample: it blends the corner normals
 * and positions with the same weights, starts the ray in front of the surface and points it back
 * through. The preparation supplies the mesh, groups and averaged normals, and is only read.
 */
#include "bake/make_ray.h"

#include "core/error.h"
#include "mesh/mesh_utils.h"

namespace kr {

float ray_distance_scale(const Mesh& high, const NormalBakeSettings& settings) {
    return settings.relative_scale ? static_cast<float>(mesh_largest_side(high)) : 1.0f;
}

RayDistances make_ray_distances(const NormalBakeSettings& settings, float scale) {
    RayDistances d;
    d.front = settings.front * scale;
    d.rear = settings.rear * scale;
    d.tmax = d.rear + d.front;
    d.average_normals = settings.average_normals;
    d.ignore_backface = settings.ignore_backface;
    return d;
}

bool make_ray(const LowPrep& prep, const RayDistances& distances, const UvSample& sample,
              RayQuery& out) {
    const Mesh& low = prep.low();
    const uint32_t tri = static_cast<uint32_t>(sample.tri);
    const Triangle& t = low.triangles[tri];
    const float b1 = static_cast<float>(sample.b1);
    const float b2 = static_cast<float>(sample.b2);
    const float b0 = (1.0f - b1) - b2;

    Vec3f n;
    if (distances.average_normals) {
        const std::vector<Vec3f>& averaged = prep.averaged_normals();
        // Triangle 4 needs 15 entries; an empty table already fails for triangle 0, before
        // anything is indexed.
        if (averaged.size() < 3 * static_cast<size_t>(tri) + 3)
            throw Error("the LowPrep was built without averaged normals");
        const Vec3f& a0 = averaged[3 * static_cast<size_t>(tri)];
        const Vec3f& a1 = averaged[3 * static_cast<size_t>(tri) + 1];
        const Vec3f& a2 = averaged[3 * static_cast<size_t>(tri) + 2];
        const Vec3f sum = {(a0.x * b0 + a1.x * b1) + a2.x * b2,
                           (a0.y * b0 + a1.y * b1) + a2.y * b2,
                           (a0.z * b0 + a1.z * b1) + a2.z * b2};
        // Both failure exits come before the first write to `out`, which keeps it untouched.
        if (!normalize(sum, n)) return false;
    } else if (!interpolated_normal(low, tri, b1, b2, n)) {
        return false;
    }

    const Vec3f& p0 = low.positions[t.corners[0].position];
    const Vec3f& p1 = low.positions[t.corners[1].position];
    const Vec3f& p2 = low.positions[t.corners[2].position];
    const Vec3f p = {(p0.x * b0 + p1.x * b1) + p2.x * b2,
                     (p0.y * b0 + p1.y * b1) + p2.y * b2,
                     (p0.z * b0 + p1.z * b1) + p2.z * b2};

    const std::vector<int32_t>& groups = prep.low_object_groups();
    // With the point at z = 0, normal (0, 0, 1), front 2 and rear 1, the ray starts at z = 2,
    // heads down and ends after tmax = 3 at z = -1.
    out.origin = {p.x + n.x * distances.front, p.y + n.y * distances.front,
                  p.z + n.z * distances.front};
    out.direction = {n.x * -1.0f, n.y * -1.0f, n.z * -1.0f};
    out.tmax = distances.tmax;
    out.point = p;
    out.normal = n;
    out.front = distances.front;
    out.rear = distances.rear;
    out.group = groups.empty() ? -1 : groups[t.object];
    out.ignore_backface = distances.ignore_backface;
    return true;
}

}  // namespace kr
