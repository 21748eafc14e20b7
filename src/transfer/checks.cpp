// The checks every transfer run makes before it touches a texel, and the output images.
#include <string>

#include "core/error.h"
#include "transfer/preparation.h"

namespace kr::transfer {
namespace {

// Only channel count and component type are compared. Textures of different width and height may
// share an output, whose image takes just these two properties from its first binding's texture.
bool same_shape(const tex::ImageView& a, const tex::ImageView& b) {
    return a.channels == b.channels && a.type == b.type;
}

[[noreturn]] void fail_shape() {
    throw Error("transfer: the textures of one output must share channel count and component type");
}

}  // namespace

// Throws on the first rule broken, and the order matters: a binding's texture index is
// range-checked before it is used to look up a texture. check_output_textures relies on this
// having passed.
void check_settings(const Settings& settings, std::span<const tex::ImageView> textures,
                    std::span<const OutputSpec> outputs) {
    // With both sides at the limit a map has 16384 x 16384 = 268,435,456 texels.
    const auto side_ok = [](uint32_t side) { return side >= 1 && side <= 16384; };
    if (!side_ok(settings.width) || !side_ok(settings.height))
        throw Error("transfer: the output size must be 1 to 16384 texels per side");
    if (settings.aa != 1 && settings.aa != 2 && settings.aa != 4 && settings.aa != 8)
        throw Error("transfer: anti-aliasing must be 1, 2, 4 or 8");
    if (settings.dilation < 0) throw Error("transfer: the dilation width must not be negative");
    if (settings.snap < -1 || settings.snap > 16) throw Error("transfer: snap bits must be off (-1) or 0 to 16");
    if (settings.udim < 1001 || settings.udim > 1100) throw Error("transfer: the UDIM tile must be 1001 to 1100");
    for (const tex::ImageView& t : textures) {
        tex::check_shape(t.width, t.height, t.channels, t.type);
        if (t.data == nullptr) throw Error("transfer: a source texture has no texel data");
    }
    if (outputs.empty()) throw Error("transfer: no outputs");
    const int64_t texture_count = static_cast<int64_t>(textures.size());
    for (const OutputSpec& out : outputs) {
        if (out.bindings.empty()) throw Error("transfer: an output has no texture");
        for (const Binding& b : out.bindings) {
            if (b.texture < 0 || b.texture >= texture_count)
                throw Error("transfer: texture index " + std::to_string(b.texture) + " is out of range");
            // The first pass compares binding 0 with itself, just after its index was
            // range-checked, so later passes can look up bindings[0] without checking it again.
            if (!same_shape(textures[static_cast<size_t>(b.texture)],
                            textures[static_cast<size_t>(out.bindings[0].texture)]))
                fail_shape();
        }
    }
}

// Rebuilds result.outputs in the order of the specs, so index o means the same output in both.
// Each spec needs at least one binding with a valid first index, as check_settings ensures, since
// bindings[0] is looked up unchecked.
void check_output_textures(Result& result, std::span<const tex::ImageView> textures,
                           std::span<const OutputSpec> outputs, int width, int height) {
    result.outputs.clear();
    result.outputs.reserve(outputs.size());
    const uint64_t texels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    for (const OutputSpec& spec : outputs) {
        const tex::ImageView& first = textures[static_cast<size_t>(spec.bindings[0].texture)];
        OutputResult out;
        out.image = tex::ImageData(width, height, first.channels, first.type);
        // Zero means no value written yet; the band unpacking sets a texel to 1 when it stores
        // one.
        out.valid.assign(texels, 0);
        out.srgb = spec.srgb;
        out.padding_color = spec.padding_color;
        out.has_padding_color = spec.has_padding_color;
        // A binding may read other textures through its source tiles, and these must match the
        // output's shape as well, because their values land in the same image.
        for (const Binding& b : spec.bindings) {
            for (const auto& [tile, texture] : b.source_tiles) {
                if (texture < 0 || static_cast<size_t>(texture) >= textures.size()) continue;  // check_source_tiles
                if (!same_shape(textures[static_cast<size_t>(texture)], first)) fail_shape();
            }
        }
        if (spec.mask) {
            out.has_mask = true;
            // One byte a texel, so a mask is indexed by the texel number alone.
            out.mask = tex::ImageData(width, height, 1, tex::ComponentType::u8);
        }
        result.outputs.push_back(std::move(out));
    }
}

}  // namespace kr::transfer
