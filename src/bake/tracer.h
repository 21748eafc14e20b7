#pragma once
// The one ray-tracing interface of korrin. Bakes, probes, the transfer and the service cast
// every primary ray through a kr::Tracer; the Embree tracer answers on the CPU and the Vulkan
// tracers on the GPU. RayQuery and RayHit are copied in bulk into GPU buffers and read by
// shaders, so their layouts are fixed and asserted below.
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "mesh/mesh.h"

namespace kr {

// One ray and the acceptance window that goes with it. Bakes build it as
// origin = point + normal * front, direction = -normal, tmax = front + rear; the GPU tracers
// depend on that shape. A query whose tmax is not greater than 0 (NaN included) is a miss.
struct RayQuery {
    Vec3f origin;
    Vec3f direction;      // need not be unit length
    float tmax = 0;       // largest accepted hit distance along direction
    Vec3f point;          // the low-surface point the ray belongs to
    Vec3f normal;         // unit low-surface normal at point
    float front = 0;      // how far in front of the surface (along normal) a hit may lie
    float rear = 0;       // how far behind the surface a hit may lie
    int32_t group = -1;   // name group of the low object; -1 = no group
    uint8_t ignore_backface = 0;
};

// The answer to one query. prim -1 is a miss; values below -1 are markers of particular GPU
// tracers and never name a triangle. u and v weigh corners 1 and 2 of the high triangle.
struct RayHit {
    int32_t prim = -1;
    float u = 0;
    float v = 0;
    float t = 0;
};

// What a tracer has spent since it was made; cumulative, never reset. All zero for the
// Embree tracer.
struct TracerStats {
    double fill_seconds = 0;
    double submit_seconds = 0;
    double busy_seconds = 0;
    double copy_seconds = 0;
    uint64_t dispatches = 0;
};

static_assert(std::is_standard_layout_v<RayQuery> && std::is_trivially_copyable_v<RayQuery>);
static_assert(sizeof(RayQuery) == 68 && alignof(RayQuery) == 4);
static_assert(offsetof(RayQuery, tmax) == 24 && offsetof(RayQuery, point) == 28 &&
              offsetof(RayQuery, normal) == 40 && offsetof(RayQuery, front) == 52 &&
              offsetof(RayQuery, group) == 60 && offsetof(RayQuery, ignore_backface) == 64);
static_assert(std::is_standard_layout_v<RayHit> && std::is_trivially_copyable_v<RayHit>);
static_assert(sizeof(RayHit) == 16 && offsetof(RayHit, t) == 12);
static_assert(std::is_standard_layout_v<TracerStats> && sizeof(TracerStats) == 40);

// A tracer is built for one high mesh and is read-only afterwards: every operation may run
// on many threads at once.
class Tracer {
public:
    virtual ~Tracer() = default;

    // A short text naming the engine ("embree 3.13.5", "vulkan ...").
    virtual std::string describe() const = 0;

    // The closest hit that passes the implementation's acceptance rules, or a miss.
    virtual RayHit trace(const RayQuery& query) const = 0;

    // As trace, but high triangle `exclude` never counts (-1 excludes nothing). This base
    // version supports only -1 and throws kr::Error "tracer does not support secondary self
    // exclusion" otherwise.
    virtual RayHit trace_excluding(const RayQuery& query, int32_t exclude) const;

    virtual bool is_gpu() const = 0;

    // hits[i] = trace(queries[i]) for every i below count. This base version runs chunks of
    // 1024 queries through kr::parallel_for with `threads` (<= 0: all hardware threads); an
    // exception from trace reaches the caller.
    virtual void trace_batch(const RayQuery* queries, RayHit* hits, uint64_t count,
                             int32_t threads) const;

    // What one trace_batch of `count` queries adds to the process's memory beyond what the
    // tracer holds now, and keeps after it: a GPU tracer on a device whose memory is the host's
    // grows its query and hit buffers to the batch's chunks. This base version holds nothing of
    // a batch's own: 0.
    virtual uint64_t batch_host_bytes(uint64_t count) const;

    // Re-checks a hit found by another tracer against this tracer's acceptance rules,
    // recomputing it exactly: true with u, v, t refined in place when it passes, else false
    // and the hit untouched.
    virtual bool verify_hit(const RayQuery& query, RayHit& hit) const = 0;

    // The tracer holds a name group for every high triangle.
    virtual bool has_name_groups() const = 0;

    virtual TracerStats stats() const = 0;
};

}  // namespace kr
