#include "core/error.h"
#include "gpu/vulkan.h"

// Until the Vulkan path is built, every GPU entry answers the same way, so that --backend auto
// falls back to Embree and --backend gpu fails with a clear reason.
namespace kr {
namespace {

[[noreturn]] void no_gpu_path() { throw Error("Vulkan: no GPU path in this build"); }

}  // namespace

namespace vk {
std::unique_ptr<Context> Context::create(const ContextOptions&) { no_gpu_path(); }
std::string Context::driver_version() const { return ""; }
uint64_t Context::vram_budget() const { return 0; }
uint64_t Context::vram_usage() const { return 0; }
}  // namespace vk

std::unique_ptr<VulkanScene> VulkanScene::build(vk::Context&, const Mesh&, std::vector<int32_t>, bool) {
    no_gpu_path();
}

std::unique_ptr<Tracer> make_vulkan_tracer(const Mesh&, std::vector<int32_t>) { no_gpu_path(); }

std::unique_ptr<ResidentLow> ResidentLow::upload(vk::Context&, const LowPrep&, const NormalBakeSettings&) {
    no_gpu_path();
}

NormalBakeResult bake_normal_vulkan(vk::Context&, const LowPrep&, const VulkanScene&, const Mesh&,
                                    const NormalBakeSettings&, const VulkanBakeOptions&, const NormalRegionCallback&,
                                    VulkanBakeTimes*) {
    no_gpu_path();
}

}  // namespace kr
