// The registry behind kr::count_trace. A block is written only by its own thread; the
// counters are relaxed atomics so that a snapshot from another thread reads them without a
// data race and without slowing the owner (a plain load and store, no locked instruction).
#include "bake/trace_counters.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/os.h"

namespace kr {

namespace {

constexpr int kCounterCount = 7;

struct Block {
    std::array<std::atomic<uint64_t>, kCounterCount> values{};
};

struct Registry {
    std::mutex mutex;
    std::vector<Block*> live;
    std::array<uint64_t, kCounterCount> ended{};
};

// Function-local so that the registry exists before the first thread registers and, as an
// object of static duration, outlives every thread-local block (those are destroyed first).
Registry& registry() {
    static Registry instance;
    return instance;
}

// The thread's block; its destructor is the thread-exit hook that folds the counts into the
// totals and unlinks the block.
struct ThreadBlock {
    Block block;
    ThreadBlock() {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.live.push_back(&block);
    }
    ~ThreadBlock() {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (int k = 0; k < kCounterCount; ++k)
            r.ended[k] += block.values[k].load(std::memory_order_relaxed);
        for (size_t i = 0; i < r.live.size(); ++i) {
            if (r.live[i] == &block) {
                r.live[i] = r.live.back();
                r.live.pop_back();
                break;
            }
        }
    }
};

Block& this_thread_block() {
    thread_local ThreadBlock block;
    return block.block;
}

}  // namespace

void count_trace(TraceCounter which, uint64_t amount) {
    std::atomic<uint64_t>& value = this_thread_block().values[static_cast<int>(which)];
    value.store(value.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

TraceCounters tracer_counters() {
    Registry& r = registry();
    std::array<uint64_t, kCounterCount> sum{};
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        sum = r.ended;
        for (const Block* block : r.live)
            for (int k = 0; k < kCounterCount; ++k)
                sum[k] += block->values[k].load(std::memory_order_relaxed);
    }
    TraceCounters out;
    out.final_refine_cache_hit = sum[0];
    out.final_refine_cache_miss = sum[1];
    out.filter_refine_calls = sum[2];
    out.final_refine_calls = sum[3];
    out.normal_memo_calls = sum[4];
    out.normal_memo_reuses = sum[5];
    out.backface_misses = sum[6];
    return out;
}

bool env_flag(const char* name) {
    const char* value = platform::env(name);
    if (value == nullptr) return true;
    return std::strcmp(value, "0") != 0 && std::strcmp(value, "off") != 0;
}

}  // namespace kr
