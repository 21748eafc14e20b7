/*
 * Keeps the Vulkan objects of the mesh-maps kernels between calls and sets up a kernel's buffers.
 * gpu_state finds or creates the state that hangs on the scene; module_pipeline fetches a pipeline
 * from a table, building it on first use, upload_if_changed supplies input buffers, and
 * bind_job_buffers attaches them. The module predicates classify kernels by ranges of the Module
 * enumeration, so its order is part of the logic. The count from module_bindings both shapes the
 * pipeline layout and decides which buffers are bound.
 */
#include "meshmaps/gpu/gpu_state.h"

#include <cstring>

#include "core/memory_budget.h"

#include "shaders/mm_bent.h"
#include "shaders/mm_bent_groups.h"
#include "shaders/mm_compact_128.h"
#include "shaders/mm_compact_32.h"
#include "shaders/mm_compact_64.h"
#include "shaders/mm_compact_curvature_128.h"
#include "shaders/mm_compact_curvature_32.h"
#include "shaders/mm_compact_curvature_64.h"
#include "shaders/mm_compact_curvature_groups_128.h"
#include "shaders/mm_compact_curvature_groups_32.h"
#include "shaders/mm_compact_curvature_groups_64.h"
#include "shaders/mm_compact_groups_128.h"
#include "shaders/mm_compact_groups_32.h"
#include "shaders/mm_compact_groups_64.h"
#include "shaders/mm_field_128.h"
#include "shaders/mm_field_32.h"
#include "shaders/mm_field_64.h"
#include "shaders/mm_field_groups_128.h"
#include "shaders/mm_field_groups_32.h"
#include "shaders/mm_field_groups_64.h"
#include "shaders/mm_groups_128.h"
#include "shaders/mm_groups_32.h"
#include "shaders/mm_groups_64.h"
#include "shaders/mm_parallel.h"
#include "shaders/mm_parallel_groups.h"
#include "shaders/mm_plain_128.h"
#include "shaders/mm_plain_32.h"
#include "shaders/mm_plain_64.h"
#include "shaders/mm_resident_bent.h"
#include "shaders/mm_resident_finish.h"
#include "shaders/mm_resident_raster.h"

namespace kr::meshmaps_gpu {

// The switch has no default label, so a compiler that warns about unhandled enumerators points out
// a module added without its words. kModuleCount ends in an empty span.
std::span<const uint32_t> module_words(Module module) {
    switch (module) {
        case kPlain32: return shaders::mm_plain_32();
        case kPlain64: return shaders::mm_plain_64();
        case kPlain128: return shaders::mm_plain_128();
        case kGroups32: return shaders::mm_groups_32();
        case kGroups64: return shaders::mm_groups_64();
        case kGroups128: return shaders::mm_groups_128();
        case kParallel: return shaders::mm_parallel();
        case kParallelGroups: return shaders::mm_parallel_groups();
        case kBent: return shaders::mm_bent();
        case kBentGroups: return shaders::mm_bent_groups();
        case kCompact32: return shaders::mm_compact_32();
        case kCompact64: return shaders::mm_compact_64();
        case kCompact128: return shaders::mm_compact_128();
        case kCompactGroups32: return shaders::mm_compact_groups_32();
        case kCompactGroups64: return shaders::mm_compact_groups_64();
        case kCompactGroups128: return shaders::mm_compact_groups_128();
        case kField32: return shaders::mm_field_32();
        case kField64: return shaders::mm_field_64();
        case kField128: return shaders::mm_field_128();
        case kFieldGroups32: return shaders::mm_field_groups_32();
        case kFieldGroups64: return shaders::mm_field_groups_64();
        case kFieldGroups128: return shaders::mm_field_groups_128();
        case kCompactCurvature32: return shaders::mm_compact_curvature_32();
        case kCompactCurvature64: return shaders::mm_compact_curvature_64();
        case kCompactCurvature128: return shaders::mm_compact_curvature_128();
        case kCompactCurvatureGroups32: return shaders::mm_compact_curvature_groups_32();
        case kCompactCurvatureGroups64: return shaders::mm_compact_curvature_groups_64();
        case kCompactCurvatureGroups128: return shaders::mm_compact_curvature_groups_128();
        case kResidentRaster: return shaders::mm_resident_raster();
        case kResidentFinish: return shaders::mm_resident_finish();
        case kResidentBent: return shaders::mm_resident_bent();
        case kModuleCount: break;
    }
    return {};
}

// The count includes the acceleration structure at 0, so 12 means bindings 0 to 11. Field modules
// are answered first and get 14 with or without groups. The default of 13 covers the remaining
// group variants, and a new module that is not listed also lands there.
uint32_t module_bindings(Module module) {
    if (module_field(module)) return 14;
    switch (module) {
        case kPlain32:
        case kPlain64:
        case kPlain128:
        case kParallel:
        case kBent:
        case kCompact32:
        case kCompact64:
        case kCompact128:
        case kResidentBent: return 12;
        case kResidentRaster: return 18;
        case kResidentFinish: return 16;
        default: return 13;
    }
}

// kCompactCurvatureGroups128 ends the second range and also that of module_field, so a module can
// be both compact and field.
bool module_compact(Module module) {
    return (module >= kCompact32 && module <= kCompactGroups128) ||
           (module >= kCompactCurvature32 && module <= kCompactCurvatureGroups128);
}

bool module_field(Module module) { return module >= kField32 && module <= kCompactCurvatureGroups128; }

// The range runs up to kModuleCount, so a module appended to the enumeration counts as exact
// unless this test changes.
bool module_exact(Module module) { return module >= kCompact32 && module < kModuleCount; }

MeshMapsGpuState::~MeshMapsGpuState() {
    // A slot still in flight (an abandoned call) must finish before its buffers go.
    for (RingSlot& slot : slots) slot.lane.wait_quietly();
}

// The scene holds the state as a shared_ptr<void>, which keeps the deleter from make_shared and so
// still runs the right destructor. The cast back is valid only while that slot stores nothing but
// a MeshMapsGpuState. A call with another context replaces the state, so references into the old
// one must not be kept across it.
MeshMapsGpuState& gpu_state(vk::Context& context, const VulkanScene& scene) {
    std::shared_ptr<void>& slot = scene.pipeline_cache();
    auto* state = static_cast<MeshMapsGpuState*>(slot.get());
    if (state != nullptr && state->context == &context) return *state;
    auto fresh = std::make_shared<MeshMapsGpuState>();
    fresh->context = &context;
    fresh->timer = context.query_pool(2);
    // Stored after it is filled in: if query_pool throws, the slot keeps what it had.
    slot = fresh;
    return *fresh;
}

const MeshMapsGpuState* existing_gpu_state(const vk::Context& context, const VulkanScene& scene) {
    const auto* state = static_cast<const MeshMapsGpuState*>(scene.pipeline_cache().get());
    return state != nullptr && state->context == &context ? state : nullptr;
}

// Builds unconditionally and overwrites the table entry; reuse is left to module_pipeline.
// pipeline_builds rises only after the compile has returned, so a build that throws is not
// counted.
vk::Pipeline& build_module(vk::Context& context, std::array<vk::Pipeline, kModuleCount>& table, Module module,
                           MeshMapsGpuTimes& times) {
    vk::Pipeline& p = table[static_cast<size_t>(module)];
    std::vector<VkDescriptorType> types(module_bindings(module), VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
    types[0] = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
    const vk::CompileBytes compile = module_compile_bytes(module);
    p = context.compute_pipeline(module_words(module), types, 112, &compile);
    vk::compile_now(context, p);
    release_heap_memory();
    ++times.pipeline_builds;
    return p;
}

vk::Pipeline& module_pipeline(vk::Context& context, std::array<vk::Pipeline, kModuleCount>& table, Module module,
                              const MeshMapsGpuOptions& options, MeshMapsGpuTimes& times) {
    vk::Pipeline& p = table[static_cast<size_t>(module)];
    if (p.pipeline != VK_NULL_HANDLE) return p;
    // Reached only when the pipeline is still to be built, and before the table is touched, so a
    // compile_check that throws leaves the entry empty for a later try.
    if (options.compile_check && context.host_memory) options.compile_check(module_compile_host_bytes(context, module));
    return build_module(context, table, module, times);
}

// cache.host mirrors the bytes in the buffer, and equal size and content allow reuse: passing the
// same 4096 bytes twice in a row adds 4096 to upload_bytes once. Empty input leaves the cache as
// it was, so its bytes can still match later.
const vk::Buffer& upload_if_changed(vk::Context& context, UploadCache& cache, std::span<const std::byte> bytes,
                                    const vk::Buffer& empty, MeshMapsGpuTimes& times) {
    if (bytes.empty()) return empty;
    const bool same = cache.buffer.buffer != VK_NULL_HANDLE && cache.host.size() == bytes.size() &&
                      std::memcmp(cache.host.data(), bytes.data(), bytes.size()) == 0;
    if (same) return cache.buffer;
    // Both halves are emptied before the new buffer is made, and host is filled last: if a step
    // throws, the sizes differ and the next call uploads again. bytes must not view cache.host,
    // which is cleared here.
    cache.buffer.reset();
    cache.host.clear();
    cache.buffer = context.device_buffer(bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    cache.host.assign(bytes.begin(), bytes.end());
    times.upload_bytes += bytes.size();
    return cache.buffer;
}

// The inputs from in.noise to in.images are dereferenced for every module and must be set;
// in.groups and in.field are read only when the binding count reaches them, so a 12-binding module
// may leave them null.
void bind_job_buffers(vk::Context& context, vk::Pipeline& pipeline, Module module, const VulkanScene& scene,
                      const vk::Buffer& jobs, const vk::Buffer& values, const InputBuffers& in) {
    context.bind_acceleration_structure(pipeline, 0, scene.tlas());
    context.bind_storage_buffer(pipeline, 1, scene.positions());
    context.bind_storage_buffer(pipeline, 2, scene.indices());
    context.bind_storage_buffer(pipeline, 3, scene.normal_indices());
    context.bind_storage_buffer(pipeline, 4, scene.normals());
    context.bind_storage_buffer(pipeline, 5, jobs);
    context.bind_storage_buffer(pipeline, 6, values);
    context.bind_storage_buffer(pipeline, 7, *in.noise);
    context.bind_storage_buffer(pipeline, 8, *in.samples8);
    context.bind_storage_buffer(pipeline, 9, *in.samples9);
    context.bind_storage_buffer(pipeline, 10, *in.low);
    context.bind_storage_buffer(pipeline, 11, *in.images);
    if (module >= kResidentRaster) return;  // the resident passes bind their own from 12 on
    if (module_bindings(module) > 12) context.bind_storage_buffer(pipeline, 12, *in.groups);
    if (module_bindings(module) > 13) context.bind_storage_buffer(pipeline, 13, *in.field);
}

}  // namespace kr::meshmaps_gpu
