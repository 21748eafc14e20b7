#pragma once
// Acceleration structures of the GPU tracers and scenes: the holder of one structure with its
// storage, the geometry records of a triangle bottom level and of a one-instance top level,
// and the build of one structure in one submission.
#include <array>
#include <cstddef>
#include <cstdint>

#include "gpu/vk_context.h"

namespace kr::vk {

// One acceleration structure and the buffer that stores it. Releasing it destroys the handle
// first, then the storage. Move-only; destroy it before its context.
class Structure {
public:
    Structure() = default;
    ~Structure() { reset(); }
    Structure(Structure&& other) noexcept;
    Structure& operator=(Structure&& other) noexcept;
    Structure(const Structure&) = delete;
    Structure& operator=(const Structure&) = delete;
    void reset();

    // Releases what it held, then makes storage of `size` bytes and a structure of `type` over
    // all of it.
    void create(Context& context, VkAccelerationStructureTypeKHR type, uint64_t size);
    uint64_t device_address() const;

    Context* context = nullptr;
    Buffer storage;
    VkAccelerationStructureKHR handle = VK_NULL_HANDLE;
};

// Usage of the buffers a build reads: storage buffer, device address, build input.
inline constexpr uint32_t kBuildInputUsage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                             VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT |
                                             VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR;
// Usage of the instance record: build input with a device address.
inline constexpr uint32_t kInstanceUsage =
    VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT | VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR;
static_assert(kBuildInputUsage == 0xa0020 && kInstanceUsage == 0xa0000);

// The triangles of a mesh: 3 x f32 positions with stride 12, u32 corner indices, no
// transform. Every triangle reaches the shader as a candidate (not opaque), at most once.
VkAccelerationStructureGeometryKHR triangle_geometry(const Buffer& positions, uint64_t vertex_count,
                                                     const Buffer& indices);

// One instance record read from `instance`.
VkAccelerationStructureGeometryKHR instance_geometry(const Buffer& instance);

// The 64 bytes of the one instance of a top level: identity transform, custom index 0, mask
// 0xFF, binding-table offset 0, the instance flags given (facing culling disabled unless
// told otherwise), referencing `blas_address`.
std::array<std::byte, 64> instance_record(
    uint64_t blas_address, uint32_t flags = VK_GEOMETRY_INSTANCE_TRIANGLE_FACING_CULL_DISABLE_BIT_KHR);

// What a build reports besides the structure's size: its scratch size, and the device-local
// memory in use once it finished, scratch still held (Context::vram_usage).
struct BuildFigures {
    uint64_t scratch_bytes = 0;
    uint64_t vram_in_use = 0;
};

// The driver's sizes of a build of `geometry` over `primitive_count` primitives: the
// structure's and its scratch's. Only the counts and formats of the geometry are read, so a
// need can be figured before any of its buffers exists.
VkAccelerationStructureBuildSizesInfoKHR build_sizes(const Context& context, VkAccelerationStructureTypeKHR type,
                                                     const VkAccelerationStructureGeometryKHR& geometry,
                                                     VkBuildAccelerationStructureFlagsKHR flags,
                                                     uint32_t primitive_count);

// Builds one structure into `target` (released and made anew) from the geometry, in one
// submission: `before` (when given), the build, the build barrier, `after` (when given).
// Returns the structure's size, accelerationStructureSize of the size query; fills `figures`
// when given.
uint64_t build_structure(Context& context, VkAccelerationStructureTypeKHR type,
                         const VkAccelerationStructureGeometryKHR& geometry, VkBuildAccelerationStructureFlagsKHR flags,
                         uint32_t primitive_count, uint64_t scratch_alignment, Structure& target,
                         const Recording& before = {}, const Recording& after = {}, BuildFigures* figures = nullptr);

// Compaction of a bottom level: a pool of one compacted-size query (its holder's context set,
// so it is destroyed with it), the recordings that reset it and write `built`'s compacted size
// into it (for build_structure's before and after), the size read back, and the compacting
// copy.
QueryPool compacted_size_pool(Context& context);
Recording reset_compacted_size(const Context& context, VkQueryPool pool);
Recording write_compacted_size(const Context& context, const Structure& built, VkQueryPool pool);
// Throws kr::Error "Vulkan: invalid compacted acceleration structure size" for 0 or a size
// above `built_bytes`; `what` names the wait.
uint64_t read_compacted_size(Context& context, VkQueryPool pool, uint64_t built_bytes, const char* what);
// Makes `into` of `size` bytes and copies `built` into it compacted, then records `barrier`.
using BarrierRecording = void (*)(const Context&, VkCommandBuffer);
void compact_structure(Context& context, const Structure& built, uint64_t size, Structure& into,
                       BarrierRecording barrier);

// Acceleration-structure writes before reads by later builds, copies and compute shaders.
void record_build_barrier(const Context& context, VkCommandBuffer cmd);

}  // namespace kr::vk
