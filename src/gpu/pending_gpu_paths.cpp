#include "core/error.h"
#include "gpu/vulkan.h"

// The resident Normal bake is still being built. Until then it answers plainly, so that
// --backend auto falls back to the batched tracer or Embree with a clear reason and
// --backend gpu fails with it.
namespace kr {

namespace {
const char* const kNoResidentBake = "Vulkan: the resident GPU Normal bake is not built yet";
}

void require_resident_normal_bake() { throw Error(kNoResidentBake); }

std::unique_ptr<ResidentLow> ResidentLow::upload(vk::Context&, const LowPrep&, const NormalBakeSettings&) {
    throw Error(kNoResidentBake);
}

NormalBakeResult bake_normal_vulkan(vk::Context&, const LowPrep&, const VulkanScene&, const Mesh&,
                                    const NormalBakeSettings&, const VulkanBakeOptions&, const NormalRegionCallback&,
                                    VulkanBakeTimes*) {
    throw Error(kNoResidentBake);
}

}  // namespace kr
