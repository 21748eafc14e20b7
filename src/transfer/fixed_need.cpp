#include "transfer/fixed_need.h"

#include <algorithm>
#include <array>

#include "core/memory_budget.h"
#include "core/parallel.h"
#include "gpu/vk_host_memory.h"
#include "pipeline/bake_need.h"
#include "transfer/cpu_transfer.h"
#include "transfer/gpu_run.h"

namespace kr::transfer {
namespace {

// What a CPU run holds while its rays run beside everything counted apart: its threads'
// sub-samples and sums and the runtime's small allocations (0.2 MiB measured on a run of 16 x
// 16 texels). The pool's threads are counted apart, where the run is the first to start them
// (pool_start_bytes), for all of it: the textures' reads and the writers take every hardware
// thread whatever the run's own count.
constexpr uint64_t kCpuWorkingBytes = uint64_t(512) << 10;
// What a GPU run holds beside its planes, its scene, its textures' words and the source's UVs,
// by what it grows with: the raster's and the target triangles' tables, their host copies
// while they are uploaded and the lanes of band results. Measured on lavapipe as the cgroup's
// charge across the raster, the uploads and the bands, less the outputs: in mode uv2uv 6.6 to
// 12 MiB on a target of 3,936 triangles from 256 to 2048 texels a side, 33 MiB on 80,000
// triangles and 157 MiB on 500,000 at 512, the raster's references among them, which are
// counted apart; in mode m2m, the target's preparation for rays among it, 2 to 7 MiB on targets
// of 960 and 3,936 triangles from 512 to 4096 texels a side. Per triangle the raster's
// determinants and snapped corners and the target's UV set or tables on the host, and the
// corners, determinants, snapped corners and target tables on the device with their host
// copies. The lanes take what the room leaves them (run_band_cap). A fixed 12 MiB refused runs
// on small targets at 125 % of their peak, and 8 bytes a texel mesh-to-mesh runs at 2048 and
// 4096 that needed less than their peak.
constexpr uint64_t kGpuWorkingBytes = uint64_t(6) << 20;
constexpr uint64_t kGpuWorkingBytesPerTexel = 4;
constexpr uint64_t kGpuWorkingBytesPerTriangle = 320;

// The target's raster and its snapped corners in mode uv2uv: 83 to 95 bytes a triangle
// measured on 50,000 and 500,000 triangles.
constexpr uint64_t kTargetRasterBytesPerTriangle = 112;
// Per triangle of the mesh whose UVs the textures are read through: the UV set (three corners
// in double and a flag), and in mode m2m the source triangle's binding key.
constexpr uint64_t kUvSetBytesPerTriangle = sizeof(std::array<Vec2d, 3>) + sizeof(uint8_t);
constexpr uint64_t kBindingKeyBytes = sizeof(uint32_t);

// What a CPU run holds while its rays run (or its texels are read) and its outputs are padded,
// besides the outputs' planes and the target's preparation for rays.
uint64_t cpu_run_bytes(const Settings& settings, const RunMeshes& meshes) {
    const uint64_t texels = uint64_t(settings.width) * settings.height;
    if (!meshes.m2m)
        return (kTargetRasterBytesPerTriangle + kUvSetBytesPerTriangle) * meshes.target_triangles + texels / 4;
    const uint64_t tracer = meshes.tracer_given ? 0 : pipeline::embree_tracer_bytes(meshes.source_triangles);
    return texels / 4 + band_bytes(settings) + tracer +
           (kUvSetBytesPerTriangle + kBindingKeyBytes) * meshes.source_triangles;
}

}  // namespace

GpuPart gpu_part_before_device(bool cpu_after, bool device_kept) {
    return {true, cpu_after, device_kept ? 0 : vk::context_host_bytes(), gpu::kKernelKeptBytes};
}

uint64_t padding_plane_bytes(const Settings& settings) {
    const bool pads = settings.padding != PaddingMode::passthrough &&
                      !(settings.padding == PaddingMode::ring && settings.dilation == 0);
    return (pads ? 2 : 1) * uint64_t(settings.width) * settings.height;
}

uint64_t padding_working_bytes(const Settings& settings, int channels) {
    const uint64_t texels = uint64_t(settings.width) * settings.height;
    const uint64_t flags = padding_plane_bytes(settings);
    if (settings.padding == PaddingMode::passthrough) return flags;
    // The rings in work are the gutter's outlines, far fewer texels than the map: their lists
    // and unrounded means are counted as a byte a texel, as the Normal bake counts them.
    if (settings.padding == PaddingMode::ring) return settings.dilation == 0 ? flags : flags + texels;
    // The first ring's, the padded and the beyond flags, and the nearest feature's row per texel.
    const uint64_t outward = 3 * texels + sizeof(int32_t) * texels;
    if (settings.padding != PaddingMode::diffusion) return outward;
    uint64_t side = 1;
    while (side < settings.width || side < settings.height) side *= 2;
    const uint64_t planes = 1 + static_cast<uint64_t>(std::max(channels, 0));
    return outward + planes * sizeof(double) * (side * side / 3 + 1);
}

uint64_t fixed_need_bytes(const Settings& settings, std::span<const OutputSpec> outputs,
                          std::span<const tex::ImageView> textures, uint64_t largest_write_bytes,
                          const RunMeshes& meshes, const GpuPart& gpu, uint64_t band_phase_bytes) {
    const uint64_t texels = uint64_t(settings.width) * settings.height;
    uint64_t per_texel = 0;
    int channels = 0;
    for (const OutputSpec& out : outputs) {
        if (out.bindings.empty()) continue;
        const int32_t t = out.bindings[0].texture;
        if (t < 0 || static_cast<size_t>(t) >= textures.size()) continue;
        const tex::ImageView& first = textures[static_cast<size_t>(t)];
        per_texel += uint64_t(static_cast<uint32_t>(first.channels)) * tex::component_bytes(first.type) + 1 +
                     (out.mask ? 1 : 0);
        channels = std::max(channels, first.channels);
    }
    const uint64_t fixed = host_figure(per_texel * texels + kept_hit_bytes(settings));
    // On the CPU the outputs are padded one after the other while the run's tables, band and
    // working memory are still held, and written one after the other once they are gone, each
    // by a writer that holds its own buffers.
    const uint64_t cpu_padding = outputs.empty() ? 0 : padding_working_bytes(settings, channels);
    const uint64_t cpu_writing = outputs.empty() ? 0 : largest_write_bytes;
    const uint64_t references = meshes.m2m ? 0 : meshes.raster_references;
    const uint64_t on_cpu = host_figure(
        std::max(cpu_run_bytes(settings, meshes) + kCpuWorkingBytes + references + cpu_padding, cpu_writing) +
        pool_start_bytes());
    // On the GPU the outputs are padded one after the other, each with its flags of padded
    // texels and, in every mode that pads, a second plane of flags (the ring dilation's states,
    // the outward modes' first ring), and written as on the CPU. The band's buffers are gone by
    // then, but what the allocator keeps of them is not, so the larger of the two comes on top
    // of everything else. The band phase, the working tables and lanes, the kernel, the
    // driver's start-up and the source scene are the driver's, whose figures stay in every
    // build; the padding, the writing and the raster's references are the host's.
    const uint64_t gpu_padding = outputs.empty() ? 0 : host_figure(padding_plane_bytes(settings) + references);
    const uint64_t gpu_writing = outputs.empty() ? 0 : host_figure(largest_write_bytes);
    const uint64_t gpu_working =
        kGpuWorkingBytes + kGpuWorkingBytesPerTexel * texels + kGpuWorkingBytesPerTriangle * meshes.target_triangles;
    const uint64_t on_gpu =
        std::max({band_phase_bytes + gpu_working + host_figure(references) + gpu.compile, gpu_padding, gpu_writing}) +
        gpu.start_up + 54 * (meshes.m2m ? meshes.source_triangles : 0);
    const uint64_t run = !gpu.tried     ? on_cpu
                         : gpu.cpu_after ? std::max(on_gpu, on_cpu + gpu.start_up)
                                         : on_gpu;
    return fixed + run;
}

}  // namespace kr::transfer
