// GPU scene admission: a new GPU scene is built only when the device's memory budget has room
// for it and a reserve; least recently used GPU scenes are evicted to make that room.
#include "core/error.h"
#include "core/memory_budget.h"
#include "service/scene_cache.h"

namespace kr::service {

std::optional<SceneCache::VramState> SceneCache::vram_state() {
    if (vram_provider_) return vram_provider_();
    std::shared_ptr<vk::Context> context;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        context = context_;
    }
    if (!context) return std::nullopt;
    const auto [budget, usage] = gpu_memory_usage(*context);
    if (budget == 0) return std::nullopt;  // the device cannot tell
    return VramState{budget, usage};
}

void SceneCache::check_vram(const pipeline::Options& options, uint64_t triangles,
                            const pipeline::HostAdmission& admit) {
    bool has_context = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        has_context = context_ != nullptr;
    }
    // The resident bake measures through its own device, made here so there is one to ask, once
    // its opening is admitted as the tracer set-up admits its own: refused, no device is made,
    // and the set-up meets the same refusal and takes its next way.
    if (!vram_provider_ && options.gpu_pipeline == "resident" && !has_context) {
        try {
            pipeline::admit_device_opening(admit, options, triangles);
            std::shared_ptr<vk::Context> context = probe_gpu_context();
            std::lock_guard<std::mutex> lock(mutex_);
            if (!context_) context_ = std::move(context);
        } catch (const Error&) {
            return;  // no device to measure: the tracer set-up finds its own way
        }
    }
    uint64_t need = triangles * kVramBytesPerTriangle;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = measured_.find(triangles);
        if (it != measured_.end()) need = it->second;
    }
    const uint64_t required = need + kVramReserve;
    std::optional<VramState> state = vram_state();
    for (;;) {
        if (!state) return;
        const uint64_t free = state->budget > state->usage ? state->budget - state->usage : 0;
        if (required <= free) return;
        std::shared_ptr<SceneEntry> evicted;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto oldest = scenes_.end();
            for (auto it = scenes_.begin(); it != scenes_.end(); ++it)
                if (it->second->gpu && (oldest == scenes_.end() || it->second->last_use < oldest->second->last_use))
                    oldest = it;
            if (oldest != scenes_.end()) {
                evicted = std::move(oldest->second);
                scenes_.erase(oldest);
            }
        }
        if (!evicted)
            throw Error("the GPU scene needs about " + mib_string(need) + " MiB plus a " + mib_string(kVramReserve) +
                        " MiB reserve, but only " + mib_string(free) + " MiB of the " + mib_string(state->budget) +
                        " MiB VRAM budget are free");
        evicted.reset();  // destroyed now unless a job still holds it
        state = vram_state();
    }
}

}  // namespace kr::service
