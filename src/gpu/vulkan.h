#pragma once
// The GPU layer as the Normal bake sees it: a Vulkan context, the high mesh's GPU scene, the
// batched GPU tracer and the resident GPU Normal bake. The scene, the tracer and the resident
// bake are not built yet: they fail with a kr::Error saying so, which the tracer set-up turns
// into its fall-back texts.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bake/normal_bake_settings.h"
#include "gpu/vk_context.h"
#include "mesh/mesh.h"

namespace kr {

class Tracer;
class LowPrep;

struct VulkanSceneStats {
    uint64_t blas_bytes = 0;
    uint64_t blas_compacted_bytes = 0;  // 0 when not compacted
    uint64_t tlas_bytes = 0;
    uint64_t input_bytes = 0;
    double upload_seconds = 0;
    double build_seconds = 0;
    double compact_seconds = 0;
};

class VulkanScene {
public:
    static std::unique_ptr<VulkanScene> build(vk::Context& context, const Mesh& high, std::vector<int32_t> groups,
                                              bool low_memory);
    VulkanSceneStats stats() const { return stats_; }

private:
    VulkanSceneStats stats_;
};

// The batched GPU tracer, with a Vulkan context of its own.
std::unique_ptr<Tracer> make_vulkan_tracer(const Mesh& high, std::vector<int32_t> groups);

struct ResidentLow {
    static std::unique_ptr<ResidentLow> upload(vk::Context& context, const LowPrep& prep,
                                               const NormalBakeSettings& settings);
};

struct VulkanBakeOptions {
    uint32_t precision = 0;  // 0 exact, 1 fp32-resolve, 2 fp32
    double band_ms = 8;
    double pause_ms = 0;
    int32_t growth = 0;
    int32_t rows = 0;  // below 1: adaptive
    const std::atomic<bool>* cancel = nullptr;
    ResidentLow* resident_low = nullptr;
};

struct VulkanBakeTimes {
    double total_seconds = 0;
    double gpu_seconds = 0;
    uint32_t bands = 0;
};

NormalBakeResult bake_normal_vulkan(vk::Context& context, const LowPrep& prep, const VulkanScene& scene,
                                    const Mesh& high, const NormalBakeSettings& settings,
                                    const VulkanBakeOptions& options, const NormalRegionCallback& region,
                                    VulkanBakeTimes* times);

}  // namespace kr
