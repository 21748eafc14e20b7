// The resident band's device limits and its band tables, kept on the GPU per tables key.
#include <algorithm>
#include <initializer_list>

#include "meshmaps/gpu/resident_call.h"

namespace kr::meshmaps_gpu {
namespace {

constexpr uint64_t kRecordBytes = sizeof(MeshMapsSampleRecord);
constexpr uint64_t kTexelBytes = sizeof(MeshMapsResidentTexel);

}  // namespace

// Only the X limit matters, because the resident passes dispatch groups x 1 x 1.
ResidentLimits resident_limits(const vk::Context& context) {
    const VkPhysicalDeviceLimits& l = context.properties.limits;
    return ResidentLimits{l.maxComputeWorkGroupCount[0], l.maxStorageBufferRange};
}

void check_resident_limits(const MeshMapsResidentBand& band, const MeshMapsSecondaryInputs& in, uint32_t workgroup,
                           const ResidentLimits& limits) {
    for (const uint64_t table :
         {band.cell_starts.size_bytes(), band.cell_refs.size_bytes(), band.triangle_uvs.size_bytes(),
          band.uv_dets.size_bytes(), band.snapped_corners.size_bytes(), band.id_colours.size_bytes(),
          in.low_frames.size() * uint64_t{sizeof(uint32_t)}}) {
        if (table > limits.max_range) throw ResidentRefused("meshmaps Vulkan: resident tables too large", false);
    }
    const uint64_t k = in.lah_k;
    // A negative row count is clamped to an empty band instead of wrapping to a huge unsigned
    // value.
    const uint64_t texels = static_cast<uint64_t>(std::max(band.rows, 0)) * in.lah_width;
    const uint64_t samples = k * k * texels;
    // The main pass runs groups of `workgroup` lanes and the resident passes groups of 64, so the
    // smaller size needs the most groups. With 32 lanes and a limit of 65535 groups, a band may
    // hold 2097120 sub-samples.
    const uint64_t lanes = std::min<uint64_t>(workgroup, 64);
    if (samples > lanes * limits.max_groups_x || samples * kRecordBytes > limits.max_range ||
        texels * kTexelBytes > limits.max_range)
        throw ResidentRefused("meshmaps Vulkan: resident band too large", true);
}

bool upload_resident_tables(vk::Context& context, ResidentState& state, const MeshMapsResidentBand& band,
                            MeshMapsGpuTimes& times) {
    // A tables_id of 0 never matches, so such a band uploads its tables each time.
    if (band.tables_id != 0 && band.tables_id == state.tables_key && state.tables_made) return false;
    // Cleared first so that an upload that throws cannot leave the state claiming valid tables.
    state.tables_made = false;
    state.tables = upload_band_tables(context, band);
    times.upload_bytes += state.tables.bytes;
    state.tables_key = band.tables_id;
    state.tables_made = true;
    return true;
}

}  // namespace kr::meshmaps_gpu
