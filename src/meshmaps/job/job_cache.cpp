// The mesh-maps job cache: its release order, the background context creation and the way a
// job obtains its context.
#include "core/task.h"
#include "meshmaps/job/job_cache.h"

#include "core/memory_reservations.h"
#include "core/stopwatch.h"
#include "gpu/vk_host_memory.h"
#include "platform/os.h"

namespace kr::meshmaps_job {
namespace {

std::unique_ptr<vk::Context> create_timed(bool float64, double& seconds) {
    const Stopwatch watch;
    std::unique_ptr<vk::Context> context = vk::Context::create(job_context_options(float64));
    seconds = watch.seconds();
    return context;
}

void drop_scene(CacheState& s) {
    s.scene.reset();
    s.scene_key = 0;
}

void release_cpu_state(CacheState& s) {
    s.id_attributes.reset();
    s.id_attribute_files.clear();
    s.id_attributes_key.clear();
    s.tracer.reset();
    s.tracer_key = 0;
    s.tracer_groups_hash = 0;
}

}  // namespace

vk::ContextOptions job_context_options(bool float64) {
    vk::ContextOptions o;
    o.ray_queries = 1;
    o.shader_float64 = float64 ? 1 : 0;
    o.shader_int64 = float64 ? 1 : 0;
    o.low_priority = platform::env("KORRIN_PROBE_NORMAL_PRIORITY") ? 0 : 1;
    o.wait_limit_ms = 600000;
    return o;
}

Cache::Cache() : state_(std::make_unique<CacheState>()) {}

Cache::~Cache() { clear(); }

void Cache::clear() {
    release_gpu_state(*state_);
    release_cpu_state(*state_);
}

void Cache::release_gpu() { release_gpu_state(*state_); }

bool Cache::holds_resources() const {
    const CacheState& s = *state_;
    return s.context || s.scene || s.pending.valid() || s.tracer || s.id_attributes;
}

void Cache::start_context(bool float64, OpeningAdmission admit) {
    CacheState& s = *state_;
    if (s.context && s.context_float64 == (float64 ? 1 : 0)) return;
    if (s.pending.valid()) return;
    s.pending_float64 = float64 ? 1 : 0;
    // The task writes the seconds only; every reader takes the future first, which orders the
    // write before the read. The opening is admitted on the task, whose promise holds its room
    // while the device is opened and goes with the task, once the device's memory is measured
    // as held; the caller goes on once it is asked, so that nothing the caller admits next is
    // weighed before it.
    std::promise<void> asked;
    std::future<void> admitted = asked.get_future();
    s.pending = start_task([&s, float64, admit = std::move(admit), asked = std::move(asked)]() mutable {
        const MemoryReservation opening;
        try {
            if (admit) admit(vk::context_host_bytes());
        } catch (...) {
            asked.set_value();
            throw;
        }
        asked.set_value();
        return create_timed(float64, s.context_seconds);
    });
    admitted.wait();
}

vk::Context& cache_context(CacheState& s, bool float64, double& seconds, const OpeningAdmission& admit) {
    const uint8_t kind = float64 ? 1 : 0;
    if (s.pending.valid()) {
        std::unique_ptr<vk::Context> made = s.pending.get();
        if (s.pending_float64 == kind) {
            drop_scene(s);
            s.context = std::move(made);
            s.context_float64 = kind;
        }
    }
    if (s.context && (s.context_float64 != kind || s.context->lost.load() != 0)) {
        drop_scene(s);
        s.context.reset();
    }
    if (!s.context) {
        double took = 0;
        if (admit) admit(vk::context_host_bytes());
        s.context = create_timed(float64, took);
        s.context_float64 = kind;
        s.context_seconds += took;
    }
    seconds = s.context_seconds;
    s.context_seconds = 0;
    return *s.context;
}

void release_gpu_state(CacheState& s) noexcept {
    drop_scene(s);
    if (s.pending.valid()) {
        try {
            s.pending.get();
        } catch (...) {
            // A creation that failed left nothing to release.
        }
    }
    s.context.reset();
    s.context_seconds = 0;
}

uint64_t groups_hash(const std::vector<int32_t>& groups) {
    uint64_t hash = 14695981039346656037ull;
    for (const int32_t g : groups) {
        const uint32_t bits = static_cast<uint32_t>(g);
        for (int b = 0; b < 4; ++b) {
            hash ^= (bits >> (8 * b)) & 0xFFu;
            hash *= 1099511628211ull;
        }
    }
    return hash ^ static_cast<uint64_t>(groups.size());
}

}  // namespace kr::meshmaps_job
