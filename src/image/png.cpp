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
#include "platform/bulk_read.h"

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

// The layout decode gives a file of this colour mode: a colour key adds an alpha channel, a
// palette becomes RGB or RGBA, depths below 8 become 8.
void decoded_layout(const LodePNGColorMode& file, LodePNGColorType& type, unsigned& depth) {
    const unsigned file_depth = file.bitdepth;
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
}

int channels_of(LodePNGColorType type) {
    return type == LCT_GREY ? 1 : type == LCT_GREY_ALPHA ? 2 : type == LCT_RGB ? 3 : 4;
}

// The bytes the inflated image data takes: every row of every interlace pass with its filter
// byte, as the decoder sizes its buffer for them.
uint64_t scanline_bytes(uint64_t width, uint64_t height, unsigned bpp, bool interlaced) {
    const auto rows = [&](uint64_t w, uint64_t h) { return w == 0 || h == 0 ? 0 : h * (1 + (w * bpp + 7) / 8); };
    if (!interlaced) return rows(width, height);
    static constexpr unsigned kStartX[7] = {0, 4, 0, 2, 0, 1, 0}, kStartY[7] = {0, 0, 4, 0, 2, 0, 1};
    static constexpr unsigned kStepX[7] = {8, 8, 4, 4, 2, 2, 1}, kStepY[7] = {8, 8, 8, 4, 4, 2, 2};
    uint64_t total = 0;
    for (int p = 0; p < 7; ++p)
        total += rows((width + kStepX[p] - kStartX[p] - 1) / kStepX[p], (height + kStepY[p] - kStartY[p] - 1) / kStepY[p]);
    return total;
}

// The colour key and the palette's translucency come from the PLTE and tRNS chunks, which the
// decoder reads wherever they stand up to IEND, after the image data too. This walks the
// chunks of a file of `size` bytes from the one after the header as the decoder's own chunk
// reader walks them: frame(at, bytes) puts the 8 bytes of length and type at offset `at` into
// `bytes` (false when they cannot be read), and colour(at, length) is called for every PLTE
// and tRNS chunk, in file order. Returns true at IEND, false when the walk ends before one
// (the file ends, or a chunk would run past it), so some of those chunks may be unseen.
template <typename Frame, typename Colour>
bool walk_colour_chunks(uint64_t size, Frame frame, Colour colour) {
    static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (uint64_t at = 33; size >= at && size - at >= 12;) {
        uint8_t head[8];
        if (!frame(at, head)) return false;
        const uint64_t length = lodepng_chunk_length(head);
        if (length > size - at - 12) return false;
        if (lodepng_chunk_type_equals(head, "IEND")) return true;
        if (lodepng_chunk_type_equals(head, "PLTE") || lodepng_chunk_type_equals(head, "tRNS")) colour(at, length);
        // The decoder steps over a copy of the signature as over the one that opens the file.
        at += std::memcmp(head, kSignature, 8) == 0 ? 8 : 12 + length;
    }
    return false;
}

// The walk over a file held in memory, filling the chunks into `state` as the decoder does.
bool inspect_colour_chunks(lodepng::State& state, const uint8_t* bytes, size_t size) {
    return walk_colour_chunks(
        size,
        [&](uint64_t at, uint8_t* frame) {
            std::memcpy(frame, bytes + at, 8);
            return true;
        },
        [&](uint64_t at, uint64_t) {
            if (unsigned error = lodepng_inspect_chunk(&state, static_cast<size_t>(at), bytes, size))
                throw Error("PNG: " + error_text(error));
        });
}

// The file's first bytes, `head` (its signature and header), then in file order its PLTE and
// tRNS chunks and an IEND: what decode_need reads of it. Only the chunks' frames are read on
// the way, one read each, not the image data between them.
std::vector<uint8_t> colour_chunks_of(const std::filesystem::path& path, std::vector<uint8_t> head,
                                      uint64_t file_size) {
    static constexpr uint8_t kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    std::vector<uint8_t> kept = std::move(head);
    // A file that no longer opens gives no frame: the walk ends with the colours unknown.
    const platform::ReadOnlyFile file(path);
    const bool ended = walk_colour_chunks(
        file_size, [&](uint64_t at, uint8_t* frame) { return file.read_at(at, frame, 8) == 8; },
        [&](uint64_t at, uint64_t length) {
            const size_t from = kept.size();
            kept.resize(from + 12 + length);
            if (file.read_at(at, kept.data() + from, 12 + length) != 12 + length)
                throw Error("cannot read " + utf8_from_wide(path));
        });
    if (ended) kept.insert(kept.end(), kIend, kIend + 12);
    return kept;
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
    decoded_layout(file, type, depth);
    if (type != file.colortype || depth != file_depth) {
        const LodePNGColorMode wanted = lodepng_color_mode_make(type, depth);
        std::vector<unsigned char> converted(lodepng_get_raw_size(width, height, &wanted));
        if (unsigned error = lodepng_convert(converted.data(), decoded.data(), &wanted, &file, width, height)) {
            throw Error("PNG: " + error_text(error));
        }
        decoded.swap(converted);
    }
    const int channels = channels_of(type);
    tex::ImageData image(static_cast<int>(width), static_cast<int>(height), channels,
                         depth == 16 ? tex::ComponentType::u16 : tex::ComponentType::u8);
    if (decoded.size() != image.bytes.size()) throw Error("PNG: decoded data size does not match the image");
    copy_samples(decoded.data(), image.bytes.data(), decoded.size(), depth == 16);
    return image;
}

tex::DecodeNeed decode_need(const uint8_t* bytes, size_t size, uint64_t file_size) {
    lodepng::State state;
    state.decoder.color_convert = 0;
    unsigned width = 0, height = 0;
    if (unsigned error = lodepng_inspect(&width, &height, &state, bytes, size)) throw Error("PNG: " + error_text(error));
    if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide)
        throw Error("PNG: the image size is out of range");
    const bool colours_known = inspect_colour_chunks(state, bytes, size);
    const LodePNGColorMode& file = state.info_png.color;
    LodePNGColorType type;
    unsigned depth;
    decoded_layout(file, type, depth);
    // Chunks not seen may still hold a colour key or a translucent palette: count the alpha.
    if (!colours_known && (type == LCT_GREY || type == LCT_RGB || file.colortype == LCT_PALETTE))
        type = type == LCT_GREY ? LCT_GREY_ALPHA : LCT_RGBA;

    tex::DecodeNeed need;
    need.shape = tex::ImageView{static_cast<int>(width), static_cast<int>(height), channels_of(type),
                                depth == 16 ? tex::ComponentType::u16 : tex::ComponentType::u8, nullptr};
    need.held_bytes = uint64_t(width) * height * static_cast<unsigned>(need.shape.channels) * (depth / 8);
    // The decoder joins the image data chunks (at most the file) and inflates them into their
    // scanlines, unfilters those into the file's raw samples, which the C++ interface copies
    // into a vector; a conversion to decode's layout, then the image, each come beside the
    // last buffer. The file's bytes are held throughout; the inflater's tables are small.
    const uint64_t raw = lodepng_get_raw_size(width, height, &file);
    const uint64_t scanlines = scanline_bytes(width, height, lodepng_get_bpp(&file), state.info_png.interlace_method == 1);
    const bool converts = type != file.colortype || depth != file.bitdepth;
    const uint64_t last = converts ? need.held_bytes : raw;
    need.peak_bytes = file_size + std::max({file_size + scanlines, scanlines + raw, 2 * raw,
                                            converts ? raw + need.held_bytes : 0, last + need.held_bytes}) +
                      (uint64_t(64) << 10);
    return need;
}

tex::DecodeNeed read_decode_need(const std::filesystem::path& path) {
    // The signature and the header chunk: all that lodepng_inspect reads.
    constexpr size_t kHeadBytes = 33;
    uint64_t file_size = 0;
    std::vector<uint8_t> head = tex::read_file_head(path, kHeadBytes, file_size);
    const std::vector<uint8_t> chunks = colour_chunks_of(path, std::move(head), file_size);
    try {
        return decode_need(chunks.data(), chunks.size(), file_size);
    } catch (const Error& error) {
        rethrow_with_path(path, error);
    }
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
