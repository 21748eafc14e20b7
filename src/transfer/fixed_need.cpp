#include "transfer/fixed_need.h"

#include <algorithm>

#include "gpu/vk_host_memory.h"
#include "transfer/cpu_transfer.h"
#include "transfer/gpu_run.h"

namespace kr::transfer {
namespace {

// What a run holds beside its planes and its scene whatever its size: on the CPU its band of
// rays and hits and the tracer's threads (about 31 MiB measured); on the GPU the raster's and
// the target triangles' tables, their host copies while they are uploaded and the lanes of band
// results, which grow with the map (9 to 18 MiB measured on lavapipe on the s1 pair from 256
// to 1024 texels a side; the driver's start-up and compiling the kernel are counted apart).
constexpr uint64_t kCpuWorkingBytes = uint64_t(32) << 20;
constexpr uint64_t kGpuWorkingBytes = uint64_t(12) << 20;
constexpr uint64_t kGpuWorkingBytesPerTexel = 8;

}  // namespace

GpuPart gpu_part_before_device(bool m2m, bool cpu_after) {
    return {true, cpu_after, vk::kHostContextBytes,
            (m2m ? gpu::kMeshToMeshCompileBytes : gpu::kUvToUvCompileBytes).warm};
}

uint64_t padding_plane_bytes(const Settings& settings) {
    const bool pads = settings.padding != PaddingMode::passthrough &&
                      !(settings.padding == PaddingMode::ring && settings.dilation == 0);
    return (pads ? 2 : 1) * uint64_t(settings.width) * settings.height;
}

uint64_t fixed_need_bytes(const Settings& settings, std::span<const OutputSpec> outputs,
                          std::span<const tex::ImageView> textures, uint64_t largest_write_bytes,
                          uint64_t source_triangles, const GpuPart& gpu, uint64_t band_phase_bytes) {
    const uint64_t texels = uint64_t(settings.width) * settings.height;
    uint64_t per_texel = 0;
    for (const OutputSpec& out : outputs) {
        if (out.bindings.empty()) continue;
        const int32_t t = out.bindings[0].texture;
        if (t < 0 || static_cast<size_t>(t) >= textures.size()) continue;
        const tex::ImageView& first = textures[static_cast<size_t>(t)];
        per_texel += uint64_t(static_cast<uint32_t>(first.channels)) * tex::component_bytes(first.type) + 1 +
                     (out.mask ? 1 : 0);
    }
    // Then the outputs are padded one after the other, each with its flags of padded texels and,
    // in every mode that pads, a second plane of flags (the ring dilation's states, the outward
    // modes' first ring); and written one after the other, each by a writer that holds its own
    // buffers. The band's buffers are gone by then, but what the allocator keeps of them is not,
    // so the larger of the two comes on top of everything else.
    const uint64_t writing = outputs.empty() ? 0 : std::max(padding_plane_bytes(settings), largest_write_bytes);
    const uint64_t on_cpu = std::max(band_phase_bytes, writing) + kCpuWorkingBytes;
    const uint64_t gpu_working = kGpuWorkingBytes + kGpuWorkingBytesPerTexel * texels;
    const uint64_t on_gpu = std::max(band_phase_bytes + gpu_working + gpu.compile, writing) + gpu.start_up;
    const uint64_t run = !gpu.tried     ? on_cpu
                         : gpu.cpu_after ? std::max(on_gpu, on_cpu + gpu.start_up)
                                         : on_gpu;
    return per_texel * texels + run + 54 * source_triangles + kept_hit_bytes(settings);
}

}  // namespace kr::transfer
