#include "transfer/gpu_attempt.h"

#include "core/stopwatch.h"
#include "gpu/gpu_step.h"
#include "transfer/gpu_run.h"
#include "transfer/preparation.h"

namespace kr::transfer_job {
namespace {

void phase(const Hooks& hooks, std::string_view name) {
    if (hooks.phase) hooks.phase(name);
}

GpuOutcome attempt(const Mesh& target, const Mesh& source, const Request& request, const Hooks& hooks,
                   std::span<const tex::ImageView> textures, std::span<const transfer::OutputSpec> specs,
                   const transfer::Settings& settings, const std::vector<int32_t>& groups, GpuCache& cache,
                   uint64_t mesh_key, const vk::HostMemoryCheck& scene_check) {
    const bool m2m = request.mode == "m2m";
    GpuCache::State& s = cache.state();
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
    on_the_gpu([&] { transfer::check_vulkan_support(context, m2m); });

    GpuOutcome out;
    const bool checks = scene_check && context.host_memory;
    // A run without a scene to build still compiles its kernel: from nothing where the driver's
    // shader cache is not known to hold it, again in every job of a caller that keeps the device.
    const auto check_kernel = [&] {
        if (checks) on_the_gpu([&] { scene_check({}, transfer::gpu::kernel_compile_bytes(context, m2m)); });
    };
    if (!m2m) {
        check_kernel();
        phase(hooks, "transfer");
        const transfer::TriangleUvSet uvs = transfer::triangle_uv_set_from(target, source);
        out.result = transfer::run_uv_to_uv_vulkan(context, target, uvs, textures, specs, settings, &out.times);
    } else {
        const uint64_t groups_key = hash_ids(groups);
        if (mesh_key != 0 && s.scene && s.mesh_key == mesh_key && s.groups_key == groups_key) {
            out.scene = "hit";
            check_kernel();
        } else {
            phase(hooks, "scene");
            cache.set_scene(nullptr);
            s.mesh_key = 0;
            s.groups_key = 0;
            if (checks)
                on_the_gpu([&] {
                    scene_check(VulkanScene::device_bytes(context, source, !groups.empty(), false),
                                transfer::gpu::kernel_compile_bytes(context, true));
                });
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
                                                       settings, &out.times);
        if (mesh_key == 0) {
            cache.set_scene(nullptr);
            s.mesh_key = 0;
            s.groups_key = 0;
        }
    }
    out.device = std::string(context.properties.deviceName) + ", driver " + context.driver_version();
    return out;
}

}  // namespace

GpuOutcome run_on_gpu(const Mesh& target, const Mesh& source, const Request& request, const Hooks& hooks,
                      std::span<const tex::ImageView> textures, std::span<const transfer::OutputSpec> specs,
                      const transfer::Settings& settings, const std::vector<int32_t>& groups, GpuCache* cache,
                      uint64_t mesh_key, const vk::HostMemoryCheck& scene_check) {
    GpuCache own;
    GpuCache& used = cache != nullptr ? *cache : own;
    try {
        return attempt(target, source, request, hooks, textures, specs, settings, groups, used, mesh_key, scene_check);
    } catch (const GpuStepError&) {
        used.reset();
        throw;
    }
}

}  // namespace kr::transfer_job
