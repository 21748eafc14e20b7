// The low vertices are tested with the bake's own ray shape (from the cage's outer shell
// inwards, accepted between front and rear), so a flag means the bake would miss there too; like
// every cage ray, they are not let through a high vertex (hits_closed). The high triangles are
// tested from their centres along their own normals against a tracer of the low mesh; those
// searches start on the triangle, so they are ReachQuery's: a high triangle lying on the low
// surface is inside any cage of some width.
#include "service/cage_check.h"

#include <algorithm>
#include <cmath>

#include "bake/embree_tracer.h"
#include "core/error.h"
#include "core/parallel.h"
#include "mesh/mesh_utils.h"
#include "service/cage_directions.h"
#include "service/closed_trace.h"
#include "service/merge_geometry.h"
#include "service/reach_query.h"

namespace kr::service {
namespace {

constexpr uint64_t kChunk = 4096;

int chunks(uint64_t count) { return static_cast<int>((count + kChunk - 1) / kChunk); }

RayQuery query(const Vec3f& origin, const Vec3f& direction, float tmax, const Vec3f& point, const Vec3f& normal,
               float front, float rear, bool ignore_backface) {
    RayQuery q;
    q.origin = origin;
    q.direction = direction;
    q.tmax = tmax;
    q.point = point;
    q.normal = normal;
    q.front = front;
    q.rear = rear;
    q.group = -1;
    q.ignore_backface = ignore_backface ? 1 : 0;
    return q;
}

}  // namespace

CageResult cage_check(const std::vector<const Mesh*>& lows, const HighScene& high, const CageSettings& settings,
                      int threads) {
    if (lows.empty()) throw Error("cage.check needs low and high meshes");
    if (!(settings.front >= 0 && settings.rear >= 0)) throw Error("cage.check: distances must be >= 0");
    const Mesh low = merge_geometry(lows);
    if (low.triangles.empty() || high.mesh.triangles.empty()) throw Error("cage.check: a mesh has no triangles");

    CageResult result;
    result.scale = settings.relative_scale ? high.largest_side : 1.0;
    const float f = static_cast<float>(result.scale * settings.front);
    const float r = static_cast<float>(result.scale * settings.rear);

    const uint64_t positions = low.positions.size();
    result.low_flags.assign(positions, 0);
    {
        const CageDirections dirs = build_cage_directions(low, cage_corner_normals(lows, settings.average_normals));
        const Tracer& tracer = *high.tracer;
        parallel_for(chunks(positions), threads, [&](int chunk) {
            const uint64_t first = static_cast<uint64_t>(chunk) * kChunk;
            const uint64_t end = std::min(positions, first + kChunk);
            for (uint64_t i = first; i < end; ++i) {
                const Vec3f p = low.positions[i];
                for (uint32_t j = dirs.offsets[i]; j < dirs.offsets[i + 1]; ++j) {
                    const Vec3f d = dirs.directions[j];
                    const RayQuery q = query({p.x + d.x * f, p.y + d.y * f, p.z + d.z * f}, {-d.x, -d.y, -d.z}, f + r,
                                             p, d, f, r, settings.ignore_backface);
                    if (!hits_closed(tracer, high.mesh, q, high.extent)) {
                        result.low_flags[i] = 1;
                        break;
                    }
                }
            }
        });
    }

    const std::unique_ptr<Tracer> low_tracer = make_embree_tracer(low, {}, nullptr);
    const float low_extent = largest_coordinate(low);
    const Mesh& h = high.mesh;
    const uint64_t triangles = h.triangles.size();
    result.high_flags.assign(triangles, 0);
    parallel_for(chunks(triangles), threads, [&](int chunk) {
        const uint64_t first = static_cast<uint64_t>(chunk) * kChunk;
        const uint64_t end = std::min(triangles, first + kChunk);
        for (uint64_t t = first; t < end; ++t) {
            const Triangle& tri = h.triangles[t];
            const Vec3f p0 = h.positions[tri.corners[0].position];
            const Vec3f p1 = h.positions[tri.corners[1].position];
            const Vec3f p2 = h.positions[tri.corners[2].position];
            Vec3f u;
            // A degenerate triangle has no side to be outside of; a tiny or huge one still has.
            if (!kr::unit_face_normal(h, t, u)) continue;
            const Vec3f g{((p1.x + p0.x) + p2.x) * 0.33333334f, ((p1.y + p0.y) + p2.y) * 0.33333334f,
                          ((p1.z + p0.z) + p2.z) * 0.33333334f};
            if (ReachQuery(g, {-u.x, -u.y, -u.z}, f, low_extent, false).reaches(*low_tracer, low)) continue;
            if (!ReachQuery(g, u, r, low_extent, false).reaches(*low_tracer, low)) result.high_flags[t] = 1;
        }
    });
    result.low_missed = static_cast<uint64_t>(std::count(result.low_flags.begin(), result.low_flags.end(), 1));
    result.high_outside = static_cast<uint64_t>(std::count(result.high_flags.begin(), result.high_flags.end(), 1));
    return result;
}

}  // namespace kr::service
