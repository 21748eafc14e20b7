#pragma once
// The GPU layer as the Normal bake sees it: a Vulkan context, the high mesh's GPU scene, the
// batched GPU tracer and the resident GPU Normal bake with its low tables.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bake/normal_bake_settings.h"
#include "gpu/resident_low.h"
#include "gpu/vk_context.h"
#include "mesh/mesh.h"

namespace kr {

class Tracer;
class LowPrep;

// The high mesh resident on one context for ray queries: five geometry buffers that compute
// shaders bind (positions, corner position indices, corner normal indices, normals, a name
// group per triangle), a compacted bottom level over the triangles, which are not opaque, so
// every one reaches a shader as a candidate, and a top level of one instance. Built once,
// read-only afterwards (from any number of threads) except for the pipeline-cache slot. The
// context must outlive the scene.
class VulkanScene {
public:
    struct Stats {
        uint64_t blas_bytes = 0;            // bottom level as built
        uint64_t blas_compacted_bytes = 0;  // bottom level after compaction
        uint64_t tlas_bytes = 0;
        uint64_t input_bytes = 0;           // the six buffers as created
        double upload_seconds = 0;          // the five geometry buffers
        double build_seconds = 0;           // bottom plus top level
        double compact_seconds = 0;         // compacted copy
    };

    // What a kernel needs to reach the scene by device address.
    struct View {
        uint64_t tlas_address = 0;
        uint64_t positions = 0;
        uint64_t indices = 0;
        uint64_t normal_indices = 0;
        uint64_t normals = 0;
        uint64_t groups = 0;
        uint32_t triangle_count = 0;
        uint32_t has_name_groups = 0;
    };

    // `groups` is empty or holds one name group per high triangle. `low_memory` stages the
    // geometry in bounded chunks instead of whole host arrays and uploads the normal data and
    // groups only after the uncompacted bottom level is gone. Synchronous; throws kr::Error
    // for a mismatched group vector, a mesh without triangles or positions, a context without
    // ray queries, and buffers or triangle counts past the device's limits, all before any GPU
    // work; GPU failures as the context reports them. Nothing is left behind on failure.
    static std::unique_ptr<VulkanScene> build(vk::Context& context, const Mesh& high, std::vector<int32_t> groups,
                                              bool low_memory);
    ~VulkanScene();
    VulkanScene(VulkanScene&& other) noexcept;
    VulkanScene& operator=(VulkanScene&& other) noexcept;
    VulkanScene(const VulkanScene&) = delete;
    VulkanScene& operator=(const VulkanScene&) = delete;

    View view() const;
    const Stats& stats() const;
    vk::Context* context() const;
    const vk::Buffer& positions() const;       // 3 x f32 per vertex
    const vk::Buffer& indices() const;         // 3 x u32 per triangle
    const vk::Buffer& normal_indices() const;  // 3 x i32 per triangle, -1: no normal
    const vk::Buffer& normals() const;         // 3 x f32 per normal; one (0, 0, 0) without normals
    const vk::Buffer& groups() const;          // i32 per triangle; one -1 without groups
    VkAccelerationStructureKHR tlas() const;
    bool has_name_groups() const;
    // Kept for the scene's users (their compiled pipelines); released first on destruction.
    std::shared_ptr<void>& pipeline_cache() const;

    struct State;

private:
    explicit VulkanScene(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};
static_assert(sizeof(VulkanScene::View) == 56);

// The batched GPU tracer: a kr::Tracer with a Vulkan context of its own (64-bit floats when
// offered, which selects the fp64 trace shader), the high mesh's positions, corners and groups
// under its own structures, and batches as ray_batch.h runs them. Described as "vulkan ray
// query, " + device + ", driver " + version + ", fp64" or ", fp32". Throws kr::Error for a
// mismatched group vector, a mesh without triangles, no usable device and meshes past the
// device's limits; GPU failures as the context reports them.
std::unique_ptr<Tracer> make_vulkan_tracer(const Mesh& high, std::vector<int32_t> groups);

// What a resident bake is given besides its inputs.
struct VulkanBakeOptions {
    uint32_t precision = 0;  // 0 exact, 1 fp32-resolve, 2 fp32; any other value exact
    double band_ms = 8;      // target GPU milliseconds per adaptive band
    double pause_ms = 0;     // sleep after each band; 0 or less: none
    int32_t growth = 0;      // largest growth of the band height from one band to the next; 0 or less: any
    int32_t rows = 0;        // fixed band height; below 1: adaptive
    const std::atomic<bool>* cancel = nullptr;
    const ResidentLow* resident = nullptr;  // tables built earlier on this LowPrep and context, or null
};

struct VulkanBakeTimes {
    double upload_seconds = 0;  // building and uploading the low tables here (0 when given)
    double total_seconds = 0;
    double gpu_seconds = 0;     // the bands' GPU timestamps summed
    double unpack_seconds = 0;  // the unpack tasks' own times summed
    uint32_t bands = 0;
};

// The tangent-space Normal map and the Opacity mask of one bake entirely on the GPU: the low
// tables (given, or built here for this bake) and the scene on `context`, the bake shader of
// the precision run over bands of texel rows whose height adapts to band_ms of GPU time, each
// finished band unpacked into the result on a task while the next runs, and every 64 x 64
// region reported in row order once its rows are unpacked (on the task's thread). The exact
// precision gives the CPU bake's codes, flags and counters bit for bit wherever the ray query
// reports the CPU's hits. KORRIN_PROBE_BAND_MS and KORRIN_PROBE_BAND_PAUSE_MS, when they hold
// a number of 0 or more, replace band_ms and pause_ms.
// Throws kr::Error for a context without 64-bit shader arithmetic, ray queries or subgroup
// arithmetic, settings that do not match the LowPrep, bad distances, name groups without scene
// groups, a scene of another context and tables of another LowPrep or context, all before any
// GPU work; kr::Cancelled once every started band is unpacked; GPU failures as the context
// reports them; whatever the region callback throws.
NormalBakeResult bake_normal_vulkan(vk::Context& context, const LowPrep& prep, const VulkanScene& scene,
                                    const Mesh& high, const NormalBakeSettings& settings,
                                    const VulkanBakeOptions& options, const NormalRegionCallback& region,
                                    VulkanBakeTimes* times);

}  // namespace kr
