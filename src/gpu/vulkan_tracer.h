#pragma once
// The batched GPU tracer, on a context of its own or, so that tests can run it on a context
// whose limits or 64-bit float support they chose, on a context the caller made.
// make_vulkan_tracer makes its own context with vulkan_tracer_context_options().
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bake/tracer.h"
#include "gpu/vk_context.h"
#include "gpu/vk_host_memory.h"
#include "mesh/mesh.h"

namespace kr {

// The batched GPU tracer: a kr::Tracer with a Vulkan context of its own (64-bit floats when
// offered, which selects the fp64 trace shader), the high mesh's positions, corners and groups
// under its own structures, and batches as ray_batch.h runs them. Described as "vulkan ray
// query, " + device + ", driver " + version + ", fp64" or ", fp32". Throws kr::Error for a
// mismatched group vector, a mesh without triangles, no usable device and meshes past the
// device's limits; GPU failures as the context reports them.
// On a device whose memory is the host's, `check` (when given) is asked first with
// vulkan_tracer_device_bytes and trace_compile_host_bytes.
std::unique_ptr<Tracer> make_vulkan_tracer(const Mesh& high, std::vector<int32_t> groups,
                                           const vk::HostMemoryCheck& check = {});

// The backend text of ray queries on `context`, shared by the batched tracer and the resident
// bake: "vulkan ray query, " + device + ", driver " + version + ", fp64" or ", fp32".
std::string vulkan_ray_query_text(const vk::Context& context, bool fp64);

// Ray queries, 64-bit floats when offered, no 64-bit integers, normal priority, 600 s waits.
vk::ContextOptions vulkan_tracer_context_options();

// What make_vulkan_tracer_on allocates on the context's device for `high`, with the driver's
// own sizes of the two levels: while it builds (the geometry, the staging of its largest table
// beside the host copy, the bottom level with its scratch) and what the tracer keeps, with its
// query and hit buffers for the smallest batch (they grow with the batches they are given: the
// bands fit themselves into the budget, and a larger batch asks for their growth first,
// Tracer::batch_host_bytes).
vk::DeviceBytes vulkan_tracer_device_bytes(const vk::Context& context, const Mesh& high, bool has_groups);

// What compiling the trace shader a tracer on `context` runs (fp64 or fp32, as
// make_vulkan_tracer_on chooses; the mesh-maps scene tracer's plain one alike) takes of the
// process: vk::kTraceCompileBytes, warm or cold as the driver's cache is known to hold it.
uint64_t trace_compile_host_bytes(const vk::Context& context);

// The tracer takes the context over, or shares it with its caller. Its trace shader is the fp64
// one when the context has 64-bit floats enabled, else the fp32 one. On a device whose memory is
// the host's, `check` (when given) is asked first, as make_vulkan_tracer asks it.
std::unique_ptr<Tracer> make_vulkan_tracer_on(std::shared_ptr<vk::Context> context, const Mesh& high,
                                              std::vector<int32_t> groups, const vk::HostMemoryCheck& check = {});

}  // namespace kr
