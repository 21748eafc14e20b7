#pragma once
// The exact-v3 primary tracer of the mesh-maps bake: the job's GPU scene's geometry under a
// bottom level of its own, one padded box per high triangle, and a trace shader that tests
// every candidate in double precision with error bounds. A ray the bounds cannot settle comes
// back as triangle -2 (undecided) for the bake to trace on the CPU.
#include <cstdint>
#include <memory>

#include "bake/tracer.h"
#include "gpu/exact_v3_report.h"
#include "gpu/vk_context.h"
#include "gpu/vulkan_scene.h"

namespace kr {

// The boxes are built on the first batch with an active ray and again when a batch asks a
// larger t_max. When that build runs out of GPU memory, or at once when `forced`, the tracer
// falls back for good: every active ray is answered -2 and every inactive one -1, with no GPU
// work. `report` (may be null; must outlive the tracer) gathers the builds' figures.
//
// Throws kr::Error "meshmaps Vulkan primary: the scene belongs to another context" and
// "meshmaps Vulkan exact primary: the GPU has no shaderFloat64", and "... has no shaderInt64"
// for a context without the 64-bit integers of the shader's exact division. The tracer must be
// destroyed before the scene and the context.
std::unique_ptr<Tracer> make_exact_v3_primary_tracer(vk::Context& context, const VulkanScene& scene,
                                                     ExactV3PrimaryReport* report, bool forced);

// What making the tracer on `context` takes of the host to compile its two kernels, which it
// does as it is made unless `forced`, on a device whose memory is the host's: the larger of
// their figures (vk::kTraceCompileBytes, warm or cold by vk::compile_host_bytes), as the box
// kernel compiles beside what the trace kernel keeps (trace 5 MiB read back, 22 compiled from
// nothing, keeping 7; boxes 0.2 and 8). 0 when `forced`.
uint64_t exact_v3_primary_tracer_compile_host_bytes(const vk::Context& context, bool forced);

}  // namespace kr
