#include "transfer/fixed_need.h"

#include <algorithm>

#include "transfer/cpu_transfer.h"

namespace kr::transfer {
namespace {

// What a run holds beside its planes whatever its size: its band of rays and hits and the
// tracer's threads (about 31 MiB measured on the CPU); once the GPU has been tried, also the
// driver's own heap (lavapipe alone adds about 47 MiB to the resident size, of which the band's
// share is not needed on the CPU).
constexpr uint64_t kCpuWorkingBytes = uint64_t(32) << 20;
constexpr uint64_t kGpuWorkingBytes = uint64_t(64) << 20;

}  // namespace

uint64_t padding_plane_bytes(const Settings& settings) {
    const bool pads = settings.padding != PaddingMode::passthrough &&
                      !(settings.padding == PaddingMode::ring && settings.dilation == 0);
    return (pads ? 2 : 1) * uint64_t(settings.width) * settings.height;
}

uint64_t fixed_need_bytes(const Settings& settings, std::span<const OutputSpec> outputs,
                          std::span<const tex::ImageView> textures, uint64_t largest_write_bytes,
                          uint64_t source_triangles, bool gpu, uint64_t band_phase_bytes) {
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
    const uint64_t finish =
        std::max(band_phase_bytes, outputs.empty() ? 0 : std::max(padding_plane_bytes(settings), largest_write_bytes));
    const uint64_t working = gpu ? kGpuWorkingBytes : kCpuWorkingBytes;
    return per_texel * texels + finish + working + 54 * source_triangles + kept_hit_bytes(settings);
}

}  // namespace kr::transfer
