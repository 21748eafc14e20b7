#include "pipeline/tracer_setup.h"

#include <algorithm>
#include <exception>

#include "bake/embree_tracer.h"
#include "core/error.h"
#include "core/stopwatch.h"
#include "gpu/ray_batch.h"
#include "gpu/resident_bake.h"
#include "gpu/vk_host_memory.h"
#include "gpu/vk_probe.h"
#include "gpu/vulkan_tracer.h"
#include "pipeline/bake_need.h"
#include "platform/os.h"

namespace kr {

vk::ContextOptions resident_context_options() {
    vk::ContextOptions o;
    o.ray_queries = 1;
    o.shader_float64 = 1;
    o.shader_int64 = 1;
    // Present at all, whatever its value, asks for normal queue priority.
    o.low_priority = platform::env("KORRIN_PROBE_NORMAL_PRIORITY") ? 0 : 1;
    o.wait_limit_ms = 600000;
    return o;
}

std::shared_ptr<vk::Context> probe_gpu_context() {
    return std::shared_ptr<vk::Context>(vk::Context::create(resident_context_options()));
}

GpuProbeSummary gpu_probe_summary(const vk::ProbeAdmission& admit) {
    try {
        const vk::DeviceInfo info = vk::probe(admit);
        GpuProbeSummary s;
        s.available = info.available;
        s.name = info.device;
        s.resident = info.available && info.float64 && info.int64;
        return s;
    } catch (const OutOfMemory&) {
        throw;  // the admission's refusal: nothing was probed
    } catch (const std::exception&) {
        return {};
    }
}

std::shared_ptr<ResidentLow> make_resident_low(const pipeline::TracerSetup& setup, const LowPrep& prep,
                                               const pipeline::Options& options) {
    if (!setup.resident || !setup.context) return {};
    return std::shared_ptr<ResidentLow>(ResidentLow::upload(*setup.context, prep, options.settings));
}

std::pair<uint64_t, uint64_t> gpu_memory_usage(const vk::Context& context) {
    return {context.vram_budget(), context.vram_usage()};
}

namespace pipeline {
namespace {

// What the resident bake takes of the host's memory on a device whose memory is the host's,
// besides the stacked-triangle probe and the low tables (each admitted once the low mesh is
// prepared: resident_probe_host_need, resident_low_host_need): the scene while it is built,
// and while the rays run the kept scene and the band buffers, or what the building took where
// the driver keeps it, with the bake's compute pipeline.
TracerNeed resident_host_need(const vk::Context& context, const Mesh& high, const NameGroups& groups,
                              const Options& options) {
    const vk::DeviceBytes scene =
        VulkanScene::device_bytes(context, high, !groups.high_triangle_groups.empty(), false);
    const uint64_t bands = resident_band_bytes(context, options.settings.width, options.settings.height, 0);
    return {scene.building,
            std::max(scene.building, scene.kept + bands) +
                resident_bake_compile_host_bytes(context, resident_precision(options)),
            0, true};
}

// The resident attempt; its kr::Error reaches the caller, who turns it into the fall-back text.
void try_resident(TracerSetup& setup, const Mesh& high, const NameGroups& groups, const Options& options,
                  std::shared_ptr<vk::Context>* shared_context, const HostAdmission& admit) {
    std::shared_ptr<vk::Context> context;
    if (shared_context && *shared_context) {
        context = *shared_context;
        if (context->lost.load()) {
            context.reset();
            shared_context->reset();
        }
    }
    if (!context) {
        admit_device_opening(admit, options, high.triangles.size());
        context = probe_gpu_context();
        if (shared_context) *shared_context = context;
    }
    // Known to the caller while nothing is built on it, for the batched tracer where the
    // resident bake is not taken.
    setup.context = context;
    if (!context->float64_enabled || !context->int64_enabled) {
        setup.gpu_pipeline_fallback = "the GPU lacks shaderFloat64 or shaderInt64";
        return;
    }
    if (admit && context->host_memory) admit(resident_host_need(*context, high, groups, options));
    setup.context.reset();
    const Stopwatch scene_clock;
    std::shared_ptr<VulkanScene> scene(VulkanScene::build(*context, high, groups.high_triangle_groups, false));
    setup.gpu_scene_seconds = scene_clock.seconds();
    const VulkanScene::Stats& st = scene->stats();
    setup.gpu_scene_upload_seconds = st.upload_seconds;
    setup.gpu_scene_build_seconds = st.build_seconds;
    setup.gpu_scene_compact_seconds = st.compact_seconds;
    setup.gpu_blas_build_bytes = st.blas_bytes;
    setup.gpu_scene_bytes =
        st.input_bytes + st.tlas_bytes + (st.blas_compacted_bytes != 0 ? st.blas_compacted_bytes : st.blas_bytes);
    setup.backend = vulkan_ray_query_text(*context, true) + ", resident";
    setup.context = context;
    setup.scene = scene;
    setup.resident = true;
}

// The batched GPU tracer, then Embree, as the options allow, for a set-up that is not resident;
// the backend and pipeline texts name the one it took. The tracer runs on `opened` where the
// resident attempt left a device open with nothing on it: a second device would take the
// driver's start-up again, some 4 to 8 MiB more of the process, and a fall-back that fits
// beside the first would be refused.
void add_tracer(TracerSetup& setup, const Mesh& high, const NameGroups& groups, const Options& options,
                const HostAdmission& admit, std::shared_ptr<vk::Context> opened = {}) {
    if (options.backend != "cpu") {
        vk::HostMemoryCheck check;
        if (admit) {
            check = [&admit](const vk::DeviceBytes& device, uint64_t compile) {
                const uint64_t held = std::max(device.building, device.kept) + compile;
                admit({held, held});
            };
        }
        try {
            if (opened) {
                setup.tracer = make_vulkan_tracer_on(std::move(opened), high, groups.high_triangle_groups, check);
            } else {
                admit_device_opening(admit, options, high.triangles.size());
                setup.tracer = make_vulkan_tracer(high, groups.high_triangle_groups, check);
            }
        } catch (const Error& e) {
            if (options.backend == "gpu") throw;
            setup.gpu_unavailable = e.what();
        }
    }
    if (!setup.tracer) {
        // A GPU attempt leaves its driver in the process: the BVH the first check counted is
        // asked for again in the room that is left.
        if (admit && options.backend != "cpu") admit(embree_tracer_need(high.triangles.size()));
        setup.tracer = make_embree_tracer(high, groups.high_triangle_groups, nullptr);
        setup.embree_bytes = static_cast<const EmbreeTracer&>(*setup.tracer).build_stats().bytes_after_build;
    }
    setup.backend = setup.tracer->describe();
    setup.gpu_pipeline = setup.backend.rfind("vulkan", 0) == 0 ? "batched" : "";
}

}  // namespace

void admit_device_opening(const HostAdmission& admit, const Options& options, uint64_t high_triangles) {
    if (!admit) return;
    // The driver's start-up stays in the process once the device is closed, so where the CPU is
    // the last way, its BVH must fit beside it too (else a run with more room than one that
    // skips the GPU would be refused after trying it).
    const TracerNeed embree = embree_tracer_need(high_triangles);
    const uint64_t beside = options.backend == "gpu" ? 0 : std::max(embree.building, embree.tracing);
    const uint64_t opening = vk::context_host_bytes();
    admit({opening, opening + beside});
}

uint32_t resident_precision(const Options& options) {
    return options.gpu_precision == "fp32" ? 2 : options.gpu_precision == "fp32-resolve" ? 1 : 0;
}

TracerNeed resident_probe_host_need(const vk::Context& context, uint64_t rays) {
    const uint64_t held = vk::host_bytes_beyond_kept(context, vk::batch_buffer_bytes(rays)) + trace_compile_host_bytes(context);
    return {held, held, 0, true};
}

TracerNeed resident_low_host_need(const vk::Context& context, const LowPrep& prep, const Options& options,
                                  bool tables_given) {
    const vk::DeviceBytes low = tables_given ? vk::DeviceBytes{} : resident_low_device_bytes(prep);
    const uint64_t bands = resident_band_bytes(context, options.settings.width, options.settings.height, 0);
    const uint64_t pipeline = resident_bake_compile_host_bytes(context, resident_precision(options));
    return {low.building + pipeline,
            std::max(low.building, vk::host_bytes_beyond_kept(context, low.kept + bands)) + pipeline, 0, true};
}

std::unique_ptr<TracerSetup> make_tracer(const Mesh& high, const NameGroups& groups, const Options& options,
                                         std::shared_ptr<vk::Context>* shared_context, const HostAdmission& admit) {
    auto setup = std::make_unique<TracerSetup>();
    const Stopwatch clock;
    // A device of the set-up's own that the resident attempt opened and left with nothing on it:
    // refused for memory before its scene was built, or lacking 64-bit shader arithmetic.
    std::shared_ptr<vk::Context> opened;
    if (options.backend != "cpu" && options.gpu_pipeline == "resident") {
        try {
            try_resident(*setup, high, groups, options, shared_context, admit);
            if (!setup->resident && !shared_context) opened = setup->context;
        } catch (const Error& e) {
            setup->gpu_pipeline_fallback = e.what();
            if (!shared_context && e.kind == kErrorHostOutOfMemory && setup->context && !setup->context->lost.load())
                opened = setup->context;
            if (shared_context && *shared_context &&
                (is_gpu_failure(e.kind) || (*shared_context)->lost.load()))
                shared_context->reset();
        }
        if (!setup->resident) {
            setup->scene.reset();
            setup->context.reset();
        }
    }
    if (setup->resident) setup->gpu_pipeline = "resident";
    else add_tracer(*setup, high, groups, options, admit, std::move(opened));
    setup->bvh_seconds = clock.seconds();
    return setup;
}

std::unique_ptr<TracerSetup> make_tracer_instead_of_resident(const Mesh& high, const NameGroups& groups,
                                                             const Options& options, const std::string& reason,
                                                             const HostAdmission& admit) {
    auto setup = std::make_unique<TracerSetup>();
    const Stopwatch clock;
    setup->gpu_pipeline_fallback = reason;
    add_tracer(*setup, high, groups, options, admit);
    setup->bvh_seconds = clock.seconds();
    return setup;
}

}  // namespace pipeline
}  // namespace kr
