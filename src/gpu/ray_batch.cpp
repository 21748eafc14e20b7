/*
 * Runs a batch of rays on the GPU in chunks, through two host-mapped buffers kept between calls.
 * RayBatches::trace takes the shared distances from the whole batch once. For each chunk it then
 * grows the buffers if needed, packs and checks the queries on several threads, submits one
 * dispatch and copies the hits out. A chunk that breaks the batch rule throws before its dispatch.
 */
#include "gpu/ray_batch.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/error.h"
#include "core/parallel.h"
#include "core/stopwatch.h"
#include "gpu/vk_host_memory.h"
#include "gpu/vk_submit.h"

namespace kr::vk {
namespace {

// The shaders rebuild the ray as point + normal * front and -normal; a ray made otherwise
// would be traced along another line than the caller's.
bool breaks_batch_rule(const RayQuery& q, const BatchPush& shared) {
    // Written as a negated equality, here and below, so that a NaN counts as a breach.
    if (!(q.front == shared.front && q.rear == shared.rear && q.tmax == shared.t_max)) return true;
    const float p[3] = {q.point.x, q.point.y, q.point.z};
    const float n[3] = {q.normal.x, q.normal.y, q.normal.z};
    const float o[3] = {q.origin.x, q.origin.y, q.origin.z};
    const float d[3] = {q.direction.x, q.direction.y, q.direction.z};
    for (int axis = 0; axis < 3; ++axis) {
        // The comparison has no tolerance, so the product must be rounded to float before the
        // point is added, in the same order as the caller's own sum.
        const float along = shared.front * n[axis];
        if (!(o[axis] == along + p[axis])) return true;
        if (!(d[axis] == n[axis] * -1.0f)) return true;
    }
    return false;
}

}  // namespace

BatchPush shared_batch_values(const RayQuery* queries, uint64_t count, bool has_groups) {
    BatchPush push;
    push.has_groups = has_groups ? 1 : 0;
    for (uint64_t i = 0; i < count; ++i) {
        // The negated test also skips a NaN tmax, matching what fill_query_records treats as
        // inactive.
        if (!(queries[i].tmax > 0)) continue;
        push.front = queries[i].front;
        push.rear = queries[i].rear;
        push.t_max = queries[i].tmax;
        break;
    }
    return push;
}

bool fill_query_records(const RayQuery* queries, uint64_t count, const BatchPush& shared, QueryRecord* out,
                        int32_t threads) {
    std::atomic<bool> breach{false};
    // Rounds up, so 16,385 rays make two blocks and the last one holds a single ray.
    const uint64_t blocks = (count + kFillBlockRays - 1) / kFillBlockRays;
    parallel_for(static_cast<int>(blocks), threads, [&](int b) {
        const uint64_t begin = static_cast<uint64_t>(b) * kFillBlockRays;
        const uint64_t end = std::min(begin + kFillBlockRays, count);
        // A breach found elsewhere only saves this block further checks; its records are still
        // written. Relaxed order is enough because the flag guards no other data.
        bool found = breach.load(std::memory_order_relaxed);
        for (uint64_t i = begin; i < end; ++i) {
            const RayQuery& q = queries[i];
            QueryRecord r;
            r.point[0] = q.point.x;
            r.point[1] = q.point.y;
            r.point[2] = q.point.z;
            r.match_group = q.group;
            r.normal[0] = q.normal.x;
            r.normal[1] = q.normal.y;
            r.normal[2] = q.normal.z;
            const bool active = q.tmax > 0;
            r.flags = (active ? kQueryActive : 0u) | (q.ignore_backface != 0 ? kQueryIgnoreBackFaces : 0u);
            // The record is built locally and stored whole, so the mapped buffer, which may be
            // device memory, is never read back.
            std::memcpy(out + i, &r, sizeof r);
            if (active && !found && breaks_batch_rule(q, shared)) {
                found = true;
                breach.store(true, std::memory_order_relaxed);
            }
        }
    });
    return breach.load(std::memory_order_relaxed);
}

uint64_t RayBatches::host_growth_bytes(uint64_t count) const {
    // trace() splits larger batches, so a capacity of kMaxDispatchRays is enough for any count.
    if (std::min(count, kMaxDispatchRays) <= capacity_) return 0;
    return host_bytes_beyond_kept(*context_, batch_buffer_bytes(count), queries_.allocated + hits_.allocated);
}

void RayBatches::trace(const RayQuery* queries, RayHit* hits, uint64_t count, int32_t threads, bool has_groups,
                       TracerStats& stats) {
    // Taken over the whole batch, so a ray in a later chunk is still held to the distances of the
    // first active one.
    BatchPush push = shared_batch_values(queries, count, has_groups);
    if (count == 0) return;
    Context& c = *context_;
    for (uint64_t first = 0; first < count; first += kMaxDispatchRays) {
        const uint64_t chunk = std::min(count - first, kMaxDispatchRays);
        if (chunk > capacity_) {
            // Both old buffers go before the new ones are made, so the two sizes never coexist.
            // With the capacity at 0 until the end, a failed allocation makes the next call start
            // afresh.
            hits_.reset();
            queries_.reset();
            capacity_ = 0;
            // The minimum spares small batches repeated growth: one ray already makes room for
            // 65,536.
            const uint64_t records = std::max(chunk, kMinBatchRecords);
            queries_ = c.create_buffer(records * sizeof(QueryRecord), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                       MemoryKind::host_prefer_device);
            hits_ = c.create_buffer(records * sizeof(RayHit), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                    MemoryKind::host_prefer_cached);
            // The pipeline's bindings still name the released buffers, so both must be bound again
            // before the next dispatch.
            c.bind_storage_buffer(*pipeline_, kQueriesBinding, queries_);
            c.bind_storage_buffer(*pipeline_, kHitsBinding, hits_);
            capacity_ = records;
        }

        Stopwatch watch;
        const bool breach = fill_query_records(queries + first, chunk, push, static_cast<QueryRecord*>(queries_.mapped),
                                               threads);
        stats.fill_seconds += watch.seconds();
        if (breach) throw Error(rule_message_);

        push.count = static_cast<uint32_t>(chunk);
        const VkQueryPool timestamps = timer_->pool;
        watch = Stopwatch{};
        c.submit([&](VkCommandBuffer cmd) {
            // Groups of 64 rays, rounded up: 65 rays take two, and push.count carries the exact
            // number. A full chunk takes 16,384, below the 65,535 per dimension that Vulkan
            // guarantees.
            record_timed_dispatch(c.fns, cmd, *pipeline_, &push, sizeof push, static_cast<uint32_t>((chunk + 63) / 64),
                                  1, timestamps);
        });
        stats.submit_seconds += watch.seconds();
        stats.busy_seconds += timer_->elapsed_seconds(0);
        stats.dispatches += 1;

        watch = Stopwatch{};
        std::memcpy(hits + first, hits_.mapped, chunk * sizeof(RayHit));
        stats.copy_seconds += watch.seconds();
    }
}

}  // namespace kr::vk
