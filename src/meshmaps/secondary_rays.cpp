#include "meshmaps/secondary_rays.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "bake/low_prep.h"
#include "meshmaps/directions.h"
#include "meshmaps/noise.h"

namespace kr::meshmaps {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kLargestFloat = 3.4028235e38f;
constexpr float kTwoPi = 6.2831855f;

Vec3f along(const Vec3f& a, float da, const Vec3f& b, float db, const Vec3f& c, float dc) {
    return Vec3f{a.x * da + b.x * db + c.x * dc, a.y * da + b.y * db + c.y * dc, a.z * da + b.z * db + c.z * dc};
}

// The distance from p to the first accepted hit along dir within [min, max), traced from
// p + dir * min; infinity for a miss or an empty window. Counts one ray either way.
float trace_window(const Tracer& tracer, const Vec3f& p, const Vec3f& dir, float min, float max, int32_t group,
                   int32_t exclude, uint64_t& rays) {
    ++rays;
    if (!(min < max)) return kInfinity;
    const Vec3f origin{p.x + dir.x * min, p.y + dir.y * min, p.z + dir.z * min};
    const RayQuery query = secondary_query(origin, dir, max - min, group);
    const RayHit hit = exclude >= 0 ? tracer.trace_excluding(query, exclude) : tracer.trace(query);
    return hit.prim < 0 ? kInfinity : hit.t + min;
}

// 1 / max: the scale that turns a hit distance into its share of the ray window. Any window
// whose reciprocal is a float counts, however short: a mesh in tiny units has a tiny window,
// and its hits must weigh as they do at any other scale.
float inverse_window(float max) {
    const float inverse = 1.0f / max;
    return max > 0.0f && std::isfinite(inverse) ? inverse : 1.0f;
}

}  // namespace

RayQuery secondary_query(const Vec3f& origin, const Vec3f& direction, float tmax, int32_t group) {
    RayQuery q;
    q.origin = origin;
    q.direction = direction;
    q.tmax = tmax;
    q.point = origin;
    q.normal = direction;
    q.front = kLargestFloat;
    q.rear = kLargestFloat;
    q.group = group;
    q.ignore_backface = 0;
    return q;
}

float occlusion_rays_cpu(const Tracer& tracer, const MeshMapsSettings& settings, const Prepared& prepared,
                         const Vec3f& p, const Vec3f& n, uint32_t x, uint32_t y, uint64_t& rays, int32_t group,
                         const Vec3f* weighting, int32_t exclude) {
    const uint32_t count = settings.ao_rays;
    // The unturned frame: the jitter below already decorrelates neighbouring texels.
    Vec3f t1, t2;
    rotated_tangents(n, 0.0f, t1, t2);
    const float j1 = noise_value(static_cast<int>(x), static_cast<int>(y), 1);
    const float j2 = noise_value(static_cast<int>(x), static_cast<int>(y), 2);
    const float min = prepared.ao_min;
    const float max = prepared.ao_max;
    const float inv_max = inverse_window(max);
    const int cosine = settings.ao_distribution != 0 ? 1 : 0;
    const bool ground = settings.ao_ground_plane != 0;

    float open_sum = 0.0f;
    float weight_sum = 0.0f;
    for (uint32_t i = 0; i < count; ++i) {
        const float u1 = (static_cast<float>(i) + j1) / static_cast<float>(count);
        const float a = golden_fraction(i) + j2;
        const float u2 = a - std::floor(a);
        const Vec3f d = sample_direction(u1, u2, prepared.ao_cos, cosine);
        const Vec3f dir = along(t1, d.x, t2, d.y, n, d.z);
        float t = trace_window(tracer, p, dir, min, max, group, exclude, rays);
        if (ground && dir.y < 0.0f) {
            // A point on or under the plane meets it at a distance of 0 or less: that is no
            // occluder in front of the ray, and would make the openness negative.
            const float tg = (p.y - settings.ao_ground_offset) / -dir.y;
            if (tg > min) {
                if (t == kInfinity) {
                    if (tg < max) t = tg;
                } else {
                    t = std::min(t, tg);
                }
            }
        }
        float open = 1.0f;
        if (t != kInfinity) {
            const float q = t * inv_max;
            open = q * q * prepared.ao_smooth + q * prepared.ao_linear;
        }
        if (weighting == nullptr) {
            open_sum += open;
        } else {
            const float wt = std::max(dir.x * weighting->x + dir.y * weighting->y + dir.z * weighting->z, 0.0f);
            open_sum += wt * open;
            weight_sum += wt;
        }
    }
    if (weighting == nullptr) return count == 0 ? 0.0f : open_sum / static_cast<float>(count);
    return weight_sum > 0.0f ? open_sum / weight_sum : 1.0f;
}

float thickness_rays_cpu(const Tracer& tracer, const Prepared& prepared, const Vec3f& p, const Vec3f& n, uint32_t x,
                         uint32_t y, uint64_t& rays, int32_t group, int32_t exclude) {
    const std::vector<Vec3f>& dirs = prepared.thickness_dirs;
    const Vec3f m{-n.x, -n.y, -n.z};
    Vec3f t, b;
    rotated_tangents(m, kTwoPi * noise_value(static_cast<int>(x), static_cast<int>(y), 0), t, b);
    const float min = prepared.thickness_min;
    const float max = prepared.thickness_max;
    const float inv_max = inverse_window(max);
    const float count = static_cast<float>(dirs.size());
    float sum = 0.0f;
    for (const Vec3f& d : dirs) {
        const Vec3f dir = along(t, d.x, b, d.y, m, d.z);
        const float hit = trace_window(tracer, p, dir, min, max, group, exclude, rays);
        sum += std::min(max, hit) * inv_max / count;
    }
    return sum;
}

Vec3f cone_rays_cpu(const Tracer& tracer, const Prepared& prepared, const Vec3f& p, const Vec3f& n, uint32_t x,
                    uint32_t y, uint64_t& rays, int32_t group, int32_t exclude) {
    Vec3f t, b;
    rotated_tangents(n, kTwoPi * noise_value(static_cast<int>(x), static_cast<int>(y), 0), t, b);
    Vec3f sum;
    for (const Vec3f& d : prepared.bent_dirs) {
        const Vec3f dir = along(t, d.x, b, d.y, n, d.z);
        if (trace_window(tracer, p, dir, prepared.bent_min, prepared.bent_max, group, exclude, rays) == kInfinity) {
            sum.x += dir.x;
            sum.y += dir.y;
            sum.z += dir.z;
        }
    }
    Vec3f unit;
    return normalize(sum, unit) ? unit : n;
}

}  // namespace kr::meshmaps
