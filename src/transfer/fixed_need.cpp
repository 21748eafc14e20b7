#include "transfer/fixed_need.h"

#include "transfer/cpu_transfer.h"

namespace kr::transfer {

uint64_t fixed_need_bytes(const Settings& settings, std::span<const OutputSpec> outputs,
                          std::span<const tex::ImageView> textures, uint64_t source_triangles) {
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
    return per_texel * texels + 54 * source_triangles + kept_hit_bytes(settings);
}

}  // namespace kr::transfer
