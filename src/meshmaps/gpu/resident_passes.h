#pragma once
// The resident band's own kernels as the resident evaluator records them into the band's one
// submission: the raster pass (the band's sub-samples located in the UV raster, one 24-byte
// record each), the bent-normal pass over those records, and the finish pass that sums every
// texel's records and values into the 25 words of MeshMapsResidentTexel. The main pass between
// them is the compact ray kernels'. Each pass is one dispatch of 64-lane groups over its push
// block's count:
//
//   record_resident_pass(raster)   count = sub-samples; then record_compute_barrier
//   main pass (compact kernels)    when the band has flag kResidentSecondary
//   record_resident_pass(bent)     count = sub-samples, when the band has flag kResidentBent
//   record_compute_barrier         after either
//   record_resident_pass(finish)   count = texels
//
// The three modules are exact (module_exact): a caller refuses them through
// vk::check_round_to_nearest on a device that cannot promise round-to-nearest floats.
//
// Sub-sample i of a band is texel i / (k k) (row-major from the band's first row) and its
// sub-sample i mod (k k) = sy k + sx, k the inputs' lah_k.
#include <cstdint>

#include "gpu/vk_context.h"
#include "gpu/vulkan_scene.h"
#include "meshmaps/gpu/gpu_state.h"
#include "meshmaps/gpu/secondary_call.h"
#include "meshmaps/mesh_maps_jobs.h"
#include "meshmaps/secondary_inputs.h"

namespace kr::meshmaps_gpu {

// A band's raster tables and ID colours on the device (16 zero bytes for an empty span).
struct BandTables {
    vk::Buffer cell_start, cell_triangles, low_uvs, determinants, snapped, id_colors;
    uint64_t bytes = 0;  // uploaded
};

BandTables upload_band_tables(vk::Context& context, const MeshMapsResidentBand& band);

// The band's per-sample and per-texel buffers.
struct ResidentBuffers {
    const vk::Buffer* records = nullptr;      // 24 bytes per sub-sample
    const vk::Buffer* main_values = nullptr;  // 16 bytes per sub-sample
    const vk::Buffer* bent_values = nullptr;  // 16 bytes per sub-sample
    const vk::Buffer* texel_out = nullptr;    // 100 bytes per texel
};

uint64_t band_texels(const MeshMapsResidentBand& band, const MeshMapsSecondaryInputs& main);
uint64_t band_sub_samples(const MeshMapsResidentBand& band, const MeshMapsSecondaryInputs& main);

// The push blocks of the passes, from make_push of the main inputs (raster, finish) or of the
// bent inputs (bent). The raster reads the cell side from ao_rays, the cells per row from
// th_count, snapping from cv_count and the first row from lah_pad2; the finish the band's
// flags from cv_count and the first row from lah_pad2, and for its representative sub-sample's
// normal-mapped normal kFlagDirectX and kFlagField (the map's pixels hold the stored codes).
Push raster_push(Push main, const MeshMapsResidentBand& band, const MeshMapsSecondaryInputs& in);
Push bent_push(Push bent, const MeshMapsResidentBand& band, const MeshMapsSecondaryInputs& main);
Push finish_push(Push main, const MeshMapsResidentBand& band, const MeshMapsSecondaryInputs& in);

// The descriptors of each pass: the scene at 0 to 4, the inputs at 7 to 11 (inputs.low is the
// compact table; samples8 the thickness directions, or for the bent pass the bent directions)
// and the pass's own buffers.
void bind_raster_pass(vk::Context& context, vk::Pipeline& pipeline, const VulkanScene& scene,
                      const InputBuffers& inputs, const BandTables& tables, const ResidentBuffers& band);
void bind_bent_pass(vk::Context& context, vk::Pipeline& pipeline, const VulkanScene& scene,
                    const InputBuffers& inputs, const ResidentBuffers& band);
void bind_finish_pass(vk::Context& context, vk::Pipeline& pipeline, const VulkanScene& scene,
                      const InputBuffers& inputs, const BandTables& tables, const ResidentBuffers& band);

// Binds the pipeline, pushes the block and dispatches ceil(count / 64) groups.
void record_resident_pass(const vk::Functions& f, VkCommandBuffer cmd, const vk::Pipeline& pipeline,
                          const Push& push);
// Compute-shader writes made visible to the next pass's reads.
void record_compute_barrier(const vk::Functions& f, VkCommandBuffer cmd);

}  // namespace kr::meshmaps_gpu
