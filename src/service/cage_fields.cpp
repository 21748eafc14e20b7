// Three passes, each over its own values: the nearest low point of every high position
// (Embree point queries over the low mesh), the cage reach of every low vertex along its cage
// directions, and the client's samples. The low scene is let go before the direction sets are
// built, so the two never take memory together.
#include "service/cage_fields.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "core/error.h"
#include "core/parallel.h"
#include "service/cage_directions.h"
#include "service/low_scene.h"
#include "service/merge_geometry.h"
#include "service/unit_direction.h"

namespace kr::service {
namespace {

constexpr uint64_t kChunk = 4096;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Rounds up, so 4097 items take two chunks and 0 items take none.
int chunks(uint64_t count) { return static_cast<int>((count + kChunk - 1) / kChunk); }

// Calls body once for each index, from several threads at a time, so a body may write only to
// slots belonging to its own index.
template <typename Body>
void over_chunks(uint64_t count, int threads, const Body& body) {
    parallel_for(chunks(count), threads, [&](int chunk) {
        const uint64_t first = static_cast<uint64_t>(chunk) * kChunk;
        const uint64_t end = std::min(count, first + kChunk);
        for (uint64_t i = first; i < end; ++i) body(i);
    });
}

// The signed distance of p from the nearest low point along the low normal there, +inf when no
// low triangle lies within r or no normal can be had.
float high_offset_of(const LowScene& scene, const Mesh& low, const std::vector<Vec3f>& corner_normals, const Vec3f& p,
                     float r) {
    const ClosestHit hit = scene.closest(p, r);
    if (hit.primitive < 0) return kInf;
    const size_t t = static_cast<size_t>(hit.primitive);
    // The hit's primitive number is used as the merged triangle number, so the low scene and
    // corner_normals must keep the same triangle order.
    const Vec3f& a = corner_normals[3 * t];
    const Vec3f& b = corner_normals[3 * t + 1];
    const Vec3f& c = corner_normals[3 * t + 2];
    const float* w = hit.barycentric;
    Vec3f n{(w[0] * a.x + w[1] * b.x) + w[2] * c.x, (w[0] * a.y + w[1] * b.y) + w[2] * c.y,
            (w[0] * a.z + w[1] * b.z) + w[2] * c.z};
    float length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    // Opposed corner normals can cancel out, and missing ones are zero. The cross product of the
    // triangle's edges then stands in; a triangle without area has none either and gives +inf.
    if (!(length > 0 && std::isfinite(length))) {
        const Triangle& tri = low.triangles[t];
        const Vec3f p0 = low.positions[tri.corners[0].position];
        const Vec3f p1 = low.positions[tri.corners[1].position];
        const Vec3f p2 = low.positions[tri.corners[2].position];
        const float ex = p1.x - p0.x, ey = p1.y - p0.y, ez = p1.z - p0.z;
        const float gx = p2.x - p0.x, gy = p2.y - p0.y, gz = p2.z - p0.z;
        n = {ey * gz - ez * gy, ez * gx - ex * gz, ex * gy - ey * gx};
        length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
        if (!(length > 0 && std::isfinite(length))) return kInf;
    }
    const float inverse = 1.0f / length;
    const Vec3f& q = hit.closest;
    // Positive on the side the normal points to. This is the part along the normal, not the full
    // distance: with p - q = (3, 0, 4) and a normal along z it is 4, though the points are 5
    // apart.
    return (p.x - q.x) * (n.x * inverse) + (p.y - q.y) * (n.y * inverse) + (p.z - q.z) * (n.z * inverse);
}

}  // namespace

// The product is formed in double and may still leave float's range: 1e40 becomes infinite and
// 1e-60 becomes 0, and both are refused, as is NaN.
float scaled_search_distance(double scale, double max_distance) {
    const float r = static_cast<float>(scale * max_distance);
    if (!(r > 0 && std::isfinite(r))) throw Error("max_distance is out of range");
    return r;
}

void sample_distances(const HighScene& high, const float* samples, uint64_t count, float r, bool ignore_backface,
                      float* out, int threads) {
    // Filled beforehand, so a record skipped below for a non-finite position or an unusable normal
    // reads as nothing found both ways.
    std::fill(out, out + 2 * count, kInf);
    over_chunks(count, threads, [&](uint64_t s) {
        const float* rec = samples + 6 * s;
        if (!std::isfinite(rec[0]) || !std::isfinite(rec[1]) || !std::isfinite(rec[2])) return;
        Vec3f d;
        if (!unit_direction({rec[3], rec[4], rec[5]}, d)) return;
        surface_distances(high, {rec[0], rec[1], rec[2]}, d, r, ignore_backface, out + 2 * s);
    });
}

// Inputs are checked first, then the three passes run on the same r, and the totals are counted
// last. With a count of 0 the samples' pass is skipped and samples is not read, so it may be null.
FieldsResult cage_fields(const std::vector<const Mesh*>& lows, const HighScene& high, const float* samples,
                         uint64_t count, const FieldsSettings& settings, int threads) {
    if (lows.empty()) throw Error("cage.fields needs low and high meshes");
    if (!(settings.max_distance > 0)) throw Error("max_distance must be above 0");
    const Mesh low = merge_geometry(lows);
    if (low.triangles.empty() || high.mesh.triangles.empty()) throw Error("a mesh has no triangles");
    const size_t positions = low.positions.size();
    // high_offset_of reads low.positions through these indices without a check of its own, so a
    // bad index has to be caught here.
    for (const Triangle& t : low.triangles)
        for (const Corner& c : t.corners)
            if (c.position >= positions) throw Error("a low triangle refers to a missing position");

    FieldsResult result;
    result.scale = settings.relative_scale ? high.largest_side : 1.0;
    result.max_distance = result.scale * settings.max_distance;
    const float r = scaled_search_distance(result.scale, settings.max_distance);

    const std::vector<Vec3f> corner_normals = cage_corner_normals(lows, settings.average_normals);
    const Mesh& h = high.mesh;
    result.high_offset.assign(h.positions.size(), kInf);
    {
        const LowScene scene(low);
        over_chunks(h.positions.size(), threads, [&](uint64_t i) {
            result.high_offset[i] = high_offset_of(scene, low, corner_normals, h.positions[i], r);
        });
    }

    // A position with no cage direction never enters the loop below, so it keeps +inf both ways
    // and counts as missed.
    result.low_hits.assign(2 * positions, kInf);
    {
        const CageDirections dirs = build_cage_directions(low, corner_normals);
        over_chunks(positions, threads, [&](uint64_t i) {
            float* stored = &result.low_hits[2 * i];
            for (uint32_t j = dirs.offsets[i]; j < dirs.offsets[i + 1]; ++j) {
                float pair[2];
                surface_distances(high, low.positions[i], dirs.directions[j], r, settings.ignore_backface, pair);
                // The first direction must overwrite the initial +inf, which the maximum would
                // otherwise keep for good.
                if (j == dirs.offsets[i]) {
                    stored[0] = pair[0];
                    stored[1] = pair[1];
                } else {
                    // The cage must reach far enough for every direction, so the largest distance
                    // stands, and one direction that finds nothing makes that side +inf: outward
                    // distances 0.2, 0.5 and +inf give +inf.
                    stored[0] = std::max(stored[0], pair[0]);
                    stored[1] = std::max(stored[1], pair[1]);
                }
            }
        });
    }

    if (count > 0) {
        result.sample_hits.resize(2 * count);
        sample_distances(high, samples, count, r, settings.ignore_backface, result.sample_hits.data(), threads);
    }

    for (const float v : result.high_offset) result.high_far += std::isinf(v) ? 1 : 0;
    // A vertex is missed only when both sides are +inf. The sides are merged separately, so that
    // also happens when one direction hits only outward and another only inward.
    for (size_t i = 0; i < positions; ++i)
        result.low_missed += std::isinf(result.low_hits[2 * i]) && std::isinf(result.low_hits[2 * i + 1]) ? 1 : 0;
    return result;
}

}  // namespace kr::service
