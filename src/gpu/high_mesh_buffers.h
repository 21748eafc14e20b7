#pragma once
// The high mesh as the GPU scene and the batched tracer both take it: the checks of the mesh
// and its name groups, the device limits its buffers and its build must stay within, and the
// uploads of its arrays, among them the positions and corner indices a bottom-level build
// reads. Internal to the GPU layer.
#include <cstdint>
#include <vector>

#include "gpu/vk_context.h"
#include "mesh/mesh.h"

namespace kr::vk {

// kr::Error "name groups do not match the high mesh" for groups that are neither empty nor one
// per triangle, then "Vulkan: the high mesh has no triangles" for a mesh without triangles or
// positions.
void check_high_mesh(const Mesh& high, const std::vector<int32_t>& groups);

// Normals the normals buffer holds: the mesh's, or one (0, 0, 0) when it has none.
uint64_t high_normal_count(const Mesh& high);

// Every buffer a kernel binds must lie within one storage-buffer range, and the triangles
// within one build: the triangle count, then the positions, the corner indices, with
// `with_normals` the normal indices and the normals, and the name groups (one per triangle, or
// one -1), each checked before anything is made.
void check_high_mesh_limits(const Context& context, const Mesh& high, bool has_groups, bool with_normals);

// The three floats of `v` at `out`, as the shaders read a vec3 from a float array.
void put_vec3(std::byte* out, const Vec3f& v);

// A device-local buffer of count x stride bytes that `fill` writes: from one host array of the
// whole size, or with `low_memory` chunk by chunk through a bounded staging buffer, so that no
// host copy of the whole array exists.
Buffer generated_upload(Context& context, bool low_memory, uint64_t count, uint64_t stride, uint32_t usage,
                        const Context::Fill& fill);

// What a bottom level over the high mesh's triangles built with `flags` and a one-instance top
// level take on the context's device, by the driver's own sizes: each level's storage and its
// build's scratch (with the scratch alignment), every figure at least a buffer's 16 bytes.
struct LevelBytes {
    uint64_t bottom = 0, bottom_scratch = 0, top = 0, top_scratch = 0;
};
LevelBytes level_bytes(const Context& context, const Mesh& high, VkBuildAccelerationStructureFlagsKHR flags);

// A buffer's size for `bytes`: at least 16.
inline uint64_t buffer_bytes(uint64_t bytes) { return bytes < 16 ? 16 : bytes; }

// The build inputs of a triangle bottom level: 3 x f32 per vertex, 3 x u32 corner position
// indices per triangle.
Buffer upload_positions(Context& context, const Mesh& high, bool low_memory);
Buffer upload_corner_indices(Context& context, const Mesh& high, bool low_memory);

}  // namespace kr::vk
