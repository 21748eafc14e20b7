#pragma once
// The GPU primary tracers of the mesh-maps bake over the job's shared GPU scene: the high mesh
// is not uploaded a second time, the tracer binds the scene's buffers and top level. The
// resident Normal bake probes its stacked UV triangles with the plain one on its own scene.
//
// The plain tracer runs the batched tracer's trace shader (fp64 hit point when the context has
// 64-bit floats, else fp32) and never answers -2. The exact hybrid visits every candidate near
// a ray, recomputes each intersection in double precision and answers triangle -2 (u, v, t 0)
// where the winner is not clear; the caller traces those rays again on the CPU. Its reported t
// is the double-precision distance rounded to float.
//
// Both run batches as ray_batch.h says, on a kernel the driver compiles as the tracer is made
// (vk::compile_now). They must be destroyed before their scene and context.
#include <cstdint>
#include <memory>

#include "bake/tracer.h"
#include "gpu/vk_context.h"
#include "gpu/vulkan_scene.h"

namespace kr {

// Throws kr::Error "meshmaps Vulkan primary: the scene belongs to another context" when
// `scene` was built on another context.
std::unique_ptr<Tracer> make_scene_primary_tracer(vk::Context& context, const VulkanScene& scene);

// As make_scene_primary_tracer; besides, kr::Error "meshmaps Vulkan exact primary: the GPU has
// no shaderFloat64" when the context was made without 64-bit floats.
std::unique_ptr<Tracer> make_exact_scene_primary_tracer(vk::Context& context, const VulkanScene& scene);

// What making the plain (else the exact) tracer on `context` takes of the host to compile its
// kernel on a device whose memory is the host's, warm or cold (vk::compile_host_bytes of
// vk::kTraceCompileBytes: 1.5 MiB read back, 14 to 16 compiled from nothing, either shader).
uint64_t scene_primary_tracer_compile_host_bytes(const vk::Context& context, bool exact);

}  // namespace kr
