// The mesh-maps primary tracers over the job's shared GPU scene: the batch protocol of
// ray_batch.h with the batched tracer's trace shader (plain) or the exact-hybrid shader, on the
// scene's top level and geometry buffers.
#include "gpu/scene_primary_tracer.h"

#include <mutex>
#include <span>
#include <string>

#include "core/error.h"
#include "gpu/ray_batch.h"
#include "gpu/vk_host_memory.h"
#include "gpu/vk_limits.h"
#include "shaders/trace_exact_hybrid.h"
#include "shaders/trace_fp32.h"
#include "shaders/trace_fp64.h"

namespace kr {
namespace {

std::span<const uint32_t> trace_shader(const vk::Context& context, bool exact) {
    if (exact) return shaders::trace_exact_hybrid();
    return context.float64_enabled != 0 ? shaders::trace_fp64() : shaders::trace_fp32();
}

// Members in the order of the tracer's state; released in reverse (hit and query buffers,
// pipeline, timestamps; the description goes with the base). Context and scene belong to the job.
class ScenePrimaryTracer final : public vk::BatchTracer {
public:
    ScenePrimaryTracer(vk::Context& context, const VulkanScene& scene, bool exact)
        : context_(&context), scene_(&scene) {
        const bool fp64 = context.float64_enabled != 0;
        description_ = std::string("vulkan ray query (mesh-maps scene") + (exact ? ", exact hybrid), " : "), ") +
                       context.properties.deviceName + ", driver " + context.driver_version() +
                       (fp64 ? ", fp64" : ", fp32");
        timer_ = context.query_pool(2);
        pipeline_ = context.compute_pipeline(trace_shader(context, exact), vk::kTraceBindings, sizeof(vk::BatchPush),
                                             &vk::kTraceCompileBytes);
        context.bind_acceleration_structure(pipeline_, 0, scene.tlas());
        context.bind_storage_buffer(pipeline_, 1, scene.positions());
        context.bind_storage_buffer(pipeline_, 2, scene.indices());
        context.bind_storage_buffer(pipeline_, 3, scene.groups());
        vk::compile_now(context, pipeline_);
    }

    void trace_batch(const RayQuery* queries, RayHit* hits, uint64_t count, int32_t threads) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        batches_.trace(queries, hits, count, threads, scene_->has_name_groups(), stats_);
    }

    uint64_t batch_host_bytes(uint64_t count) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return batches_.host_growth_bytes(count);
    }

    bool has_name_groups() const override { return scene_->has_name_groups(); }

    TracerStats stats() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return stats_;
    }

private:
    vk::Context* context_;
    const VulkanScene* scene_;
    vk::QueryPool timer_;
    vk::Pipeline pipeline_;
    mutable vk::RayBatches batches_{*context_, pipeline_, timer_, vk::kPrimaryBatchRuleMessage};
    mutable std::mutex mutex_;
    mutable TracerStats stats_;
};

std::unique_ptr<Tracer> make_primary(vk::Context& context, const VulkanScene& scene, bool exact) {
    if (scene.context() != &context) throw Error("meshmaps Vulkan primary: the scene belongs to another context");
    if (exact && context.float64_enabled == 0)
        throw Error("meshmaps Vulkan exact primary: the GPU has no shaderFloat64");
    // The double-precision distances and the tolerances around them count on round-to-nearest.
    if (exact) vk::check_round_to_nearest(context, "meshmaps Vulkan exact primary");
    return std::make_unique<ScenePrimaryTracer>(context, scene, exact);
}

}  // namespace

std::unique_ptr<Tracer> make_scene_primary_tracer(vk::Context& context, const VulkanScene& scene) {
    return make_primary(context, scene, false);
}

std::unique_ptr<Tracer> make_exact_scene_primary_tracer(vk::Context& context, const VulkanScene& scene) {
    return make_primary(context, scene, true);
}

uint64_t scene_primary_tracer_compile_host_bytes(const vk::Context& context, bool exact) {
    return vk::compile_host_bytes(context, trace_shader(context, exact), vk::kTraceCompileBytes);
}

}  // namespace kr
