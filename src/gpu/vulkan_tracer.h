#pragma once
// The batched GPU tracer's construction on a context the caller made, so that tests can run it
// on a context whose limits or 64-bit float support they chose. kr::make_vulkan_tracer makes
// its own context with vulkan_tracer_context_options().
#include <cstdint>
#include <memory>
#include <vector>

#include "bake/tracer.h"
#include "gpu/vk_context.h"
#include "mesh/mesh.h"

namespace kr {

// Ray queries, 64-bit floats when offered, no 64-bit integers, normal priority, 600 s waits.
vk::ContextOptions vulkan_tracer_context_options();

// The tracer takes the context over. Its trace shader is the fp64 one when the context has
// 64-bit floats enabled, else the fp32 one.
std::unique_ptr<Tracer> make_vulkan_tracer_on(std::unique_ptr<vk::Context> context, const Mesh& high,
                                              std::vector<int32_t> groups);

}  // namespace kr
