/*
 * Turns a user's noise file, a PNG or raw bytes, into the vector sizes that the noise setters
 * accept. Both readers refuse unsuitable input with a UsageError and only return the values;
 * installing them is left to the caller.
 */
#include "meshmaps/noise_files.h"

#include <algorithm>
#include <fstream>
#include <optional>

#include "core/error.h"
#include "core/memory_budget.h"
#include "image/png.h"
#include "meshmaps/noise.h"
#include "platform/file_identity.h"

namespace kr {
namespace {

constexpr const char* kPngShapeMessage = "--noise needs an 8- or 16-bit 256 x 256 PNG";

}  // namespace

std::vector<float> noise_table_from_image(const tex::ImageData& image) {
    const bool integer = image.type == tex::ComponentType::u8 || image.type == tex::ComponentType::u16;
    // The byte count must match the shape as well, since the loop below reads every texel through
    // a view of these bytes.
    if (!integer || image.width != kNoiseSide || image.height != kNoiseSide || image.channels < 1 ||
        image.channels > 4 ||
        image.bytes.size() != tex::check_shape(image.width, image.height, image.channels, image.type)) {
        throw pipeline::UsageError(kPngShapeMessage);
    }
    // Full scale maps to 1.0 here (u8 255 / 255), whereas noise_value scales byte codes by 1/256
    // and stays below 1.
    const float divisor = image.type == tex::ComponentType::u8 ? 255.0f : 65535.0f;
    const tex::ImageView view = image.view();
    std::vector<float> table(kNoiseUserValues);
    for (uint64_t texel = 0; texel < uint64_t{kNoiseSide} * kNoiseSide; ++texel) {
        for (int k = 0; k < 4; ++k) {
            // Missing channels repeat the last one: grey fills all four, and RGB gives 0, 1, 2, 2.
            const double raw = tex::read_texel(view, texel, std::min(k, image.channels - 1));
            table[texel * 4 + static_cast<uint64_t>(k)] = static_cast<float>(raw) / divisor;
        }
    }
    return table;
}

std::vector<float> read_noise_png(const std::filesystem::path& path) {
    // From the header first: a PNG of another size, or one whose file is far larger than its
    // image, would otherwise be read whole before it is refused.
    const tex::DecodeNeed need = png::read_decode_need(path);
    if (need.shape.width != kNoiseSide || need.shape.height != kNoiseSide) throw pipeline::UsageError(kPngShapeMessage);
    if (const auto refusal = refusal_beyond_room(host_figure(need.peak_bytes), memory_room(),
                                                 "reading the noise image", "it needs", "what this process holds",
                                                 "close other programs or raise the memory limit"))
        throw *refusal;
    // The header check covered only width and height; component type and channels are checked in
    // this call, after decoding.
    return noise_table_from_image(png::read_file(path));
}

std::vector<uint8_t> read_noise_codes(const std::filesystem::path& path) {
    static const char* const kMessage = "--noise-x needs a raw file of exactly 65536 bytes";
    // A pipe would wait for a writer when opened, before the length rule below could refuse it.
    const std::optional<platform::FileIdentity> id = platform::file_identity(path);
    // Without an identity the path goes on to the open below, which refuses it if it fails.
    if (id && !id->regular) throw pipeline::UsageError(kMessage);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw pipeline::UsageError(kMessage);
    std::vector<uint8_t> codes(kNoiseCodeBytes);
    if (!in.read(reinterpret_cast<char*>(codes.data()), static_cast<std::streamsize>(codes.size()))) {
        throw pipeline::UsageError(kMessage);
    }
    // The read above fails on a shorter file; one byte more, as in a file of 65537 bytes, shows
    // that it is too long.
    char extra;
    if (in.read(&extra, 1)) throw pipeline::UsageError(kMessage);
    return codes;
}

}  // namespace kr
