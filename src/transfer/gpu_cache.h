#pragma once
// What the GPU transfer keeps between jobs: the Vulkan context and the source's GPU scene with
// the two keys it was built for; and within a job, the kernel it compiled before its textures
// were read, until its run. The service holds one for all its transfer jobs; the command line
// passes none and the job uses a private one for its own run.
#include <cstdint>
#include <memory>

#include "gpu/vk_context.h"
#include "gpu/vulkan_scene.h"

namespace kr::transfer_job {

class GpuCache {
public:
    struct State {
        std::unique_ptr<vk::Context> context;
        bool ray_queries = false;  // the context was created with ray queries (mesh to mesh)
        std::unique_ptr<VulkanScene> scene;
        uint64_t mesh_key = 0;    // the caller's key of the meshes the scene was built for
        uint64_t groups_key = 0;  // hash_ids of the name groups it was built with
        vk::Pipeline kernel;      // the job's compiled kernel (transfer::make_transfer_kernel)
    };

    GpuCache();
    ~GpuCache();
    GpuCache(GpuCache&&) noexcept;
    GpuCache& operator=(GpuCache&&) noexcept;
    GpuCache(const GpuCache&) = delete;
    GpuCache& operator=(const GpuCache&) = delete;

    bool holds_gpu() const { return state_->context != nullptr; }
    // Destroys the kernel, the scene, then the context, and clears the keys.
    void reset();
    // Destroys the kernel: a job's own, never kept for the next.
    void drop_kernel() { state_->kernel.reset(); }
    // Replaces the scene, destroying the old one first.
    void set_scene(std::unique_ptr<VulkanScene> scene);
    State& state() { return *state_; }

private:
    std::unique_ptr<State> state_;
};

// FNV-1a 64 over the ids as 4 little-endian bytes each, then XOR the number of ids.
uint64_t hash_ids(const std::vector<int32_t>& ids);

}  // namespace kr::transfer_job
