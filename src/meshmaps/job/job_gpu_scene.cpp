// The GPU scene task of a mesh-maps job: the cache's Vulkan context and the high mesh's scene
// on it, kept for later jobs on the same high mesh.
#include "core/stopwatch.h"
#include "meshmaps/job/job_steps.h"

namespace kr::meshmaps_job {

void build_gpu_scene(CacheState& cache, bool float64, const Request& request, const Hooks& hooks, uint64_t mesh_key,
                     const Mesh& high, bool low_memory, double& seconds, const OpeningAdmission& admit) {
    double context_seconds = 0;
    vk::Context& context = cache_context(cache, float64, context_seconds, admit);
    seconds += context_seconds;
    context.wait_limit_ms.exchange(request.gpu_wait_limit_ms);
    // The job's guard clears the pointer when the job ends (CancelFlagGuard).
    context.cancel_flag.exchange(hooks.cancel);
    if (cache.scene && mesh_key != 0 && cache.scene_key == mesh_key) return;
    cache.scene.reset();
    cache.scene_key = 0;
    const Stopwatch watch;
    cache.scene = VulkanScene::build(context, high, {}, low_memory);
    cache.scene_key = mesh_key;
    seconds += watch.seconds();
}

}  // namespace kr::meshmaps_job
