// The mesh-maps GPU evaluators' buffers whose size grows with the job, held to the device's
// storage-buffer range. The curvature image shares the normal map's buffer, so the two count
// together.
#include "gpu/vk_limits.h"
#include "meshmaps/gpu/mesh_maps_vulkan.h"

namespace kr {

void check_mesh_maps_buffer_ranges(const vk::Context& context, const MeshMapsGpuInputBytes& bytes) {
    vk::check_storage_buffer_range(context, bytes.normal_map + bytes.curvature_image,
                                   bytes.curvature_image == 0 ? "the normal map"
                                                              : "the normal map joined with the curvature image");
    vk::check_storage_buffer_range(context, bytes.normal_field, "the low mesh's normal field");
    vk::check_storage_buffer_range(context, bytes.corner_frames, "the low mesh's corner-frame table");
}

}  // namespace kr
