#include "core/error.h"
#include "gpu/vulkan.h"

// The GPU scene, the batched tracer and the resident Normal bake are still being built. Until
// then they answer plainly, so that --backend auto falls back to Embree with a clear reason
// and --backend gpu fails with it.
namespace kr {

std::unique_ptr<VulkanScene> VulkanScene::build(vk::Context&, const Mesh&, std::vector<int32_t>, bool) {
    throw Error("Vulkan: the GPU scene is not built yet");
}

std::unique_ptr<Tracer> make_vulkan_tracer(const Mesh&, std::vector<int32_t>) {
    throw Error("Vulkan: the batched GPU tracer is not built yet");
}

std::unique_ptr<ResidentLow> ResidentLow::upload(vk::Context&, const LowPrep&, const NormalBakeSettings&) {
    throw Error("Vulkan: the resident GPU Normal bake is not built yet");
}

NormalBakeResult bake_normal_vulkan(vk::Context&, const LowPrep&, const VulkanScene&, const Mesh&,
                                    const NormalBakeSettings&, const VulkanBakeOptions&, const NormalRegionCallback&,
                                    VulkanBakeTimes*) {
    throw Error("Vulkan: the resident GPU Normal bake is not built yet");
}

}  // namespace kr
