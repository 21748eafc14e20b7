/*
 * Checks a high mesh against its own rules and the device's limits, works out how large its
 * acceleration structures will be, and uploads its positions and corner indices as packed 12-byte
 * records. Both uploads describe their data as a fill over a range of elements, so one routine can
 * either pass the fill on or run it once over the whole mesh.
 */
#include "gpu/high_mesh_buffers.h"

#include <cstring>
#include <span>

#include "core/error.h"
#include "gpu/vk_limits.h"
#include "gpu/vk_structure.h"

namespace kr::vk {

// An empty group list means the mesh has no groups and passes; otherwise there must be one group
// per triangle.
void check_high_mesh(const Mesh& high, const std::vector<int32_t>& groups) {
    if (!groups.empty() && groups.size() != high.triangles.size())
        throw Error("name groups do not match the high mesh");
    if (high.triangles.empty() || high.positions.empty()) throw Error("Vulkan: the high mesh has no triangles");
}

// Counts one normal for a mesh without any, since a Vulkan buffer cannot have size 0.
uint64_t high_normal_count(const Mesh& high) { return high.normals.empty() ? 1 : high.normals.size(); }

void check_high_mesh_limits(const Context& c, const Mesh& high, bool has_groups, bool with_normals) {
    const uint64_t triangles = high.triangles.size();
    check_primitive_count(c, triangles);
    check_storage_buffer_range(c, high.positions.size() * 12, "the high mesh's positions buffer");
    check_storage_buffer_range(c, triangles * 12, "the high mesh's corner index buffer");
    if (with_normals) {
        check_storage_buffer_range(c, triangles * 12, "the high mesh's normal index buffer");
        check_storage_buffer_range(c, high_normal_count(high) * 12, "the high mesh's normals buffer");
    }
    // Without groups the buffer is still counted, as a single 4-byte entry.
    check_storage_buffer_range(c, has_groups ? triangles * 4 : 4, "the high mesh's name group buffer");
}

void put_vec3(std::byte* out, const Vec3f& v) {
    // Copied through a plain array, so the 12 bytes do not depend on how Vec3f is laid out.
    const float f[3] = {v.x, v.y, v.z};
    std::memcpy(out, f, sizeof f);
}

LevelBytes level_bytes(const Context& c, const Mesh& high, VkBuildAccelerationStructureFlagsKHR flags) {
    // Vulkan works out build sizes from counts, formats and flags and ignores the buffer
    // addresses, so an empty buffer does and nothing is allocated.
    const Buffer none;
    const VkAccelerationStructureBuildSizesInfoKHR bottom =
        build_sizes(c, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR,
                    triangle_geometry(none, high.positions.size(), none), flags,
                    static_cast<uint32_t>(high.triangles.size()));
    const VkAccelerationStructureBuildSizesInfoKHR top =
        build_sizes(c, VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, instance_geometry(none),
                    VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR, 1);
    // Added to each scratch size so the start can be moved up to an aligned address: with an
    // alignment of 128, an address 40 past a boundary moves on by 88.
    const uint64_t alignment = scratch_alignment(c);
    return {buffer_bytes(bottom.accelerationStructureSize), buffer_bytes(bottom.buildScratchSize + alignment),
            buffer_bytes(top.accelerationStructureSize), buffer_bytes(top.buildScratchSize + alignment)};
}

Buffer generated_upload(Context& c, bool low_memory, uint64_t count, uint64_t stride, uint32_t usage,
                        const Context::Fill& fill) {
    if (low_memory) return c.device_buffer(count, stride, usage, fill);
    // Holds a second copy of the data in host memory, count * stride bytes, until the upload
    // returns; the low-memory path makes no such copy here.
    std::vector<std::byte> bytes(count * stride);
    fill(0, count, bytes.data());
    return c.device_buffer(std::span<const std::byte>(bytes), usage);
}

Buffer upload_positions(Context& c, const Mesh& high, bool low_memory) {
    return generated_upload(c, low_memory, high.positions.size(), 12, kBuildInputUsage,
                            [&](uint64_t first, uint64_t n, std::byte* out) {
                                // The output starts at the piece, the mesh at its beginning: with
                                // first 1000 and i 2, position 1002 goes to byte 24.
                                for (uint64_t i = 0; i < n; ++i) put_vec3(out + 12 * i, high.positions[first + i]);
                            });
}

Buffer upload_corner_indices(Context& c, const Mesh& high, bool low_memory) {
    return generated_upload(c, low_memory, high.triangles.size(), 12, kBuildInputUsage,
                            [&](uint64_t first, uint64_t n, std::byte* out) {
                                for (uint64_t i = 0; i < n; ++i) {
                                    const Triangle& t = high.triangles[first + i];
                                    // Only the corners' position indices are taken, to match the
                                    // buffer upload_positions makes.
                                    const uint32_t k[3] = {t.corners[0].position, t.corners[1].position,
                                                           t.corners[2].position};
                                    std::memcpy(out + 12 * i, k, sizeof k);
                                }
                            });
}

}  // namespace kr::vk
