#pragma once
// The CPU tracer: the high mesh in one robust Embree scene. Embree only proposes candidates;
// an intersection filter re-tests each one exactly in double precision and applies the
// query's acceptance window (distance, front and rear along the low normal, name group,
// back faces), so answers do not depend on Embree's single-precision arithmetic.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bake/coincident_triangles.h"
#include "bake/tracer.h"
#include "mesh/mesh.h"

struct RTCDeviceTy;
struct RTCSceneTy;

namespace kr {

// Build options; all zero is the default of the Normal bake and the transfer.
struct EmbreeOptions {
    uint8_t compact = 0;        // Embree's compact scene flag as well (less memory)
    uint8_t low_quality = 0;    // low build quality (faster build, slower tracing)
    int32_t threads = 0;        // 1 or more: "threads=N" in the device configuration
    uint64_t memory_limit = 0;  // bytes Embree may hold at once; 0 = no limit
};

// Filled after a successful build; the monitor's signed counters clamped at 0.
struct EmbreeBuildStats {
    uint64_t peak_bytes = 0;
    uint64_t bytes_after_build = 0;
};

class EmbreeTracer final : public Tracer {
public:
    // Builds the scene. `groups` is empty (no name groups) or holds one group per high
    // triangle, else kr::Error "name groups do not match the high mesh". Embree failures
    // throw kr::OutOfMemory (host) when Embree ran out of memory, else kr::Error; nothing is
    // left behind. The high mesh must outlive the tracer.
    EmbreeTracer(const Mesh& high, std::vector<int32_t> groups, const EmbreeOptions& options);
    ~EmbreeTracer() override;
    EmbreeTracer(const EmbreeTracer&) = delete;
    EmbreeTracer& operator=(const EmbreeTracer&) = delete;

    std::string describe() const override;  // "embree " + the device's version
    RayHit trace(const RayQuery& query) const override;
    RayHit trace_excluding(const RayQuery& query, int32_t exclude) const override;
    bool is_gpu() const override { return false; }
    bool verify_hit(const RayQuery& query, RayHit& hit) const override;
    bool has_name_groups() const override { return !groups_.empty(); }
    TracerStats stats() const override { return TracerStats{}; }

    EmbreeBuildStats build_stats() const { return build_stats_; }
    std::string last_error() const;

private:
    void build();
    void choose_frame(const Mesh& mesh);
    void release() noexcept;
    [[noreturn]] void fail(const char* prefix) const;
    RayHit intersect(const RayQuery& query, uint32_t exclude) const;

    friend struct EmbreeCallbacks;

    const Mesh* high_;
    std::vector<int32_t> groups_;
    CoincidentTriangles copies_;  // Embree holds one slot per set of exactly coincident triangles
    EmbreeOptions options_;
    EmbreeBuildStats build_stats_;
    std::atomic<int64_t> bytes_in_use_{0};
    std::atomic<int64_t> peak_bytes_{0};
    RTCDeviceTy* device_ = nullptr;
    RTCSceneTy* scene_ = nullptr;
    uint32_t geometry_id_ = 0xFFFFFFFFu;
    bool refine_cache_ = true;
    float to_embree_ = 1.0f;    // positions and ray origins go into Embree times this power of two
    float from_embree_ = 1.0f;  // its inverse: Embree's distances times this are the query's
    bool address_limited_ = false;  // built under an address-space limit: the device is never released
    mutable std::mutex mutex_;
    std::string last_error_;
    bool out_of_memory_ = false;
};

// "embree " + major.minor.patch of Embree's version number (two decimal digits each for
// minor and patch): 31305 reads "embree 3.13.5", 40010 "embree 4.0.10".
std::string embree_version_text(int64_t version);

// The Normal bake's and the cage checks' factory: default options; when the build runs out
// of host memory it is retried once with the compact flag (and *retried_compact, when given,
// is set; it is cleared at entry).
std::unique_ptr<Tracer> make_embree_tracer(const Mesh& high, std::vector<int32_t> groups,
                                           bool* retried_compact);

// The transfer's factory: default options, no retry.
std::unique_ptr<Tracer> make_embree_tracer_for_transfer(const Mesh& high,
                                                        std::vector<int32_t> groups);

// The mesh-maps job's factory: the caller's options, no retry (the job retries itself);
// the build statistics are copied to *stats when given.
std::unique_ptr<Tracer> make_embree_tracer_for_meshmaps(const Mesh& high,
                                                        std::vector<int32_t> groups,
                                                        const EmbreeOptions& options,
                                                        EmbreeBuildStats* stats);

}  // namespace kr
