#pragma once
// The mesh-maps kernels a bake runs, compiled before the bake as a step of its own. lavapipe
// compiles a kernel with LLVM at its first dispatch, where its working memory comes on top of
// everything the bake holds by then; compiled from nothing, the low-as-high kernel with mesh
// curvature takes about 300 MiB for a while, several times what the compiled kernel keeps. The
// job compiles them one at a time once its scene is built, before the bake holds its planes and
// bands, hands the heap's freed blocks back after each, and asks before each whether what
// compiling it takes fits.
#include <cstdint>
#include <functional>

#include "gpu/vk_context.h"
#include "gpu/vulkan_scene.h"
#include "meshmaps/gpu/mesh_maps_vulkan.h"
#include "meshmaps/gpu_calls.h"

namespace kr {

// What the kernels of `plan` at the options' workgroup size take of the host on a device whose
// memory is the host's, each as the driver's shader cache is known to hold it or not
// (vk::compile_host_bytes), leaving out those the scene's evaluator state on `context` holds
// already (none when `scene` is null): the most the compile step holds at once, the kernels
// compiled largest first, each beside what those before it keep; and what they all keep once
// compiled. Measured on lavapipe (Mesa 25.0, LLVM 15) kernel by kernel, 8 and 2 CPUs alike, as
// the cgroup's charge from before the pipeline is made to the compile's peak, and after the heap
// handed its freed blocks back (bench/meshmaps_memory/kernel_compile.cpp).
struct MeshMapsKernelBytes {
    uint64_t compile = 0;
    uint64_t kept = 0;
};
MeshMapsKernelBytes mesh_maps_kernel_bytes(const vk::Context& context, const VulkanScene* scene,
                                           const MeshMapsGpuPlan& plan, const MeshMapsGpuOptions& options);

// Asked before each kernel is compiled with what compiling it takes and what it and the kernels
// after it keep once compiled; throws where that does not fit, and nothing more is compiled.
using MeshMapsCompileCheck = std::function<void(uint64_t compile, uint64_t kept)>;

// Makes the pipelines of the kernels of `plan` the scene's evaluator state does not hold yet and
// has the driver compile each now (vk::compile_now), largest first, asking `check` before each
// on a device whose memory is the host's, and hands the heap's freed blocks back after each.
// The evaluators then find them built. Counts each in times.pipeline_builds. Throws
// kr::Cancelled before a kernel once the options' cancel flag is set.
void compile_mesh_maps_kernels(vk::Context& context, const VulkanScene& scene, const MeshMapsGpuPlan& plan,
                               const MeshMapsGpuOptions& options, const MeshMapsCompileCheck& check,
                               MeshMapsGpuTimes& times);

}  // namespace kr
