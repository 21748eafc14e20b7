// The GPU transfer's kernels: a mode's compute pipeline, made by a run at its uploads, or made
// and compiled before the run by its caller.
#include <array>

#include "transfer/gpu_layout.h"
#include "transfer/gpu_run.h"
#include "transfer/gpu_transfer.h"
#include "shaders/transfer_mesh_to_mesh.h"
#include "shaders/transfer_uv_to_uv.h"

namespace kr::transfer {
namespace gpu {

vk::Pipeline kernel_pipeline(vk::Context& context, bool m2m) {
    std::array<VkDescriptorType, kGpuBindings> types{};
    types.fill(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
    if (m2m) types[0] = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
    return context.compute_pipeline(m2m ? shaders::transfer_mesh_to_mesh() : shaders::transfer_uv_to_uv(), types,
                                    sizeof(GpuPush), m2m ? &kMeshToMeshCompileBytes : &kUvToUvCompileBytes);
}

}  // namespace gpu

vk::Pipeline make_transfer_kernel(vk::Context& context, bool mesh_to_mesh) {
    vk::Pipeline pipeline = gpu::kernel_pipeline(context, mesh_to_mesh);
    vk::compile_now(context, pipeline);
    return pipeline;
}

}  // namespace kr::transfer
