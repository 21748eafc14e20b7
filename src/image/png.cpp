#include "image/png.h"

#include <lodepng.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "core/ascii.h"
#include "core/error.h"
#include "core/large_array.h"
#include "core/parallel.h"
#include "core/paths.h"
#include "image/png_encode.h"

namespace kr::png {
namespace {

constexpr unsigned kMaxSide = 16384;

std::string error_text(unsigned code) { return lodepng_error_text(code); }

bool palette_has_translucency(const LodePNGColorMode& mode) {
    for (size_t i = 0; i < mode.palettesize; ++i) {
        if (mode.palette[4 * i + 3] < 255) return true;
    }
    return false;
}

constexpr size_t kSamplesPerTask = size_t(1) << 20;

// Runs body(begin, end) over [0, count) in pieces; large maps are hundreds of MB, and a
// serial pass over them would be a large share of a parallel encode.
void for_pieces(size_t count, const std::function<void(size_t, size_t)>& body) {
    const size_t pieces = (count + kSamplesPerTask - 1) / kSamplesPerTask;
    parallel_for(static_cast<int>(pieces), 0, [&](int piece) {
        const size_t begin = static_cast<size_t>(piece) * kSamplesPerTask;
        body(begin, std::min(count, begin + kSamplesPerTask));
    });
}

// Copies `size` bytes of samples, swapping the two bytes of every 16-bit sample when
// `swap16`: PNG files store them high byte first, tex::ImageData low byte first.
void copy_samples(const uint8_t* from, uint8_t* to, size_t size, bool swap16) {
    if (swap16) {
        for_pieces(size / 2, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                to[2 * i] = from[2 * i + 1];
                to[2 * i + 1] = from[2 * i];
            }
        });
    } else {
        for_pieces(size, [&](size_t begin, size_t end) { std::memcpy(to + begin, from + begin, end - begin); });
    }
}

// The view's samples in file order, copied by the parallel loop that is also the buffer's
// first touch.
UninitVector<uint8_t> file_order_samples(const tex::ImageView& view, uint64_t size) {
    UninitVector<uint8_t> samples;
    reserve_large(samples, size);
    samples.resize(size);
    copy_samples(view.data, samples.data(), size, view.type == tex::ComponentType::u16);
    return samples;
}

[[noreturn]] void rethrow_with_path(const std::filesystem::path& path, const Error& error) {
    throw Error(utf8_from_wide(path) + ": " + error.what());
}

// The view's samples in file order, after the checks every encoding makes.
UninitVector<uint8_t> checked_samples(const tex::ImageView& view) {
    if (!tex::is_integer_type(view.type)) {
        throw Error(std::string("PNG stores 8- or 16-bit integer texels only, not ") + tex::component_type_name(view.type));
    }
    const uint64_t size = tex::check_shape(view.width, view.height, view.channels, view.type);
    if (view.data == nullptr) throw Error("PNG: no texel data");
    return file_order_samples(view, size);
}

FileBytes encode_file(const tex::ImageView& view) {
    const UninitVector<uint8_t> samples = checked_samples(view);
    return encode_raw(samples.data(), static_cast<unsigned>(view.width), static_cast<unsigned>(view.height),
                      view.channels, view.type == tex::ComponentType::u16 ? 16 : 8);
}

// A staging file as the encoder's sink: the file is written while it is deflated, so the
// deflated stream never exists whole in memory.
class StagingSink : public FileSink {
public:
    explicit StagingSink(StagingFile& file) : file_(file) {}
    void append(const uint8_t* bytes, size_t size) override { file_.write(bytes, size); }
    void overwrite(uint64_t offset, const uint8_t* bytes, size_t size) override { file_.write_at(offset, bytes, size); }

private:
    StagingFile& file_;
};

// Samples in file order encoded straight into a staged file. Codec errors carry the path.
StagedFile stage_samples(const std::filesystem::path& path, const uint8_t* samples, unsigned width, unsigned height,
                         int channels, unsigned bit_depth, int threads) {
    StagingFile file(path);
    StagingSink sink(file);
    try {
        encode_streamed(samples, width, height, channels, bit_depth, threads, sink);
    } catch (const Error& error) {
        const std::string text = error.what();
        if (text.rfind("PNG", 0) == 0) rethrow_with_path(path, error);
        throw;
    }
    return file.stage();
}

}  // namespace

tex::ImageData decode(const uint8_t* bytes, size_t size) {
    lodepng::State state;
    state.decoder.color_convert = 0;  // keep the file's own sample layout
    unsigned width = 0, height = 0;
    if (unsigned error = lodepng_inspect(&width, &height, &state, bytes, size)) throw Error("PNG: " + error_text(error));
    const auto size_ok = [&] { return width >= 1 && width <= kMaxSide && height >= 1 && height <= kMaxSide; };
    if (!size_ok()) throw Error("PNG: the image size is out of range");
    std::vector<unsigned char> decoded;
    if (unsigned error = lodepng::decode(decoded, width, height, state, bytes, size)) {
        throw Error("PNG: " + error_text(error));
    }
    if (!size_ok()) throw Error("PNG: the image size is out of range");

    const LodePNGColorMode& file = state.info_png.color;
    const unsigned file_depth = file.bitdepth;
    LodePNGColorType type;
    unsigned depth;
    switch (file.colortype) {
        case LCT_GREY:
            type = file.key_defined ? LCT_GREY_ALPHA : LCT_GREY;
            depth = file_depth == 16 ? 16 : 8;
            break;
        case LCT_RGB:
            type = file.key_defined ? LCT_RGBA : LCT_RGB;
            depth = file_depth;
            break;
        case LCT_PALETTE:
            type = palette_has_translucency(file) ? LCT_RGBA : LCT_RGB;
            depth = 8;
            break;
        case LCT_GREY_ALPHA:
        case LCT_RGBA:
            type = file.colortype;
            depth = file_depth;
            break;
        default:
            throw Error("PNG: unsupported colour type");
    }
    if (type != file.colortype || depth != file_depth) {
        const LodePNGColorMode wanted = lodepng_color_mode_make(type, depth);
        std::vector<unsigned char> converted(lodepng_get_raw_size(width, height, &wanted));
        if (unsigned error = lodepng_convert(converted.data(), decoded.data(), &wanted, &file, width, height)) {
            throw Error("PNG: " + error_text(error));
        }
        decoded.swap(converted);
    }
    const int channels = type == LCT_GREY ? 1 : type == LCT_GREY_ALPHA ? 2 : type == LCT_RGB ? 3 : 4;
    tex::ImageData image(static_cast<int>(width), static_cast<int>(height), channels,
                         depth == 16 ? tex::ComponentType::u16 : tex::ComponentType::u8);
    if (decoded.size() != image.bytes.size()) throw Error("PNG: decoded data size does not match the image");
    copy_samples(decoded.data(), image.bytes.data(), decoded.size(), depth == 16);
    return image;
}

std::vector<uint8_t> encode(const tex::ImageView& view) {
    const FileBytes file = encode_file(view);
    return std::vector<uint8_t>(file.begin(), file.end());
}

tex::ImageData read_file(const std::filesystem::path& path) {
    const std::vector<uint8_t> bytes = tex::read_file_bytes(path);
    try {
        return decode(bytes.data(), bytes.size());
    } catch (const Error& error) {
        rethrow_with_path(path, error);
    }
}

StagedFile stage_file(const std::filesystem::path& path, const tex::ImageView& view) {
    UninitVector<uint8_t> samples;
    try {
        samples = checked_samples(view);
    } catch (const Error& error) {
        rethrow_with_path(path, error);
    }
    return stage_samples(path, samples.data(), static_cast<unsigned>(view.width), static_cast<unsigned>(view.height),
                         view.channels, view.type == tex::ComponentType::u16 ? 16 : 8, 0);
}

void write_file(const std::filesystem::path& path, const tex::ImageView& view) { stage_file(path, view).commit(); }

StagedFile stage_map16(const std::filesystem::path& path, const MapU16& map, int threads) {
    const bool shape_ok = map.width >= 1 && map.height >= 1 && map.channels >= 1 && map.channels <= 4 &&
                          map.codes.size() == static_cast<uint64_t>(map.width) * static_cast<uint64_t>(map.height) *
                                                  static_cast<uint64_t>(map.channels);
    if (!shape_ok) throw Error(utf8_from_wide(path) + ": PNG: invalid map");
    UninitVector<uint8_t> samples;
    reserve_large(samples, map.codes.size() * 2);
    samples.resize(map.codes.size() * 2);
    for_pieces(map.codes.size(), [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            samples[2 * i] = static_cast<uint8_t>(map.codes[i] >> 8);
            samples[2 * i + 1] = static_cast<uint8_t>(map.codes[i]);
        }
    });
    return stage_samples(path, samples.data(), static_cast<unsigned>(map.width), static_cast<unsigned>(map.height),
                         map.channels, 16, threads);
}

void write_map16(const std::filesystem::path& path, const MapU16& map) { stage_map16(path, map).commit(); }

uint64_t write_peak_bytes(unsigned width, unsigned height, int channels, unsigned bit_depth, int threads) {
    const uint64_t samples = uint64_t(width) * height * static_cast<uint64_t>(channels) * (bit_depth / 8);
    return samples + encode_streamed_peak_bytes(width, height, channels, bit_depth, threads);
}

bool is_png_path(const std::filesystem::path& path) {
    std::string name = utf8_from_wide(path.filename());
    // A colon starts an alternate stream name on the file systems this rule comes from.
    const size_t colon = name.find(':');
    if (colon != std::string::npos) name.resize(colon);
    if (name.size() < 2 || name == "..") return false;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string extension = name.substr(dot);
    return equals_ascii_nocase(extension, ".png");
}

}  // namespace kr::png
