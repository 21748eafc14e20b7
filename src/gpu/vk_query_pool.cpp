/*
 * Holds a Vulkan query pool with the context and tick scale needed to read it, and turns pairs of
 * timestamps into seconds. A context hands out the pool through query_pool, recorded commands
 * write two neighbouring queries, and elapsed_seconds reads them back through timestamp_seconds.
 * Moves empty the source, so one holder at a time destroys the pool.
 */
#include <utility>

#include "gpu/vk_context.h"

namespace kr::vk {

double timestamp_seconds(uint64_t t0, uint64_t t1, uint32_t valid_bits, double period_ns) {
    // The counter wraps at its valid bits: the masked difference is right across one wrap.
    const uint64_t mask = valid_bits >= 64 ? ~uint64_t(0) : (uint64_t{1} << valid_bits) - 1;
    // With 36 valid bits, t0 = 2^36 - 10 and t1 = 5, the masked difference is 15 ticks.
    return static_cast<double>((t1 - t0) & mask) * period_ns * 1e-9;
}

QueryPool::QueryPool(QueryPool&& o) noexcept
    : context(std::exchange(o.context, nullptr)), pool(std::exchange(o.pool, VK_NULL_HANDLE)),
      valid_bits(std::exchange(o.valid_bits, 0)), period_ns(std::exchange(o.period_ns, 1.0)) {}

QueryPool& QueryPool::operator=(QueryPool&& o) noexcept {
    if (this != &o) {
        reset();
        context = std::exchange(o.context, nullptr);
        pool = std::exchange(o.pool, VK_NULL_HANDLE);
        valid_bits = std::exchange(o.valid_bits, 0);
        period_ns = std::exchange(o.period_ns, 1.0);
    }
    return *this;
}

void QueryPool::reset() {
    if (context && pool && context->pending_work_finished())
        context->fns.vkDestroyQueryPool(context->device, pool, nullptr);
    context = nullptr;
    pool = VK_NULL_HANDLE;
    valid_bits = 0;
    period_ns = 1.0;
}

double QueryPool::elapsed_seconds(uint32_t first) const {
    if (!context || !pool) return 0.0;
    uint64_t t[2] = {0, 0};
    // The wait flag blocks until queries first and first + 1 are both available, so their writes
    // must have been submitted.
    const VkResult r = context->fns.vkGetQueryPoolResults(context->device, pool, first, 2, sizeof t, t, sizeof(uint64_t),
                                                          VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
    if (r != VK_SUCCESS) return 0.0;
    return timestamp_seconds(t[0], t[1], valid_bits, period_ns);
}

QueryPool Context::query_pool(uint32_t count) {
    QueryPool q;
    q.context = this;
    q.valid_bits = timestamp_bits;
    q.period_ns = timestamp_period_ns;
    // Otherwise the pool stays null and elapsed_seconds gives 0.0.
    if (timestamp_bits > 0 && count > 0) {
        auto ci = vk_struct<VkQueryPoolCreateInfo>(VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO);
        ci.queryType = VK_QUERY_TYPE_TIMESTAMP;
        ci.queryCount = count;
        check(fns.vkCreateQueryPool(device, &ci, nullptr, &q.pool), "vkCreateQueryPool");
    }
    return q;
}

}  // namespace kr::vk
