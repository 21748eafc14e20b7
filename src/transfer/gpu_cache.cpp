/*
 * Holds the Vulkan context, scene and kernel behind one pointer and fixes the order they are
 * destroyed in. Destruction and move assignment both go through reset, which lets the context go
 * last of the three, and a move hands over the whole state at once.
 */
#include "transfer/gpu_cache.h"

namespace kr::transfer_job {

GpuCache::GpuCache() : state_(std::make_unique<State>()) {}

GpuCache::~GpuCache() {
    if (state_) reset();
}

GpuCache::GpuCache(GpuCache&& other) noexcept : state_(std::move(other.state_)) {
    // Leaves the moved-from cache usable: reset, set_scene and state dereference state_ without
    // testing it.
    other.state_ = std::make_unique<State>();
}

GpuCache& GpuCache::operator=(GpuCache&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        other.state_ = std::make_unique<State>();
    }
    return *this;
}

void GpuCache::reset() {
    // The kernel and the scene's buffers live on the context: they go first.
    state_->kernel.reset();
    state_->scene.reset();
    state_->mesh_key = 0;
    state_->groups_key = 0;
    state_->context.reset();
    state_->ray_queries = false;
}

void GpuCache::set_scene(std::unique_ptr<VulkanScene> scene) {
    // Touches neither key; the caller updates them through state().
    state_->scene.reset();
    state_->scene = std::move(scene);
}

uint64_t hash_ids(const std::vector<int32_t>& ids) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const int32_t id : ids) {
        const uint32_t v = static_cast<uint32_t>(id);
        for (int b = 0; b < 4; ++b) {
            h ^= (v >> (8 * b)) & 0xFF;
            h *= 0x100000001b3ull;
        }
    }
    return ids.empty() ? h : h ^ static_cast<uint64_t>(ids.size());
}

}  // namespace kr::transfer_job
