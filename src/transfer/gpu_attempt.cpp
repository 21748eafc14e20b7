/*
 * Runs a transfer job on the GPU from a device, kernel and scene held in a cache the caller passes
 * in. open_gpu must come first: it leaves a context and a compiled kernel in the cache's state,
 * which run_on_gpu requires and uses up. The context outlives a successful run, and so does a
 * mesh-to-mesh scene whose mesh has a nonzero key, so a later job can take them up again. Both
 * entry points work inside one wrapper that empties the cache when a GPU step fails, so no later
 * job meets a half-built state.
 */
#include "transfer/gpu_attempt.h"

#include "core/error.h"
#include "core/memory_budget.h"
#include "core/stopwatch.h"
#include "gpu/gpu_step.h"
#include "transfer/gpu_run.h"
#include "transfer/preparation.h"

namespace kr::transfer_job {
namespace {

void phase(const Hooks& hooks, std::string_view name) {
    if (hooks.phase) hooks.phase(name);
}

// Runs a step of the attempt; the GPU's failure resets the cache before it propagates.
template <typename Step>
auto resetting_on_failure(GpuCache& cache, Step&& step) -> decltype(step()) {
    // The step's own return type is passed through, so the same wrapper serves open_gpu, whose
    // step returns nothing, and run_on_gpu, whose step returns the outcome.
    try {
        return step();
    } catch (const GpuStepError&) {
        cache.reset();
        throw;
    }
}

GpuOutcome attempt(const Mesh& target, const Mesh& source, const Request& request, const Hooks& hooks,
                   std::span<const tex::ImageView> textures, std::span<const transfer::OutputSpec> specs,
                   const transfer::Settings& settings, const std::vector<int32_t>& groups, GpuCache& cache,
                   uint64_t mesh_key, const vk::HostMemoryCheck& scene_check) {
    const bool m2m = request.mode == "m2m";
    GpuCache::State& s = cache.state();
    // This is a plain Error, which the wrapper does not catch, so calling in the wrong order does
    // not empty the cache.
    if (!s.context || !s.kernel.context) throw Error("transfer: the GPU attempt runs on a device opened for it");
    vk::Context& context = *s.context;

    GpuOutcome out;
    if (!m2m) {
        phase(hooks, "transfer");
        const transfer::TriangleUvSet uvs = transfer::triangle_uv_set_from(target, source);
        out.result =
            transfer::run_uv_to_uv_vulkan(context, target, uvs, textures, specs, settings, &out.times, &s.kernel);
    } else {
        const uint64_t groups_key = hash_ids(groups);
        // A mesh key of 0 marks a source without an identity and never hits. The groups are
        // compared too because the scene is built from them: the same mesh with other name groups
        // needs a new scene.
        if (mesh_key != 0 && s.scene && s.mesh_key == mesh_key && s.groups_key == groups_key) {
            out.scene = "hit";
        } else {
            phase(hooks, "scene");
            // The old scene goes before the memory check and the build, so two scenes are never
            // held at once. The keys are cleared with it and set again only once the new scene is
            // in the cache, so a failed build leaves no key behind.
            cache.set_scene(nullptr);
            s.mesh_key = 0;
            s.groups_key = 0;
            if (scene_check && context.host_memory)
                on_the_gpu(
                    [&] { scene_check(VulkanScene::device_bytes(context, source, !groups.empty(), false), 0); });
            // Started after the memory check, so the time covers the build alone.
            const Stopwatch clock;
            cache.set_scene(on_the_gpu([&] { return VulkanScene::build(context, source, groups, false); }));
            out.seconds_scene = clock.seconds();
            s.mesh_key = mesh_key;
            s.groups_key = groups_key;
            out.scene = "built";
        }
        phase(hooks, "transfer");
        const transfer::TriangleUvSet uvs = transfer::triangle_uv_set_of(source);
        out.result = transfer::run_mesh_to_mesh_vulkan(context, target, source, *s.scene, uvs, textures, specs,
                                                       settings, &out.times, &s.kernel);
        // Without a key no later job could find this scene again, so keeping it would only hold
        // memory.
        if (mesh_key == 0) {
            cache.set_scene(nullptr);
            s.mesh_key = 0;
            s.groups_key = 0;
        }
    }
    // The kernel serves one run. If an exception skips this line and the cache is not reset,
    // open_gpu drops the kernel at its next call.
    cache.drop_kernel();
    out.device = std::string(context.properties.deviceName) + ", driver " + context.driver_version();
    return out;
}

}  // namespace

void open_gpu(bool m2m, GpuCache& cache, const vk::HostMemoryCheck& compile_check) {
    resetting_on_failure(cache, [&] {
        GpuCache::State& s = cache.state();
        // Dropped while its context still exists, as the next line may reset the cache.
        cache.drop_kernel();
        // The replacement goes one way: a context with ray queries also serves uv2uv, so a job in
        // that mode keeps it and the flag stays set.
        if (s.context && m2m && !s.ray_queries) cache.reset();
        if (!s.context) {
            vk::ContextOptions options;
            options.ray_queries = m2m ? 1 : 0;
            options.shader_float64 = 1;
            options.shader_int64 = 1;
            s.context = on_the_gpu([&] { return vk::Context::create(options); });
            s.ray_queries = m2m;
        }
        vk::Context& context = *s.context;
        on_the_gpu([&] {
            transfer::check_vulkan_support(context, m2m);
            // Compiled from nothing where the driver's shader cache is not known to hold the
            // kernel, and again in every job of a caller that keeps the device.
            if (compile_check && context.host_memory)
                compile_check({}, transfer::gpu::kernel_compile_bytes(context, m2m));
            // Support is checked and the compile's memory admitted before this, so a refusal costs
            // no compile.
            s.kernel = transfer::make_transfer_kernel(context, m2m);
        });
        // The compile's working memory is freed now, but kept by the heap, which every later
        // room would count as held.
        release_heap_memory();
    });
}

GpuOutcome run_on_gpu(const Mesh& target, const Mesh& source, const Request& request, const Hooks& hooks,
                      std::span<const tex::ImageView> textures, std::span<const transfer::OutputSpec> specs,
                      const transfer::Settings& settings, const std::vector<int32_t>& groups, GpuCache& cache,
                      uint64_t mesh_key, const vk::HostMemoryCheck& scene_check) {
    return resetting_on_failure(cache, [&] {
        return attempt(target, source, request, hooks, textures, specs, settings, groups, cache, mesh_key,
                       scene_check);
    });
}

}  // namespace kr::transfer_job
