/*
 * Turns one resident band into GPU work: its lookup tables go up as storage buffers, copies of the
 * caller's push blocks are adapted to the raster, bent and finish passes, each pass's buffers are
 * bound, and the dispatches are recorded. The band's rows and the inputs' width and k give the
 * texel and sub-sample counts, which travel in the push block's count and decide the number of
 * groups. Raster records and per-sample values reach later passes through shared buffers, so a
 * barrier has to separate writer and reader. Bind a pipeline's buffers before recording it, since
 * recording uses its descriptor set as it stands.
 */
#include "meshmaps/gpu/resident_passes.h"

#include <span>

namespace kr::meshmaps_gpu {
namespace {

// Has to match the lanes per group of the pass kernels; a larger value here would dispatch too few
// groups and leave the end of a band unprocessed.
constexpr uint32_t kResidentLanes = 64;

// Vulkan forbids zero-sized buffers, yet the binding still needs one, so an empty span becomes the
// zero block. The placeholder is counted in bytes too.
template <typename T>
vk::Buffer table_buffer(vk::Context& context, std::span<const T> values, uint64_t& bytes) {
    static constexpr std::byte kZero[16] = {};
    std::span<const std::byte> b = std::as_bytes(values);
    if (b.empty()) b = std::span<const std::byte>(kZero, sizeof kZero);
    bytes += b.size();
    return context.device_buffer(b, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
}

}  // namespace

BandTables upload_band_tables(vk::Context& context, const MeshMapsResidentBand& band) {
    BandTables t;
    t.cell_start = table_buffer(context, band.cell_starts, t.bytes);
    t.cell_triangles = table_buffer(context, band.cell_refs, t.bytes);
    t.low_uvs = table_buffer(context, band.triangle_uvs, t.bytes);
    t.determinants = table_buffer(context, band.uv_dets, t.bytes);
    t.snapped = table_buffer(context, band.snapped_corners, t.bytes);
    t.id_colors = table_buffer(context, band.id_colours, t.bytes);
    return t;
}

// The cast makes the product 64-bit. Rows must not be negative here, as -1 would wrap to a huge
// count.
uint64_t band_texels(const MeshMapsResidentBand& band, const MeshMapsSecondaryInputs& main) {
    return static_cast<uint64_t>(band.rows) * main.lah_width;
}

// For example, 4 rows of width 1024 with k = 2 give 4096 texels and 16384 sub-samples.
uint64_t band_sub_samples(const MeshMapsResidentBand& band, const MeshMapsSecondaryInputs& main) {
    return band_texels(band, main) * main.lah_k * main.lah_k;
}

// The block is a copy, so the caller's main-pass block keeps its own values in the fields reused
// here. The narrowing of the count relies on check_resident_limits having bounded the band first.
Push raster_push(Push main, const MeshMapsResidentBand& band, const MeshMapsSecondaryInputs& in) {
    main.count = static_cast<uint32_t>(band_sub_samples(band, in));
    main.ao_rays = band.cell_size;
    main.th_count = band.cells_x;
    main.cv_count = band.snapped_corners.empty() ? 0u : 1u;
    main.lah_pad2 = static_cast<uint32_t>(band.first_row);
    return main;
}

Push bent_push(Push bent, const MeshMapsResidentBand& band, const MeshMapsSecondaryInputs& main) {
    bent.count = static_cast<uint32_t>(band_sub_samples(band, main));
    return bent;
}

// Here cv_count carries the band's flags, whereas raster_push puts 0 or 1 there, so the two blocks
// are not interchangeable.
Push finish_push(Push main, const MeshMapsResidentBand& band, const MeshMapsSecondaryInputs& in) {
    main.count = static_cast<uint32_t>(band_texels(band, in));
    main.cv_count = band.flags;
    main.lah_pad2 = static_cast<uint32_t>(band.first_row);
    if (in.normal_map_directx) main.flags |= kFlagDirectX;
    // The inputs keep the map's stored codes whenever they carry the normal field.
    if (!in.normal_field.empty()) main.flags |= kFlagField;
    return main;
}

// The records buffer is bound twice, in the job slot and again at 17. Each pointer read from band
// must be set.
void bind_raster_pass(vk::Context& context, vk::Pipeline& pipeline, const VulkanScene& scene,
                      const InputBuffers& inputs, const BandTables& tables, const ResidentBuffers& band) {
    bind_job_buffers(context, pipeline, kResidentRaster, scene, *band.records, *band.main_values, inputs);
    context.bind_storage_buffer(pipeline, 12, tables.cell_start);
    context.bind_storage_buffer(pipeline, 13, tables.cell_triangles);
    context.bind_storage_buffer(pipeline, 14, tables.low_uvs);
    context.bind_storage_buffer(pipeline, 15, tables.determinants);
    context.bind_storage_buffer(pipeline, 16, tables.snapped);
    context.bind_storage_buffer(pipeline, 17, *band.records);
}

void bind_bent_pass(vk::Context& context, vk::Pipeline& pipeline, const VulkanScene& scene,
                    const InputBuffers& inputs, const ResidentBuffers& band) {
    bind_job_buffers(context, pipeline, kResidentBent, scene, *band.records, *band.bent_values, inputs);
}

// Bindings 12 to 15 mean something else here than in the raster pass. The bent values are
// dereferenced unconditionally, so that buffer must exist even for a band without a bent pass.
void bind_finish_pass(vk::Context& context, vk::Pipeline& pipeline, const VulkanScene& scene,
                      const InputBuffers& inputs, const BandTables& tables, const ResidentBuffers& band) {
    bind_job_buffers(context, pipeline, kResidentFinish, scene, *band.records, *band.main_values, inputs);
    context.bind_storage_buffer(pipeline, 12, *band.main_values);
    context.bind_storage_buffer(pipeline, 13, *band.bent_values);
    context.bind_storage_buffer(pipeline, 14, tables.id_colors);
    context.bind_storage_buffer(pipeline, 15, *band.texel_out);
}

void record_resident_pass(const vk::Functions& f, VkCommandBuffer cmd, const vk::Pipeline& pipeline,
                          const Push& push) {
    vk::bind_compute_pipeline(cmd, pipeline);
    f.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout, 0, 1, &pipeline.set, 0, nullptr);
    f.vkCmdPushConstants(cmd, pipeline.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(Push), &push);
    // Rounds up: 130 elements give (130 + 63) / 64 = 3 groups, whose last 62 lanes lie beyond the
    // count. A count of 0 records no dispatch.
    const uint32_t groups = (push.count + kResidentLanes - 1) / kResidentLanes;
    if (groups > 0) f.vkCmdDispatch(cmd, groups, 1, 1);
}

// A global memory barrier, so no buffer has to be named. It covers compute to compute only and
// does not make results visible to the host.
void record_compute_barrier(const vk::Functions& f, VkCommandBuffer cmd) {
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_SHADER_WRITE_BIT,
                            VK_ACCESS_SHADER_READ_BIT};
    f.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1,
                           &barrier, 0, nullptr, 0, nullptr);
}

}  // namespace kr::meshmaps_gpu
