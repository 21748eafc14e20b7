// What compiling one GPU kernel of the mesh maps takes of the process on a CPU device (lavapipe):
//   meshmaps_kernel_compile NAME...   (or "list" for the names)
// Opens a device as the mesh-maps job does (ray queries, float64, int64), then for each named
// kernel in turn makes its pipeline and has the driver compile it (vk::compile_now), and hands the
// heap's freed blocks back (release_heap_memory). Run it alone in a fresh memory cgroup (v1),
// limited far above what it takes (the allocator keeps fewer heaps under a limit, as in korrin): it
// reads that group's charge before each compile, the group's peak across it (reset just before),
// and the charge once the heap was handed back, and prints them in MiB:
//   NAME before=B peak=P rise=P-B kept=K-B seconds=S
// With an empty MESA_SHADER_CACHE_DIR the first compile of a kernel is from nothing; run again
// with the same folder, the driver reads it back.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "core/memory_budget.h"
#include "gpu/ray_batch.h"
#include "gpu/vk_context.h"
#include "meshmaps/gpu/gpu_state.h"
#include "platform/memory.h"
#include "shaders/exact_v3_trace.h"
#include "shaders/padded_boxes.h"
#include "shaders/trace_exact_hybrid.h"
#include "shaders/trace_fp32.h"
#include "shaders/trace_fp64.h"

namespace {

using kr::meshmaps_gpu::Module;

struct Kernel {
    std::string name;
    std::span<const uint32_t> words;
    std::vector<VkDescriptorType> bindings;
    uint32_t push = 0;
};

const char* const kModuleNames[] = {
    "plain_32",        "plain_64",        "plain_128",        "groups_32",        "groups_64",
    "groups_128",      "parallel",        "parallel_groups",  "bent",             "bent_groups",
    "compact_32",      "compact_64",      "compact_128",      "compact_groups_32", "compact_groups_64",
    "compact_groups_128", "field_32",     "field_64",         "field_128",        "field_groups_32",
    "field_groups_64", "field_groups_128", "compact_curvature_32", "compact_curvature_64",
    "compact_curvature_128", "compact_curvature_groups_32", "compact_curvature_groups_64",
    "compact_curvature_groups_128", "resident_raster", "resident_finish", "resident_bent"};
static_assert(std::size(kModuleNames) == kr::meshmaps_gpu::kModuleCount);

std::vector<Kernel> kernels() {
    std::vector<Kernel> all;
    for (int m = 0; m < kr::meshmaps_gpu::kModuleCount; ++m) {
        const auto module = static_cast<Module>(m);
        std::vector<VkDescriptorType> types(kr::meshmaps_gpu::module_bindings(module), VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
        types[0] = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
        all.push_back({kModuleNames[m], kr::meshmaps_gpu::module_words(module), types, 112});
    }
    const std::vector<VkDescriptorType> trace(std::begin(kr::vk::kTraceBindings), std::end(kr::vk::kTraceBindings));
    all.push_back({"trace_fp32", kr::shaders::trace_fp32(), trace, sizeof(kr::vk::BatchPush)});
    all.push_back({"trace_fp64", kr::shaders::trace_fp64(), trace, sizeof(kr::vk::BatchPush)});
    all.push_back({"trace_exact_hybrid", kr::shaders::trace_exact_hybrid(), trace, sizeof(kr::vk::BatchPush)});
    all.push_back({"exact_v3_trace", kr::shaders::exact_v3_trace(), trace, sizeof(kr::vk::BatchPush)});
    all.push_back({"padded_boxes", kr::shaders::padded_boxes(), std::vector<VkDescriptorType>(3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER), 32});
    return all;
}

std::string group_file(const char* name) {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        const auto at = line.find(":memory:");
        if (at != std::string::npos) return "/sys/fs/cgroup/memory" + line.substr(at + 8) + "/" + name;
    }
    return {};
}

uint64_t read_bytes(const char* name) {
    std::ifstream in(group_file(name));
    uint64_t v = 0;
    in >> v;
    return v;
}

void reset_peak() { std::ofstream(group_file("memory.max_usage_in_bytes")) << 0; }

double mib(uint64_t b) { return static_cast<double>(b) / (1 << 20); }

}  // namespace

int main(int argc, char** argv) {
    const std::vector<Kernel> all = kernels();
    if (argc < 2 || std::string(argv[1]) == "list") {
        for (const Kernel& k : all) std::printf("%s\n", k.name.c_str());
        return argc < 2 ? 2 : 0;
    }
    // As korrin does: under a limit the allocator keeps one heap per GiB of it.
    kr::platform::fit_heap_to_memory_limits();
    kr::vk::ContextOptions options;
    options.shader_float64 = 1;
    options.shader_int64 = 1;
    auto context = kr::vk::Context::create(options);
    kr::release_heap_memory();
    for (int i = 1; i < argc; ++i) {
        const Kernel* kernel = nullptr;
        for (const Kernel& k : all)
            if (k.name == argv[i]) kernel = &k;
        if (kernel == nullptr) {
            std::fprintf(stderr, "unknown kernel %s\n", argv[i]);
            return 2;
        }
        const uint64_t before = read_bytes("memory.usage_in_bytes");
        reset_peak();
        const auto start = std::chrono::steady_clock::now();
        {
            kr::vk::Pipeline p = context->compute_pipeline(kernel->words, kernel->bindings, kernel->push);
            kr::vk::compile_now(*context, p);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const uint64_t peak = read_bytes("memory.max_usage_in_bytes");
            kr::release_heap_memory();
            const uint64_t kept = read_bytes("memory.usage_in_bytes");
            std::printf("%s before=%.1f peak=%.1f rise=%.1f kept=%.1f seconds=%.1f\n", kernel->name.c_str(), mib(before),
                        mib(peak), mib(peak - before), mib(kept) - mib(before), seconds);
            std::fflush(stdout);
        }
    }
    return 0;
}
