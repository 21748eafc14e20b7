#pragma once
// The two transfers on a Vulkan GPU. They check, prepare and pad exactly as the CPU runs do
// (cpu_transfer.h); between preparation and padding the target raster, the source UVs, the
// textures and the bind tables go up once, and the transfer kernel fills bands of target rows
// while the CPU unpacks the band before. UV to UV gives the CPU run's bits; mesh to mesh does
// wherever the device's ray query finds the hit the CPU tracer finds. At most 8 outputs, no
// UDIM source tiles, no kept hits.
#include <cstdint>
#include <span>

#include "gpu/vk_context.h"
#include "gpu/vulkan_scene.h"
#include "mesh/mesh.h"
#include "transfer/records.h"
#include "transfer/settings.h"

namespace kr::transfer {

struct VulkanTransferTimes {
    double seconds_upload = 0;  // from the output images' creation to the end of the uploads
    double seconds_busy = 0;    // the bands' GPU times summed (0 without timestamps)
    double seconds_finish = 0;  // the band tasks' unpacking summed
    uint32_t bands = 0;
};

// The outputs one GPU run takes.
inline constexpr uint32_t kGpuMaxOutputs = 8;

// Throws kr::Error unless the context has 64-bit float and integer shader arithmetic, ray
// queries (mesh to mesh) and subgroup arithmetic in compute shaders, checked in that order.
void check_vulkan_support(const vk::Context& context, bool mesh_to_mesh);

// The transfer kernel of mode m2m (else uv2uv) on `context`, compiled now (vk::compile_now),
// for a run to take as its `kernel`: a caller makes it before it holds the run's inputs, so
// that the driver's compile, which can take more than the run holds, never stacks on them.
// Needs the mode's support (check_vulkan_support); the context's failures are kr::Error.
vk::Pipeline make_transfer_kernel(vk::Context& context, bool mesh_to_mesh);

// `uvs` holds one entry per target triangle (triangle_uv_set_from). Throws the CPU run's
// kr::Error messages for its inputs, kr::Cancelled between bands, and as kr::GpuStepError (with
// the context's text and kind) the device's failures and the GPU's limits (outputs, source
// tiles, bindings past the device's storage-buffer range), these before anything is uploaded.
// `times` may be null. `kernel`, where not null, is make_transfer_kernel's of this context and
// mode, whose descriptors the run writes; else the run makes its own after its uploads, which
// the driver may compile at the first band.
Result run_uv_to_uv_vulkan(vk::Context& context, const Mesh& target, const TriangleUvSet& uvs,
                           std::span<const tex::ImageView> textures, std::span<const OutputSpec> outputs,
                           const Settings& settings, VulkanTransferTimes* times, vk::Pipeline* kernel = nullptr);

// `scene` is the source on `context`, built with the source's name groups when match_names is
// set; `uvs` holds one entry per source triangle (triangle_uv_set_of).
Result run_mesh_to_mesh_vulkan(vk::Context& context, const Mesh& target, const Mesh& source,
                               const VulkanScene& scene, const TriangleUvSet& uvs,
                               std::span<const tex::ImageView> textures, std::span<const OutputSpec> outputs,
                               const Settings& settings, VulkanTransferTimes* times, vk::Pipeline* kernel = nullptr);

// The largest band in rows: min(height, 512, rows whose result words fit 256 MiB, rows that
// fit one storage binding of `range` bytes), at least 1 where one row fits the range; 0 when
// a single row is past the range.
uint32_t gpu_band_cap(uint32_t width, uint32_t height, uint32_t outputs, uint64_t range);

}  // namespace kr::transfer
