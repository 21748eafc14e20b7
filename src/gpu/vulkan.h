#pragma once
// The GPU layer as the Normal bake sees it: a Vulkan context, the high mesh's GPU scene, the
// batched GPU tracer and the resident GPU Normal bake. This build carries no GPU path yet:
// every entry fails with a kr::Error saying so, which the tracer set-up turns into its
// fall-back texts.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bake/normal_bake_settings.h"
#include "mesh/mesh.h"

namespace kr {

class Tracer;
class LowPrep;

namespace vk {

struct ContextOptions {
    uint8_t ray_queries = 1;
    uint8_t shader_float64 = 0;
    uint8_t shader_int64 = 0;
    uint8_t low_priority = 0;
    uint64_t wait_limit_ms = 600000;  // 0: no limit
};

class Context {
public:
    // Fails with "Vulkan: no Vulkan loader on this system", "Vulkan: no GPU with ray queries",
    // "Vulkan: no suitable GPU" (and reasons) or a failed Vulkan call's error.
    static std::unique_ptr<Context> create(const ContextOptions& options);

    std::string driver_version() const;
    uint64_t vram_budget() const;
    uint64_t vram_usage() const;

    std::atomic<bool> lost{false};
    bool float64_enabled = false;
    bool int64_enabled = false;
    std::string device_name;
};

}  // namespace vk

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
