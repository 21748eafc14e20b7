#pragma once
// How every GPU tracer runs a batch of kr::RayQuery records: the 32-byte query record and the
// 20-byte push block the trace shaders read, the six bindings of a trace pipeline, and the
// batch protocol itself (chunks of at most 1,048,576 rays, one dispatch each, through buffers
// that only grow). The trace shaders rebuild each ray from its surface point and normal and the
// batch's shared distances, so every active ray of a batch must have been made that way.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "bake/tracer.h"
#include "gpu/vk_context.h"

namespace kr::vk {

// One ray as the shaders read it (`Query` in the trace shaders).
struct QueryRecord {
    float point[3];
    int32_t match_group;  // -1: any triangle
    float normal[3];
    uint32_t flags;  // kQueryActive | kQueryIgnoreBackFaces
};
inline constexpr uint32_t kQueryActive = 1;
inline constexpr uint32_t kQueryIgnoreBackFaces = 2;
static_assert(std::is_standard_layout_v<QueryRecord> && sizeof(QueryRecord) == 32 &&
              offsetof(QueryRecord, match_group) == 12 && offsetof(QueryRecord, normal) == 16 &&
              offsetof(QueryRecord, flags) == 28);
// The shaders write kr::RayHit unchanged (`Hit`: triangle, u, v, t).

// The push block of one dispatch (`Push` in the trace shaders).
struct BatchPush {
    uint32_t count = 0;
    uint32_t has_groups = 0;
    float front = 0;
    float rear = 0;
    float t_max = 0;
};
static_assert(std::is_standard_layout_v<BatchPush> && sizeof(BatchPush) == 20 && offsetof(BatchPush, t_max) == 16);

// Descriptor set 0 of every trace pipeline: the top level, Positions, Indices, Groups,
// Queries, Hits.
inline constexpr VkDescriptorType kTraceBindings[6] = {
    VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
    VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,             VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
    VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,             VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
};
inline constexpr uint32_t kQueriesBinding = 4;
inline constexpr uint32_t kHitsBinding = 5;

inline constexpr uint64_t kMaxDispatchRays = 1048576;
inline constexpr uint64_t kMinBatchRecords = 65536;
inline constexpr uint64_t kFillBlockRays = 16384;

// What the query and hit buffers of RayBatches take on the device once it has traced batches of
// up to `rays` rays: records for the largest chunk (at most kMaxDispatchRays), never fewer than
// kMinBatchRecords.
inline constexpr uint64_t batch_buffer_bytes(uint64_t rays) {
    return std::clamp(rays, kMinBatchRecords, kMaxDispatchRays) * (sizeof(QueryRecord) + sizeof(RayHit));
}

inline constexpr const char* kBatchRuleMessage =
    "Vulkan: the rays of a batch must share front, rear and t_max, with origin = point + normal * front and "
    "direction = -normal";
// The same rule as the mesh-maps bake's GPU primary tracers word it.
inline constexpr const char* kPrimaryBatchRuleMessage =
    "meshmaps Vulkan primary: the rays of a batch must share front, rear and t_max, with origin = point + "
    "normal * front and direction = -normal";

// The distances the whole batch shares: those of its first active query (tmax above 0), all
// zero when none is active.
BatchPush shared_batch_values(const RayQuery* queries, uint64_t count, bool has_groups);

// Writes the record of each query into `out` on up to `threads` threads, in blocks of
// kFillBlockRays rays. Returns true when an active query breaks the batch rule: its distances
// differ from the shared ones, or its origin is not point + normal * front (float, product
// first) or its direction not normal * -1, exactly.
bool fill_query_records(const RayQuery* queries, uint64_t count, const BatchPush& shared, QueryRecord* out,
                        int32_t threads);

// The query and hit buffers of one tracer and the protocol that uses them. Not thread-safe:
// its tracer holds a mutex for every call.
class RayBatches {
public:
    // `pipeline` has kTraceBindings with bindings 0 to 3 bound; the batches bind 4 and 5.
    // `timer` is a two-timestamp pool (may be empty). `rule_message` is the text of the error a
    // batch that breaks the batch rule ends with.
    RayBatches(Context& context, Pipeline& pipeline, const QueryPool& timer,
               const char* rule_message = kBatchRuleMessage) noexcept
        : context_(&context), pipeline_(&pipeline), timer_(&timer), rule_message_(rule_message) {}

    // Fills exactly `count` hits; adds to `stats`. Throws kr::Error with the rule message for
    // a chunk that breaks the rule (the chunks before it are written), and the context's
    // failures.
    void trace(const RayQuery* queries, RayHit* hits, uint64_t count, int32_t threads, bool has_groups,
               TracerStats& stats);

    uint64_t capacity() const { return capacity_; }

    // What trace() of `count` rays adds to the host's memory on a device whose memory is the
    // host's: the query and hit buffers of its largest chunk, where they pass the ones held,
    // beyond what the driver kept (the old buffers go first). 0 elsewhere.
    uint64_t host_growth_bytes(uint64_t count) const;

private:
    Context* context_;
    Pipeline* pipeline_;
    const QueryPool* timer_;
    const char* rule_message_;
    Buffer queries_;
    Buffer hits_;
    uint64_t capacity_ = 0;
};

// The Tracer slots every GPU tracer fills alike: a single ray goes through a batch of one, the
// GPU's hits are not verified on the host, and the description is set at construction.
class BatchTracer : public Tracer {
public:
    std::string describe() const override { return description_; }
    RayHit trace(const RayQuery& query) const override {
        RayHit hit;
        trace_batch(&query, &hit, 1, 1);
        return hit;
    }
    bool is_gpu() const override { return true; }
    bool verify_hit(const RayQuery&, RayHit&) const override { return false; }

protected:
    std::string description_;
};

}  // namespace kr::vk
