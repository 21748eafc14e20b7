// What each mesh-maps kernel takes of the host to compile and keeps once compiled, and the step
// that compiles a bake's kernels before the bake.
#include <algorithm>
#include <vector>

#include "gpu/vk_host_memory.h"
#include "meshmaps/gpu/gpu_state.h"
#include "meshmaps/gpu/mesh_maps_kernels.h"
#include "meshmaps/gpu/secondary_call.h"

namespace kr {
namespace meshmaps_gpu {
namespace {

constexpr uint64_t mib(uint64_t n) { return n << 20; }

// `compile`: the cgroup's charge from before the pipeline is made to the compile's peak; `kept`:
// the charge once the heap handed the freed blocks back (the compiled code and the pipeline's
// shader, and cold the cache's new files), each warm (read back from Mesa's shader cache) and
// cold (compiled from nothing), a kernel alone on an open device, rounded up with a few MiB of
// margin. The figures of a family hardly differ with the workgroup size or name groups; the
// largest of them is in the comment, warm / cold (kept warm / cold).
struct Figures {
    vk::CompileBytes compile;
    vk::CompileBytes kept;
};

Figures figures(Module module) {
    // 12.5 / 73 to 76 MiB (6 / 14 to 15)
    if (module <= kGroups128) return {{mib(16), mib(80)}, {mib(8), mib(16)}};
    // 12 / 92 to 94 (7 / 19 to 20)
    if (module <= kParallelGroups) return {{mib(16), mib(100)}, {mib(8), mib(22)}};
    // 2 / 11 to 11.5 (1.6 / 4)
    if (module <= kBentGroups) return {{mib(4), mib(16)}, {mib(2), mib(6)}};
    // 27 / 98 to 102 (8 to 10 / 21 to 22)
    if (module <= kCompactGroups128) return {{mib(32), mib(108)}, {mib(12), mib(24)}};
    // 25.5 / 163 to 183, with name groups the most (9 to 11 / 26 to 31)
    if (module <= kFieldGroups128) return {{mib(32), mib(192)}, {mib(12), mib(34)}};
    // 105 / 292 to 297: the exact arithmetic of both families in one kernel (27 / 57 to 65)
    if (module <= kCompactCurvatureGroups128) return {{mib(112), mib(308)}, {mib(32), mib(68)}};
    // 21 / 65 to 66 (8 / 15)
    if (module == kResidentRaster) return {{mib(24), mib(72)}, {mib(10), mib(18)}};
    // 28 / 101 to 102 (11 / 22 to 23)
    if (module == kResidentFinish) return {{mib(32), mib(108)}, {mib(12), mib(26)}};
    // 23 / 67 (7.5 / 15)
    return {{mib(28), mib(72)}, {mib(10), mib(18)}};
}

struct Kernel {
    Module module = kPlain32;
    uint64_t compile = 0;
    uint64_t kept = 0;
};

// The kernels of the plan that `state` (may be null) does not hold, the largest compile first.
std::vector<Kernel> kernels_to_compile(const vk::Context& context, const MeshMapsGpuState* state,
                                       const MeshMapsGpuPlan& plan, const MeshMapsGpuOptions& options) {
    std::vector<Module> modules;
    const auto add = [&](Module m) {
        const bool built = state != nullptr && state->pipelines[static_cast<size_t>(m)].pipeline != VK_NULL_HANDLE;
        if (!built && std::find(modules.begin(), modules.end(), m) == modules.end()) modules.push_back(m);
    };
    // Resident bands run the main call's compact kernel between their own passes, and bent
    // normals in a pass of their own.
    for (const MeshMapsCallKind& kind : plan.calls) add(plan.resident && kind.bent ? kResidentBent : choose_module(kind, options));
    if (plan.resident) {
        add(kResidentRaster);
        add(kResidentFinish);
    }
    std::vector<Kernel> kernels;
    for (const Module m : modules)
        kernels.push_back({m, module_compile_host_bytes(context, m), module_kept_host_bytes(context, m)});
    std::stable_sort(kernels.begin(), kernels.end(),
                     [](const Kernel& a, const Kernel& b) { return a.compile > b.compile; });
    return kernels;
}

}  // namespace

vk::CompileBytes module_compile_bytes(Module module) { return figures(module).compile; }

uint64_t module_compile_host_bytes(const vk::Context& context, Module module) {
    return vk::compile_host_bytes(context, module_words(module), figures(module).compile);
}

uint64_t module_kept_host_bytes(const vk::Context& context, Module module) {
    return vk::compile_host_bytes(context, module_words(module), figures(module).kept);
}

}  // namespace meshmaps_gpu

MeshMapsKernelBytes mesh_maps_kernel_bytes(const vk::Context& context, const VulkanScene* scene,
                                           const MeshMapsGpuPlan& plan, const MeshMapsGpuOptions& options) {
    using namespace meshmaps_gpu;
    const MeshMapsGpuState* state = scene != nullptr ? existing_gpu_state(context, *scene) : nullptr;
    MeshMapsKernelBytes bytes;
    for (const Kernel& k : kernels_to_compile(context, state, plan, options)) {
        bytes.compile = std::max(bytes.compile, bytes.kept + k.compile);
        bytes.kept += k.kept;
    }
    return bytes;
}

void compile_mesh_maps_kernels(vk::Context& context, const VulkanScene& scene, const MeshMapsGpuPlan& plan,
                               const MeshMapsGpuOptions& options, const MeshMapsCompileCheck& check,
                               MeshMapsGpuTimes& times) {
    using namespace meshmaps_gpu;
    MeshMapsGpuState& state = gpu_state(context, scene);
    const std::vector<Kernel> kernels = kernels_to_compile(context, &state, plan, options);
    uint64_t kept = 0;
    for (const Kernel& k : kernels) kept += k.kept;
    for (const Kernel& k : kernels) {
        // A compile from nothing can take tens of seconds on a CPU device.
        throw_if_cancelled(options);
        if (check && context.host_memory) check(k.compile, kept);
        build_module(context, state.pipelines, k.module, times);
        kept -= k.kept;
    }
}

}  // namespace kr
