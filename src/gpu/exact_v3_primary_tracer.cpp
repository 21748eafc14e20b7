// The exact-v3 primary tracer: padded boxes over the scene's triangles in a compacted bottom
// level of its own, rebuilt when the rays reach further, the fall-back that answers every
// active ray -2 once GPU memory ran out (or when the job forces it), and the batches of
// ray_batch.h with the exact trace shader.
#include "gpu/exact_v3_primary_tracer.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <span>
#include <string>

#include "core/error.h"
#include "core/stopwatch.h"
#include "gpu/ray_batch.h"
#include "gpu/vk_host_memory.h"
#include "gpu/vk_limits.h"
#include "gpu/vk_structure.h"
#include "shaders/exact_v3_trace.h"
#include "shaders/padded_boxes.h"

namespace kr {
namespace {

// The scene's positions and indices, bound once by the constructor, and the box buffer, bound anew
// by each build.
constexpr VkDescriptorType kBoxBindings[3] = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                                              VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
constexpr uint32_t kBoxBytes = 24;  // VkAabbPositionsKHR
// Boxes per workgroup in the dispatch size: 65 triangles need 2 groups.
constexpr uint32_t kBoxLanes = 64;
constexpr const char* kForcedReason = "forced (KR_MESHMAPS_GPU_PRIMARY_V3_FALLBACK=1)";

struct BoxPush {
    uint32_t count;
    float t_max;
};
// The struct goes to the shader as raw bytes, so padding or a new field would shift what it reads.
static_assert(sizeof(BoxPush) == 8);

// Shader writes of the box pass and structure writes before the builds and shaders that read
// them.
void record_v3_barrier(const vk::Context& c, VkCommandBuffer cmd) {
    // An acceleration structure build reads its input boxes as shader reads in the build stage,
    // which is why the box pass's writes are paired with VK_ACCESS_SHADER_READ_BIT and not only
    // with structure reads.
    auto barrier = vk::vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR | VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR | VK_ACCESS_SHADER_READ_BIT;
    const VkPipelineStageFlags stages =
        VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    c.fns.vkCmdPipelineBarrier(cmd, stages, stages, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

VkAccelerationStructureGeometryKHR box_geometry(const vk::Buffer& boxes) {
    auto g = vk::vk_struct<VkAccelerationStructureGeometryKHR>(VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR);
    g.geometryType = VK_GEOMETRY_TYPE_AABBS_KHR;
    g.geometry.aabbs = vk::vk_struct<VkAccelerationStructureGeometryAabbsDataKHR>(
        VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_AABBS_DATA_KHR);
    g.geometry.aabbs.data.deviceAddress = boxes.address;
    g.geometry.aabbs.stride = kBoxBytes;
    // Not opaque: the trace shader sees every box and decides itself.
    g.flags = VK_GEOMETRY_NO_DUPLICATE_ANY_HIT_INVOCATION_BIT_KHR;
    return g;
}

// Goes from unbuilt to built for some t_max, is rebuilt for a larger one, and may end in the
// fall-back, which it never leaves. Tracing is const to callers, so the state that changes on the
// way is mutable and guarded by mutex_.
class ExactV3PrimaryTracer final : public vk::BatchTracer {
public:
    ExactV3PrimaryTracer(vk::Context& context, const VulkanScene& scene, ExactV3PrimaryReport* report, bool forced)
        : context_(&context), scene_(&scene), report_(report), forced_(forced) {
        if (scene.context() != &context) throw Error("meshmaps Vulkan primary: the scene belongs to another context");
        if (!context.float64_enabled) throw Error("meshmaps Vulkan exact primary: the GPU has no shaderFloat64");
        // The shader's correctly rounded division works on 64-bit integers.
        if (!context.int64_enabled) throw Error("meshmaps Vulkan exact primary: the GPU has no shaderInt64");
        // The error bounds count on round-to-nearest floats.
        vk::check_round_to_nearest(context, "meshmaps Vulkan exact primary");
        description_ = std::string("vulkan ray query (padded-box BLAS, gpu-exact-v3), ") +
                       context.properties.deviceName + ", driver " + context.driver_version() + ", fp64";
        triangles_ = scene.view().triangle_count;
        timer_ = context.query_pool(2);
        trace_pipeline_ =
            context.compute_pipeline(shaders::exact_v3_trace(), vk::kTraceBindings, sizeof(vk::BatchPush),
                                     &vk::kTraceCompileBytes);
        // Binding 0, the top level, does not exist yet; build_structures binds it after each
        // build.
        context.bind_storage_buffer(trace_pipeline_, 1, scene.positions());
        context.bind_storage_buffer(trace_pipeline_, 2, scene.indices());
        context.bind_storage_buffer(trace_pipeline_, 3, scene.groups());
        box_pipeline_ =
            context.compute_pipeline(shaders::padded_boxes(), kBoxBindings, sizeof(BoxPush), &vk::kTraceCompileBytes);
        context.bind_storage_buffer(box_pipeline_, 0, scene.positions());
        context.bind_storage_buffer(box_pipeline_, 1, scene.indices());
        // A tracer forced to fall back runs nothing on the GPU.
        if (!forced) {
            vk::compile_now(context, trace_pipeline_);
            vk::compile_now(context, box_pipeline_);
        }
        scratch_alignment_ = vk::scratch_alignment(context);
    }

    void trace_batch(const RayQuery* queries, RayHit* hits, uint64_t count, int32_t threads) const override {
        // Held for the whole batch, because batches share the buffers, the descriptor set and the
        // structures, and a rebuild here would release what another batch is tracing.
        std::lock_guard<std::mutex> lock(mutex_);
        const bool has_groups = scene_->has_name_groups();
        const vk::BatchPush shared = vk::shared_batch_values(queries, count, has_groups);
        const bool active = shared.t_max > 0;
        // Boxes built for a longer reach serve shorter rays too: after a build for 10, a batch
        // reaching 8 reuses them and one reaching 12 rebuilds. A batch with no active ray builds
        // nothing.
        if (active && !fallback_ && (!built_ || shared.t_max > built_t_max_)) ensure_structures(shared.t_max);
        if (fallback_ || !active) {
            // Also taken by the very batch whose build has just fallen back. In a mixed batch a
            // ray with tmax 5 gets -2, and one with tmax 0 gets -1, as a plain miss that needs no
            // second trace.
            for (uint64_t i = 0; i < count; ++i) hits[i] = RayHit{queries[i].tmax > 0 ? -2 : -1, 0, 0, 0};
            return;
        }
        batches_.trace(queries, hits, count, threads, has_groups, stats_);
    }

    // The batches' buffers only: the padded boxes' levels, built at the first active batch, are
    // not a batch's own.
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
    // The top level goes first, as it refers to the bottom one. The trace pipeline's descriptor
    // still names the old top level afterwards, so nothing may be traced until a build binds a new
    // one.
    void release_structures() const {
        tlas_.reset();
        instance_.reset();
        blas_.reset();
    }

    // Builds, or falls back when GPU memory runs out (or at once when forced). Any other error
    // leaves the tracer unbuilt, its structures released, and reaches the caller.
    void ensure_structures(float t_max) const {
        const Stopwatch watch;
        try {
            // Thrown as a memory shortage so that a forced fall-back takes the same path, and
            // fills the report the same way, as a real one. Nothing has been allocated at this
            // point.
            if (forced_) throw OutOfMemory(1, kForcedReason, 0, 0);
            build_structures(t_max);
            built_ = true;
            built_t_max_ = t_max;
        } catch (const OutOfMemory& e) {
            // On a lost device the error is not a mere shortage of memory, so it goes to the
            // caller instead of turning into a fall-back.
            if (context_->lost.load()) throw;
            release_structures();
            // Nothing sets this back, so later batches do not try to build again.
            fallback_ = true;
            if (report_) report_->fallback_reason = e.what();
        }
        if (!report_) return;
        report_->fallback = fallback_ ? 1 : 0;
        // Counts builds that ended in the fall-back too, but not those that left by another
        // exception, which skip all of these figures.
        report_->builds += 1;
        report_->seconds_build += watch.seconds();
        report_->vram_after = context_->vram_usage();
    }

    void build_structures(float t_max) const {
        // Takes the figures when the caller wants no report, so the build steps need no null
        // tests.
        ExactV3PrimaryReport own;
        ExactV3PrimaryReport& r = report_ ? *report_ : own;
        vk::Context& c = *context_;
        // Marked built again only once every step below has finished: an interrupted rebuild
        // must not leave later batches tracing released structures.
        built_ = false;
        // The old levels go before the new ones are made, so a rebuild does not need GPU memory
        // for both at once.
        release_structures();
        try {
            build_levels(c, r, t_max);
        } catch (...) {
            // Catches everything only to drop a half-made set of levels; ensure_structures decides
            // what the error means.
            release_structures();
            throw;
        }
        // Each build makes a new handle, so the binding has to be renewed every time.
        c.bind_acceleration_structure(trace_pipeline_, 0, tlas_.handle);
    }

    // The order is fixed by what each step reads: boxes, bottom level, its compacted copy, the
    // instance that holds the copy's address, then the top level over that instance. Times add up
    // over rebuilds, while sizes are those of the last build.
    void build_levels(vk::Context& c, ExactV3PrimaryReport& r, float t_max) const {
        r.vram_before = c.vram_usage();
        r.vram_budget = c.vram_budget();
        r.boxes = triangles_;

        // Widened before multiplying: 200 million triangles at 24 bytes are 4.8 billion bytes,
        // past 32 bits.
        vk::Buffer boxes = c.create_buffer(uint64_t{triangles_} * kBoxBytes, vk::kBuildInputUsage,
                                           vk::MemoryKind::device_local);
        r.aabb_bytes = boxes.size;
        c.bind_storage_buffer(box_pipeline_, 2, boxes);
        Stopwatch watch;
        // Rounds up to whole groups: 130 triangles give 193 / 64 = 3 groups, or 192 lanes. The
        // true count therefore goes along in the push constants.
        const vk::DispatchGrid grid = vk::dispatch_grid(c, (uint64_t{triangles_} + kBoxLanes - 1) / kBoxLanes);
        const BoxPush push{triangles_, t_max};
        c.submit([&](VkCommandBuffer cmd) {
            vk::bind_compute_pipeline(cmd, box_pipeline_);
            c.fns.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, box_pipeline_.layout, 0, 1,
                                          &box_pipeline_.set, 0, nullptr);
            c.fns.vkCmdPushConstants(cmd, box_pipeline_.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, &push);
            c.fns.vkCmdDispatch(cmd, grid.x, grid.y, 1);
            // Recorded in the same command buffer as the dispatch, so the bottom level's build
            // that follows sees finished boxes.
            record_v3_barrier(c, cmd);
        });
        r.seconds_aabb += watch.seconds();

        vk::QueryPool compacted_query = vk::compacted_size_pool(c);
        const VkQueryPool pool = compacted_query.pool;
        vk::Structure built;
        vk::BuildFigures figures;
        watch = Stopwatch{};
        // ALLOW_COMPACTION must be set at the build, or Vulkan permits neither the compacted size
        // query nor the compacting copy later.
        r.blas_bytes = vk::build_structure(
            c, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, box_geometry(boxes),
            VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_COMPACTION_BIT_KHR | VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR,
            triangles_, scratch_alignment_, built, vk::reset_compacted_size(c, pool),
            vk::write_compacted_size(c, built, pool), &figures);
        r.blas_scratch_bytes = figures.scratch_bytes;
        // Unlike the sizes, the peak is kept over all builds of this report.
        r.vram_peak = std::max(r.vram_peak, figures.vram_in_use);
        r.seconds_blas += watch.seconds();

        const uint64_t compacted = vk::read_compacted_size(c, pool, r.blas_bytes, "v3 compacted size query");
        compacted_query.reset();
        // A finished bottom level no longer needs its input boxes, so they are freed before the
        // compacted copy takes its own memory.
        boxes.reset();
        watch = Stopwatch{};
        vk::compact_structure(c, built, compacted, blas_, record_v3_barrier);
        // The full-size level is dropped once its copy is in blas_, before the top level is
        // allocated.
        built.reset();
        r.seconds_compact += watch.seconds();
        r.blas_compacted_bytes = compacted;

        // Must follow the compaction: the record holds the device address of the compacted level,
        // and the full-size one is gone.
        const std::array<std::byte, 64> instance = vk::instance_record(blas_.device_address(), 0);
        instance_ = c.device_buffer(std::span<const std::byte>(instance), vk::kInstanceUsage);
        watch = Stopwatch{};
        // A single instance, so the top level is built without compaction.
        r.tlas_bytes = vk::build_structure(c, VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR,
                                           vk::instance_geometry(instance_),
                                           VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR, 1,
                                           scratch_alignment_, tlas_);
        r.seconds_tlas += watch.seconds();
    }

    // Released in reverse: the batches' hit and query buffers, the top and bottom levels, the
    // instance, the box and trace pipelines, the timestamp pool.
    vk::Context* context_;
    const VulkanScene* scene_;
    ExactV3PrimaryReport* report_;
    bool forced_;
    uint32_t triangles_ = 0;
    uint64_t scratch_alignment_ = 1;
    vk::QueryPool timer_;
    mutable vk::Pipeline trace_pipeline_;
    mutable vk::Pipeline box_pipeline_;
    mutable vk::Buffer instance_;
    mutable vk::Structure blas_;
    mutable vk::Structure tlas_;
    mutable bool built_ = false;
    mutable bool fallback_ = false;
    // The t_max of the last finished build; it means something only while built_ is true.
    mutable float built_t_max_ = 0;
    // Initialised before the constructor's body creates the pipeline and the pool, so it is handed
    // the members themselves. It stays declared below them so that it is destroyed first.
    mutable vk::RayBatches batches_{*context_, trace_pipeline_, timer_, vk::kPrimaryBatchRuleMessage};
    mutable std::mutex mutex_;
    mutable TracerStats stats_;
};

}  // namespace

std::unique_ptr<Tracer> make_exact_v3_primary_tracer(vk::Context& context, const VulkanScene& scene,
                                                     ExactV3PrimaryReport* report, bool forced) {
    return std::make_unique<ExactV3PrimaryTracer>(context, scene, report, forced);
}

uint64_t exact_v3_primary_tracer_compile_host_bytes(const vk::Context& context, bool forced) {
    if (forced) return 0;
    // Names the same two shaders and figures as the constructor's compile step and has to change
    // with it.
    return std::max(vk::compile_host_bytes(context, shaders::exact_v3_trace(), vk::kTraceCompileBytes),
                    vk::compile_host_bytes(context, shaders::padded_boxes(), vk::kTraceCompileBytes));
}

}  // namespace kr
