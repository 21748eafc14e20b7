/*
 * Builds compute pipelines with one descriptor set each, writes buffers and acceleration
 * structures into that set, and weighs the host memory their compiling takes. compute_pipeline
 * creates the layouts, pipeline, pool and set and returns them in a movable Pipeline, whose reset
 * destroys them. A caller then fills the bindings, may force the compile early with compile_now,
 * and records bind_compute_pipeline ahead of its dispatches. The module key and both compile
 * figures travel with the Pipeline, so that compile_now weighs the same numbers again.
 */
#include <utility>
#include <vector>

#include "gpu/shader_cache_note.h"
#include "gpu/vk_context.h"
#include "gpu/vk_host_memory.h"
#include "gpu/vk_limits.h"
#include "platform/allocation_guard.h"

namespace kr::vk {
namespace {

// The driver of a device whose memory is the host's compiles inside calls the allocation guard
// must not fail, after the run's own work may have taken the room its admission saw: the
// compile's figure is weighed against the room as it is now, and one that does not fit fails
// as the driver's own failure to allocate would. Most rooms hold even a compile from nothing,
// so the shader cache's note, which reads files, is asked only where that does not fit.
void weigh_compile(const Context& context, uint64_t module, uint64_t warm, uint64_t cold, const char* step) {
    if (context.host_memory == 0 || cold == 0) return;
    uint64_t bytes = cold;
    if (!platform::guard_take_outside(bytes)) {
        bytes = compiled_before(context, module) ? warm : cold;
        // With cold at 24 MiB, warm at 8 and 10 MiB of room, the cold figure is refused; a module
        // noted as cached then passes with 8, any other fails here. The first test skips a second
        // try of the cold figure just refused.
        if (bytes == cold || !platform::guard_take_outside(bytes)) check(VK_ERROR_OUT_OF_HOST_MEMORY, step);
    }
    // The taking was only a trial: the same amount goes back at once, and nothing stays reserved
    // for the compile itself.
    platform::guard_give_back_outside(bytes);
}

}  // namespace

// Counts the descriptors per type in order of first appearance: two storage buffers and one
// acceleration structure give two entries, with counts 2 and 1.
std::vector<VkDescriptorPoolSize> descriptor_pool_sizes(std::span<const VkDescriptorType> types) {
    std::vector<VkDescriptorPoolSize> sizes;
    for (const VkDescriptorType t : types) {
        bool found = false;
        for (VkDescriptorPoolSize& s : sizes)
            if (s.type == t) {
                ++s.descriptorCount;
                found = true;
            }
        if (!found) sizes.push_back({t, 1});
    }
    return sizes;
}

Pipeline::Pipeline(Pipeline&& o) noexcept
    : context(std::exchange(o.context, nullptr)), set_layout(std::exchange(o.set_layout, VK_NULL_HANDLE)),
      layout(std::exchange(o.layout, VK_NULL_HANDLE)), pipeline(std::exchange(o.pipeline, VK_NULL_HANDLE)),
      pool(std::exchange(o.pool, VK_NULL_HANDLE)), set(std::exchange(o.set, VK_NULL_HANDLE)),
      module(std::exchange(o.module, 0)), compile_warm(std::exchange(o.compile_warm, 0)),
      compile_cold(std::exchange(o.compile_cold, 0)) {}

Pipeline& Pipeline::operator=(Pipeline&& o) noexcept {
    if (this != &o) {
        // The old handles must go before they are overwritten, or they would leak; the
        // self-assignment test above keeps this from destroying the very handles to be moved.
        reset();
        context = std::exchange(o.context, nullptr);
        set_layout = std::exchange(o.set_layout, VK_NULL_HANDLE);
        layout = std::exchange(o.layout, VK_NULL_HANDLE);
        pipeline = std::exchange(o.pipeline, VK_NULL_HANDLE);
        pool = std::exchange(o.pool, VK_NULL_HANDLE);
        set = std::exchange(o.set, VK_NULL_HANDLE);
        module = std::exchange(o.module, 0);
        compile_warm = std::exchange(o.compile_warm, 0);
        compile_cold = std::exchange(o.compile_cold, 0);
    }
    return *this;
}

void Pipeline::reset() {
    // Vulkan forbids destroying objects that pending work uses, so until that work has finished
    // the handles are dropped undestroyed. Each handle is tested on its own, which lets a partly
    // built Pipeline be reset too.
    if (context && context->pending_work_finished()) {
        const Functions& f = context->fns;
        const VkDevice d = context->device;
        if (pool) f.vkDestroyDescriptorPool(d, pool, nullptr);  // frees the set
        if (pipeline) f.vkDestroyPipeline(d, pipeline, nullptr);
        if (layout) f.vkDestroyPipelineLayout(d, layout, nullptr);
        if (set_layout) f.vkDestroyDescriptorSetLayout(d, set_layout, nullptr);
    }
    context = nullptr;
    set_layout = VK_NULL_HANDLE;
    layout = VK_NULL_HANDLE;
    pipeline = VK_NULL_HANDLE;
    pool = VK_NULL_HANDLE;
    set = VK_NULL_HANDLE;
    module = 0;
}

Pipeline Context::compute_pipeline(std::span<const uint32_t> spirv, std::span<const VkDescriptorType> types,
                                   uint32_t push_bytes, const CompileBytes* compile) {
    Pipeline p;
    // Set before any handle is made, because reset destroys nothing without a context.
    p.context = this;
    p.module = module_key(spirv);
    if (compile != nullptr) {
        p.compile_warm = compile->warm;
        p.compile_cold = compile->cold;
    }
    weigh_compile(*this, p.module, p.compile_warm, p.compile_cold, "compute pipeline creation");
    auto mi = vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    mi.codeSize = spirv.size() * sizeof(uint32_t);
    mi.pCode = spirv.data();
    VkShaderModule module = VK_NULL_HANDLE;
    check(fns.vkCreateShaderModule(device, &mi, nullptr, &module), "vkCreateShaderModule");

    std::vector<VkDescriptorSetLayoutBinding> bindings(types.size());
    // A binding's number is its position in types, so the order of types must match the binding
    // numbers in the shader.
    for (size_t i = 0; i < types.size(); ++i)
        bindings[i] = {static_cast<uint32_t>(i), types[i], 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    auto li = vk_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    li.bindingCount = static_cast<uint32_t>(bindings.size());
    li.pBindings = bindings.data();
    // From here to the pipeline the result is carried along instead of checked at once: a throw
    // would skip the destruction of the shader module below. After a failure the remaining steps
    // are skipped, and one check reports whichever call failed.
    VkResult result = fns.vkCreateDescriptorSetLayout(device, &li, nullptr, &p.set_layout);
    if (result == VK_SUCCESS) {
        const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes};
        auto pl = vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
        pl.setLayoutCount = 1;
        pl.pSetLayouts = &p.set_layout;
        // Vulkan does not accept a push constant range of size 0, so without push bytes the layout
        // lists none.
        pl.pushConstantRangeCount = push_bytes > 0 ? 1 : 0;
        pl.pPushConstantRanges = push_bytes > 0 ? &push : nullptr;
        result = fns.vkCreatePipelineLayout(device, &pl, nullptr, &p.layout);
    }
    if (result == VK_SUCCESS) {
        auto ci = vk_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
        ci.stage = vk_struct<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
        ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        ci.stage.module = module;
        ci.stage.pName = "main";
        ci.layout = p.layout;
        result = fns.vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &ci, nullptr, &p.pipeline);
    }
    fns.vkDestroyShaderModule(device, module, nullptr);
    check(result, "compute pipeline creation");

    const std::vector<VkDescriptorPoolSize> sizes = descriptor_pool_sizes(types);
    auto pi = vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    // The pool holds exactly the one set allocated below, so later bindings rewrite that set.
    pi.maxSets = 1;
    pi.poolSizeCount = static_cast<uint32_t>(sizes.size());
    pi.pPoolSizes = sizes.data();
    check(fns.vkCreateDescriptorPool(device, &pi, nullptr, &p.pool), "vkCreateDescriptorPool");
    auto ai = vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    ai.descriptorPool = p.pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &p.set_layout;
    check(fns.vkAllocateDescriptorSets(device, &ai, &p.set), "vkAllocateDescriptorSets");
    return p;
}

void bind_compute_pipeline(VkCommandBuffer cmd, const Pipeline& pipeline) {
    pipeline.context->fns.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
    pipeline.context->note_bound_module(pipeline.module);
}

void compile_now(Context& context, const Pipeline& pipeline) {
    if (context.properties.deviceType != VK_PHYSICAL_DEVICE_TYPE_CPU) return;
    // Weighed again although compute_pipeline did so, because the compile falls in the dispatch
    // below and the room may have shrunk since.
    weigh_compile(context, pipeline.module, pipeline.compile_warm, pipeline.compile_cold, "compiling a compute pipeline");
    context.submit([&](VkCommandBuffer cmd) {
        bind_compute_pipeline(cmd, pipeline);
        context.fns.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout, 0, 1, &pipeline.set,
                                            0, nullptr);
        // 0 x 0 x 1 workgroups run no shader invocation, but it is still a dispatch, the point at
        // which lavapipe compiles the module.
        context.fns.vkCmdDispatch(cmd, 0, 0, 1);
    });
}

void Context::bind_storage_buffer(Pipeline& pipeline, uint32_t binding, const Buffer& buffer) {
    // The descriptor covers the buffer from offset 0 to its end, so its full size is what must fit
    // the limit.
    check_storage_buffer_range(*this, buffer.size, "a storage buffer");
    const VkDescriptorBufferInfo bi{buffer.buffer, 0, VK_WHOLE_SIZE};
    auto w = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    w.dstSet = pipeline.set;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w.pBufferInfo = &bi;
    // Vulkan forbids this update while submitted work still uses the set; bindings are therefore
    // written before the commands that bind it are recorded.
    fns.vkUpdateDescriptorSets(device, 1, &w, 0, nullptr);
}

void Context::bind_acceleration_structure(Pipeline& pipeline, uint32_t binding, VkAccelerationStructureKHR structure) {
    auto as = vk_struct<VkWriteDescriptorSetAccelerationStructureKHR>(
        VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR);
    as.accelerationStructureCount = 1;
    as.pAccelerationStructures = &structure;
    auto w = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    // An acceleration structure has no field in the write itself and is passed through this chain;
    // its count must equal descriptorCount, here 1. The Pipeline takes no ownership, so the caller
    // keeps the structure alive while dispatches use it.
    w.pNext = &as;
    w.dstSet = pipeline.set;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
    fns.vkUpdateDescriptorSets(device, 1, &w, 0, nullptr);
}

}  // namespace kr::vk
