#pragma once
// The high mesh's GPU scene: what the GPU tracers and the resident bakes trace rays against.
#include <cstdint>
#include <memory>
#include <vector>

#include "gpu/vk_context.h"
#include "gpu/vk_host_memory.h"
#include "mesh/mesh.h"

namespace kr {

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
    // What build() allocates on the context's device for `high`, with the driver's own sizes of
    // the two levels: while it builds (the geometry, the staging of the largest upload beside
    // its host copy, the bottom level with its scratch, then beside its compacted copy) and
    // what the scene keeps (the compacted level counted as large as the one built, which it
    // never passes).
    static vk::DeviceBytes device_bytes(const vk::Context& context, const Mesh& high, bool has_groups,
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

}  // namespace kr
