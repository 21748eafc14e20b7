// The batched GPU tracer: a context of its own, the high mesh's positions, corner indices and
// name groups on it under an uncompacted bottom level and a one-instance top level, and the
// batch protocol of ray_batch.h with the trace shader.
#include "gpu/vulkan_tracer.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "core/error.h"
#include "gpu/high_mesh_buffers.h"
#include "gpu/ray_batch.h"
#include "gpu/vk_limits.h"
#include "gpu/vk_structure.h"
#include "shaders/trace_fp32.h"
#include "shaders/trace_fp64.h"

namespace kr {

std::string vulkan_ray_query_text(const vk::Context& context, bool fp64) {
    return std::string("vulkan ray query, ") + context.properties.deviceName + ", driver " +
           context.driver_version() + (fp64 ? ", fp64" : ", fp32");
}

namespace {

// The one place that picks the shader, so the pipeline and the estimate of its compile memory
// refer to the same module.
std::span<const uint32_t> trace_module(const vk::Context& context) {
    return context.float64_enabled != 0 ? shaders::trace_fp64() : shaders::trace_fp32();
}

// Members in the order of the tracer's state; they are released in reverse, the context last
// but for the group vector.
class VulkanTracer final : public vk::BatchTracer {
public:
    // Runs in a fixed order: limits, then geometry and levels, then the pipeline, then the
    // bindings, which need both the pipeline and the finished top level. If a step throws, the
    // members already constructed release what they hold.
    VulkanTracer(std::shared_ptr<vk::Context> context, const Mesh& high, std::vector<int32_t> groups)
        : high_(&high), groups_(std::move(groups)), context_(std::move(context)) {
        vk::Context& c = *context_;
        fp64_ = c.float64_enabled != 0;
        description_ = vulkan_ray_query_text(c, fp64_);
        scratch_alignment_ = vk::scratch_alignment(c);
        // Bindings past the device's range, or a build past its primitive limit, would trace
        // wrongly without an error.
        vk::check_high_mesh_limits(c, high, !groups_.empty(), false);
        timer_ = c.query_pool(2);
        build_scene();
        pipeline_ = c.compute_pipeline(trace_module(c), vk::kTraceBindings, sizeof(vk::BatchPush), &vk::kTraceCompileBytes);
        c.bind_acceleration_structure(pipeline_, 0, tlas_.handle);
        c.bind_storage_buffer(pipeline_, 1, positions_);
        c.bind_storage_buffer(pipeline_, 2, indices_);
        c.bind_storage_buffer(pipeline_, 3, gpu_groups_);
        // The mesh is borrowed for construction only; everything needed later has been uploaded,
        // so the caller may drop it afterwards.
        high_ = nullptr;
    }

    void trace_batch(const RayQuery* queries, RayHit* hits, uint64_t count, int32_t threads) const override {
        // The batch state, the pipeline and the timer are shared by all callers, so batches run
        // one at a time and a second thread waits for the whole of the first batch.
        std::lock_guard<std::mutex> lock(mutex_);
        batches_.trace(queries, hits, count, threads, !groups_.empty(), stats_);
    }

    uint64_t batch_host_bytes(uint64_t count) const override {
        // The growth is judged against what the batch state holds now, which a running trace may
        // change, so this waits for it too.
        std::lock_guard<std::mutex> lock(mutex_);
        return batches_.host_growth_bytes(count);
    }

    // Needs no lock, as groups_ does not change after construction.
    bool has_name_groups() const override { return !groups_.empty(); }

    TracerStats stats() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return stats_;
    }

private:
    // Reads the mesh through high_, so it can run only before the constructor clears that pointer.
    void build_scene() {
        vk::Context& c = *context_;
        const Mesh& m = *high_;
        positions_ = vk::upload_positions(c, m, false);
        indices_ = vk::upload_corner_indices(c, m, false);
        // The placeholder goes to the GPU from a local variable and groups_ stays empty, because
        // its emptiness is what has_name_groups and trace_batch go by.
        const int32_t none = -1;
        const std::span<const int32_t> groups = groups_.empty() ? std::span<const int32_t>(&none, 1)
                                                                : std::span<const int32_t>(groups_);
        gpu_groups_ = c.device_buffer(std::as_bytes(groups), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);

        build(VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR,
              vk::triangle_geometry(positions_, m.positions.size(), indices_),
              static_cast<uint32_t>(m.triangles.size()), blas_);
        // Needs the finished bottom level, whose address goes into the record.
        const std::array<std::byte, 64> instance = vk::instance_record(blas_.device_address());
        instance_ = c.device_buffer(std::span<const std::byte>(instance), vk::kInstanceUsage);
        build(VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, vk::instance_geometry(instance_), 1, tlas_);
    }

    // Serves both levels with the same flags. Compaction is not among them, so each level keeps
    // its built size.
    void build(VkAccelerationStructureTypeKHR type, const VkAccelerationStructureGeometryKHR& geometry,
               uint32_t primitives, vk::Structure& target) {
        vk::build_structure(*context_, type, geometry, VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR,
                            primitives, scratch_alignment_, target);
    }

    const Mesh* high_;
    std::vector<int32_t> groups_;
    // Declared ahead of the GPU objects, so it is destroyed after them and they can still reach
    // their device. batches_ below is also initialised from it and relies on this order.
    std::shared_ptr<vk::Context> context_;
    bool fp64_ = false;
    uint64_t scratch_alignment_ = 1;
    vk::QueryPool timer_;
    vk::Buffer positions_;
    vk::Buffer indices_;
    vk::Buffer gpu_groups_;
    vk::Buffer instance_;
    vk::Structure blas_;
    vk::Structure tlas_;
    vk::Pipeline pipeline_;
    // Constructed while pipeline_ and timer_ are still empty; the constructor body fills those two
    // members in place later. It must stay declared after them.
    mutable vk::RayBatches batches_{*context_, pipeline_, timer_};
    mutable std::mutex mutex_;
    mutable TracerStats stats_;
};

}  // namespace

// Follows the constructor's steps; unlike the scene, the tracer has no normal data, no low-memory
// mode and no compacted copy.
vk::DeviceBytes vulkan_tracer_device_bytes(const vk::Context& c, const Mesh& high, bool has_groups) {
    if (high.triangles.empty() || high.positions.empty()) return {};
    const uint64_t positions = vk::buffer_bytes(12 * high.positions.size());
    const uint64_t indices = vk::buffer_bytes(12 * high.triangles.size());
    // Without groups the buffer still holds the single -1, hence 4 bytes.
    const uint64_t groups = vk::buffer_bytes(has_groups ? 4 * high.triangles.size() : 4);
    const uint64_t inputs = positions + indices + groups;
    const vk::LevelBytes levels = vk::level_bytes(c, high, VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR);
    // Its smallest batch buffers: they grow with the bake's bands, which fit themselves into
    // half the room its budget leaves, and take less a ray than half what a band takes; the
    // stacked-triangle probe asks for their growth to its batch (batch_host_bytes).
    const uint64_t batches = vk::batch_buffer_bytes(vk::kMinBatchRecords);
    const uint64_t levels_kept = levels.bottom + vk::buffer_bytes(64) + levels.top;
    vk::DeviceBytes bytes;
    bytes.kept = inputs + levels_kept + batches;
    // Takes the largest of the upload, bottom-level and top-level moments; the factor 2 is the
    // host array plus the staging buffer. In MiB, with positions 48, indices 96, groups 32, a
    // bottom level of 200 and scratch 50, the inputs are 176 and the first two moments 368 and
    // 426, so 426 wins unless the top level's scratch is larger than about 50.
    bytes.building = std::max({inputs + 2 * std::max({positions, indices, groups}),
                               inputs + levels.bottom + levels.bottom_scratch,
                               inputs + levels_kept + levels.top_scratch});
    return bytes;
}

vk::ContextOptions vulkan_tracer_context_options() {
    vk::ContextOptions o;
    o.ray_queries = 1;
    // Asked for but not relied on: when the context comes without 64-bit floats, trace_module
    // falls back to the fp32 shader.
    o.shader_float64 = 1;
    o.shader_int64 = 0;
    o.low_priority = 0;
    // Ten minutes.
    o.wait_limit_ms = 600000;
    return o;
}

uint64_t trace_compile_host_bytes(const vk::Context& context) {
    return vk::compile_host_bytes(context, trace_module(context), vk::kTraceCompileBytes);
}

// Takes shared ownership of the context, so the tracer keeps it alive even if the caller lets go.
// The mesh and groups are checked here as well as in make_vulkan_tracer, since this function can
// be called directly.
std::unique_ptr<Tracer> make_vulkan_tracer_on(std::shared_ptr<vk::Context> context, const Mesh& high,
                                              std::vector<int32_t> groups, const vk::HostMemoryCheck& check) {
    vk::check_high_mesh(high, groups);
    if (!context || !context->fns.vkCreateAccelerationStructureKHR)
        throw Error("Vulkan: the batched GPU tracer needs a context with ray queries");
    // Runs before the tracer allocates anything, so a check that throws stops the work with only
    // the context in existence. It must also precede the moves below, which empty `context` and
    // `groups`.
    if (check && context->host_memory)
        check(vulkan_tracer_device_bytes(*context, high, !groups.empty()), trace_compile_host_bytes(*context));
    return std::make_unique<VulkanTracer>(std::move(context), high, std::move(groups));
}

std::unique_ptr<Tracer> make_vulkan_tracer(const Mesh& high, std::vector<int32_t> groups,
                                           const vk::HostMemoryCheck& check) {
    // Checked before the context is created, so a bad mesh is reported without starting up a
    // device.
    vk::check_high_mesh(high, groups);
    return make_vulkan_tracer_on(vk::Context::create(vulkan_tracer_context_options()), high, std::move(groups),
                                 check);
}

}  // namespace kr
