/*
 * Builds acceleration structures on the device and can shrink a bottom level to its compacted
 * size. A geometry record feeds build_sizes, whose result sizes the target and its scratch memory,
 * and build_structure then records the build with optional work before and after it. For
 * compaction, those two hooks reset and write a size query; read_compacted_size fetches the value
 * once that submission is made, and compact_structure copies into a new structure of that size.
 * The source must stay alive through the copy.
 */
#include "gpu/vk_structure.h"

#include <cstring>
#include <utility>

#include "core/error.h"

namespace kr::vk {

Structure::Structure(Structure&& o) noexcept
    : context(std::exchange(o.context, nullptr)), storage(std::move(o.storage)),
      handle(std::exchange(o.handle, VK_NULL_HANDLE)) {}

Structure& Structure::operator=(Structure&& o) noexcept {
    if (this != &o) {
        // What this object held goes first, while its own context is still known; the guard above
        // keeps a self-move from releasing the very structure being moved.
        reset();
        context = std::exchange(o.context, nullptr);
        storage = std::move(o.storage);
        handle = std::exchange(o.handle, VK_NULL_HANDLE);
    }
    return *this;
}

void Structure::reset() {
    // The handle is destroyed only if the context reports its pending work finished; otherwise it
    // is just dropped. The members are cleared either way, so a second reset does nothing to the
    // handle.
    if (context && handle && context->pending_work_finished())
        context->fns.vkDestroyAccelerationStructureKHR(context->device, handle, nullptr);
    handle = VK_NULL_HANDLE;
    storage.reset();
    context = nullptr;
}

void Structure::create(Context& c, VkAccelerationStructureTypeKHR type, uint64_t size) {
    reset();
    context = &c;
    storage = c.create_buffer(size,
                              VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR |
                                  VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                              MemoryKind::device_local);
    auto ci = vk_struct<VkAccelerationStructureCreateInfoKHR>(VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR);
    // The structure lives inside this buffer, which is why storage must be created first and
    // released last.
    ci.buffer = storage.buffer;
    ci.offset = 0;
    ci.size = size;
    ci.type = type;
    check(c.fns.vkCreateAccelerationStructureKHR(c.device, &ci, nullptr, &handle), "vkCreateAccelerationStructureKHR");
}

uint64_t Structure::device_address() const {
    auto ai = vk_struct<VkAccelerationStructureDeviceAddressInfoKHR>(
        VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR);
    ai.accelerationStructure = handle;
    return context->fns.vkGetAccelerationStructureDeviceAddressKHR(context->device, &ai);
}

VkAccelerationStructureGeometryKHR triangle_geometry(const Buffer& positions, uint64_t vertex_count,
                                                     const Buffer& indices) {
    auto g = vk_struct<VkAccelerationStructureGeometryKHR>(VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR);
    g.geometryType = VK_GEOMETRY_TYPE_TRIANGLES_KHR;
    auto& t = g.geometry.triangles;
    t = vk_struct<VkAccelerationStructureGeometryTrianglesDataKHR>(
        VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR);
    t.vertexFormat = VK_FORMAT_R32G32B32_SFLOAT;
    t.vertexData.deviceAddress = positions.address;
    t.vertexStride = 12;
    // This is the highest index a triangle may use, not a count: 100 vertices give 99. The mesh
    // must have at least one vertex, and the highest index must fit 32 bits.
    t.maxVertex = static_cast<uint32_t>(vertex_count - 1);
    t.indexType = VK_INDEX_TYPE_UINT32;
    t.indexData.deviceAddress = indices.address;
    t.transformData.deviceAddress = 0;
    // Not opaque: the shaders see every triangle as a candidate and decide themselves.
    g.flags = VK_GEOMETRY_NO_DUPLICATE_ANY_HIT_INVOCATION_BIT_KHR;
    return g;
}

// Only the address of the buffer is taken, so it must hold the record from instance_record by the
// time the build runs on the device.
VkAccelerationStructureGeometryKHR instance_geometry(const Buffer& instance) {
    auto g = vk_struct<VkAccelerationStructureGeometryKHR>(VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR);
    g.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
    g.geometry.instances = vk_struct<VkAccelerationStructureGeometryInstancesDataKHR>(
        VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR);
    // The address points at the records themselves, not at a list of pointers to them.
    g.geometry.instances.arrayOfPointers = VK_FALSE;
    g.geometry.instances.data.deviceAddress = instance.address;
    g.flags = 0;
    return g;
}

std::array<std::byte, 64> instance_record(uint64_t blas_address, uint32_t flags) {
    static_assert(sizeof(VkAccelerationStructureInstanceKHR) == 64);
    VkAccelerationStructureInstanceKHR instance{};
    // The matrix has 3 rows of 4 and starts zeroed, so ones on the diagonal give the identity with
    // a zero translation column.
    for (int row = 0; row < 3; ++row) instance.transform.matrix[row][row] = 1.0f;
    instance.instanceCustomIndex = 0;
    instance.mask = 0xFF;
    instance.instanceShaderBindingTableRecordOffset = 0;
    // The Vulkan field is 8 bits wide, so only the low 8 bits of the argument are kept.
    instance.flags = flags;
    instance.accelerationStructureReference = blas_address;
    std::array<std::byte, 64> bytes;
    std::memcpy(bytes.data(), &instance, bytes.size());
    return bytes;
}

void record_build_barrier(const Context& c, VkCommandBuffer cmd) {
    auto barrier = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR;
    barrier.dstAccessMask = VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR;
    // The build stage as destination covers a top level built over a fresh bottom level and the
    // compacted-size query; the compute stage covers ray queries in shaders.
    c.fns.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                               VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR |
                                   VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                               0, 1, &barrier, 0, nullptr, 0, nullptr);
}

namespace {

// The result keeps a pointer to the geometry, not a copy, so the geometry must outlive every use
// of the result.
VkAccelerationStructureBuildGeometryInfoKHR build_info(VkAccelerationStructureTypeKHR type,
                                                       const VkAccelerationStructureGeometryKHR& geometry,
                                                       VkBuildAccelerationStructureFlagsKHR flags) {
    auto info = vk_struct<VkAccelerationStructureBuildGeometryInfoKHR>(
        VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR);
    info.type = type;
    info.flags = flags;
    info.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
    info.geometryCount = 1;
    info.pGeometries = &geometry;
    return info;
}

}  // namespace

VkAccelerationStructureBuildSizesInfoKHR build_sizes(const Context& c, VkAccelerationStructureTypeKHR type,
                                                     const VkAccelerationStructureGeometryKHR& geometry,
                                                     VkBuildAccelerationStructureFlagsKHR flags,
                                                     uint32_t primitive_count) {
    // Destination and scratch address stay unset here, since the size query does not need them.
    const auto info = build_info(type, geometry, flags);
    auto sizes = vk_struct<VkAccelerationStructureBuildSizesInfoKHR>(
        VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR);
    c.fns.vkGetAccelerationStructureBuildSizesKHR(c.device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &info,
                                                  &primitive_count, &sizes);
    return sizes;
}

// The steps depend on each other: the sizes come first, the target and scratch are allocated from
// them, and only then are the handle and address known that complete the build info.
uint64_t build_structure(Context& c, VkAccelerationStructureTypeKHR type,
                         const VkAccelerationStructureGeometryKHR& geometry, VkBuildAccelerationStructureFlagsKHR flags,
                         uint32_t primitive_count, uint64_t scratch_alignment, Structure& target,
                         const Recording& before, const Recording& after, BuildFigures* figures) {
    c.ensure_alive();
    auto info = build_info(type, geometry, flags);
    const VkAccelerationStructureBuildSizesInfoKHR sizes = build_sizes(c, type, geometry, flags, primitive_count);

    target.create(c, type, sizes.accelerationStructureSize);
    const uint64_t alignment = scratch_alignment == 0 ? 1 : scratch_alignment;
    // The extra alignment bytes leave room to move the start up to an aligned address without
    // running past the end.
    Buffer scratch = c.create_buffer(sizes.buildScratchSize + alignment,
                                     VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                                     MemoryKind::device_local);
    info.dstAccelerationStructure = target.handle;
    // Rounds up to a multiple of the alignment: address 1000 with alignment 128 gives 1127 / 128 =
    // 8, times 128 = 1024. The shift of 24 bytes fits in the 128 added above.
    info.scratchData.deviceAddress = (scratch.address + alignment - 1) / alignment * alignment;
    const VkAccelerationStructureBuildRangeInfoKHR range{primitive_count, 0, 0, 0};
    // Vulkan takes one pointer to a range array per build info, hence the pointer to a pointer
    // even for a single build.
    const VkAccelerationStructureBuildRangeInfoKHR* ranges = &range;
    // The callback captures locals by reference, so it must be run before this function returns.
    c.submit([&](VkCommandBuffer cmd) {
        if (before) before(cmd);
        c.fns.vkCmdBuildAccelerationStructuresKHR(cmd, 1, &info, &ranges);
        // The barrier precedes the after hook because write_compacted_size reads the structure,
        // which is valid only once the build's writes are visible.
        record_build_barrier(c, cmd);
        if (after) after(cmd);
    });
    if (figures) {
        figures->scratch_bytes = sizes.buildScratchSize;
        figures->vram_in_use = c.vram_usage();
    }
    // This size is also the upper bound that read_compacted_size takes as built_bytes.
    return sizes.accelerationStructureSize;
}

QueryPool compacted_size_pool(Context& c) {
    QueryPool pool;
    pool.context = &c;
    auto qi = vk_struct<VkQueryPoolCreateInfo>(VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO);
    qi.queryType = VK_QUERY_TYPE_ACCELERATION_STRUCTURE_COMPACTED_SIZE_KHR;
    qi.queryCount = 1;
    check(c.fns.vkCreateQueryPool(c.device, &qi, nullptr, &pool.pool), "vkCreateQueryPool");
    return pool;
}

// A query has to be reset before it is written, so this belongs in the before hook. The recording
// refers to the context and copies the pool handle; both must stay valid until it runs.
Recording reset_compacted_size(const Context& c, VkQueryPool pool) {
    return [&c, pool](VkCommandBuffer cmd) { c.fns.vkCmdResetQueryPool(cmd, pool, 0, 1); };
}

Recording write_compacted_size(const Context& c, const Structure& built, VkQueryPool pool) {
    // The structure is captured by reference and its handle read only at recording time. The
    // recording can therefore be made before build_structure has created the handle in the same
    // target.
    return [&c, &built, pool](VkCommandBuffer cmd) {
        c.fns.vkCmdWriteAccelerationStructuresPropertiesKHR(
            cmd, 1, &built.handle, VK_QUERY_TYPE_ACCELERATION_STRUCTURE_COMPACTED_SIZE_KHR, pool, 0);
    };
}

uint64_t read_compacted_size(Context& c, VkQueryPool pool, uint64_t built_bytes, const char* what) {
    uint64_t compacted = 0;
    c.wait_query_results(pool, 0, 1, sizeof compacted, &compacted, sizeof compacted, VK_QUERY_RESULT_64_BIT, what);
    // For a built size of 1000 bytes, 1 to 1000 are accepted. The check keeps a bad query value
    // from sizing the allocation in compact_structure.
    if (compacted == 0 || compacted > built_bytes) throw Error("Vulkan: invalid compacted acceleration structure size");
    return compacted;
}

// The size should be the one read_compacted_size returned for this same structure. The new
// structure is always a bottom level, and it must be a different object from the source, because
// create releases what it held.
void compact_structure(Context& c, const Structure& built, uint64_t size, Structure& into, BarrierRecording barrier) {
    into.create(c, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, size);
    c.submit([&](VkCommandBuffer cmd) {
        auto ci = vk_struct<VkCopyAccelerationStructureInfoKHR>(VK_STRUCTURE_TYPE_COPY_ACCELERATION_STRUCTURE_INFO_KHR);
        ci.src = built.handle;
        ci.dst = into.handle;
        ci.mode = VK_COPY_ACCELERATION_STRUCTURE_MODE_COMPACT_KHR;
        c.fns.vkCmdCopyAccelerationStructureKHR(cmd, &ci);
        // Called without a null check, so a barrier function must be given; record_build_barrier
        // fits.
        barrier(c, cmd);
    });
}

}  // namespace kr::vk
