#include "transfer/fixed_need.h"

#include <algorithm>

#include "transfer/cpu_transfer.h"

namespace kr::transfer {
namespace {

// What a run holds beside its planes whatever its size: its band of rays and hits, the tracer's
// device and threads, and the GPU driver's own heap once the GPU has been tried (about 50 MiB
// for lavapipe alone), as the service's memory estimate counts it.
constexpr uint64_t kWorkingBytes = uint64_t(64) << 20;

}  // namespace

uint64_t fixed_need_bytes(const Settings& settings, std::span<const OutputSpec> outputs,
                          std::span<const tex::ImageView> textures, uint64_t source_triangles) {
    const uint64_t texels = uint64_t(settings.width) * settings.height;
    uint64_t per_texel = 0, largest = 0;
    for (const OutputSpec& out : outputs) {
        if (out.bindings.empty()) continue;
        const int32_t t = out.bindings[0].texture;
        if (t < 0 || static_cast<size_t>(t) >= textures.size()) continue;
        const tex::ImageView& first = textures[static_cast<size_t>(t)];
        const uint64_t bytes = uint64_t(static_cast<uint32_t>(first.channels)) * tex::component_bytes(first.type);
        per_texel += bytes + 1 + (out.mask ? 1 : 0);
        largest = std::max(largest, bytes);
    }
    // Then the outputs are padded one after the other, each with its flags of padded texels and,
    // in every mode that pads, a second plane of flags (the ring dilation's states, the outward
    // modes' first ring); and written one after the other, each encoded whole in memory before
    // it is written, which for an image that does not compress is about its own size.
    const bool pads = settings.padding != PaddingMode::passthrough &&
                      !(settings.padding == PaddingMode::ring && settings.dilation == 0);
    if (!outputs.empty()) per_texel += std::max<uint64_t>(pads ? 2 : 1, largest);
    return per_texel * texels + kWorkingBytes + 54 * source_triangles + kept_hit_bytes(settings);
}

}  // namespace kr::transfer
