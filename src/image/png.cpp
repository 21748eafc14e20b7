#include "image/png.h"

#include <lodepng.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/ascii.h"
#include "core/error.h"
#include "core/large_array.h"
#include "core/memory_budget.h"
#include "core/parallel.h"
#include "core/paths.h"
#include "image/png_chunks.h"
#include "image/png_encode.h"
#include "image/png_inflate.h"
#include "platform/bulk_read.h"
#include "platform/memory.h"
#include "platform/os.h"

namespace kr::png {
namespace {

constexpr unsigned kMaxSide = 16384;
// LodePNG's error when an inflation passes its settings' max_output_size.
constexpr unsigned kInflatedPastLimit = 109;
// What the decoder frees, from which on it is handed back to the system before the image is
// made: smaller, the heap may keep it under the image at no more cost than the hand-back takes.
constexpr uint64_t kReleasedFromBytes = uint64_t(1) << 20;
// The decoder's state, its inflater's tables and window, and the conversion's small buffers.
constexpr uint64_t kDecoderSmallBytes = uint64_t(64) << 10;

// What making the image beside the decoder's raw samples holds: both, and its rows where they
// are too few to be handed back first.
uint64_t image_step_bytes(uint64_t rows, uint64_t raw, uint64_t held) {
    return raw + held + (rows < kReleasedFromBytes ? rows : 0);
}

std::string error_text(unsigned code) { return lodepng_error_text(code); }

// LodePNG's code for a failed allocation.
constexpr unsigned kAllocationFailed = 83;

// "PNG: " + LodePNG's text for `code`; a failed allocation is the host's memory running out.
[[noreturn]] void decoder_failure(unsigned code) {
    if (code == kAllocationFailed) throw OutOfMemory(0, "PNG: " + error_text(code), 0, 0);
    throw Error("PNG: " + error_text(code));
}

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

// Reads the header into `state`, with the decoder's colour conversion off, and refuses sides
// decode refuses.
void inspect_header(lodepng::State& state, unsigned& width, unsigned& height, const uint8_t* bytes, size_t size) {
    state.decoder.color_convert = 0;  // keep the file's own sample layout
    if (unsigned error = lodepng_inspect(&width, &height, &state, bytes, size)) decoder_failure(error);
    if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide)
        throw Error("PNG: the image size is out of range");
}

// Inspects the colour chunk whose bytes (frame, data and CRC) begin at `at` in `bytes` into
// `state`, as the decoder reads it.
void inspect_colour_chunk(lodepng::State& state, const uint8_t* bytes, size_t size, uint64_t at) {
    if (unsigned error = lodepng_inspect_chunk(&state, static_cast<size_t>(at), bytes, size)) decoder_failure(error);
}

// The shape decode gives and what reading the file holds, from the header and colour chunks in
// `state` and the walk over the file's chunks.
tex::DecodeNeed need_of(const lodepng::State& state, unsigned width, unsigned height, const ChunkWalk& walk,
                        uint64_t file_size) {
    const bool colours_known = walk.reached_end;
    // The decoder is given the chunks it uses alone; where the walk could not see them all,
    // what it is given is still no more than the file.
    const uint64_t input = walk.walked_all ? walk.used_bytes : file_size;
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
    // The input (the chunks the decoder uses) is read through the chunk walk's window. The
    // decoder copies the image data out of it into a buffer of the input's size and inflates
    // that into the image's rows (inflate_rows: in place, never past them); the input and the
    // copy are then handed back and the decoder unfilters the rows into the file's raw
    // samples. The image comes beside the raw samples.
    const uint64_t raw = lodepng_get_raw_size(width, height, &file);
    const uint64_t rows = scanline_bytes(width, height, lodepng_get_bpp(&file), state.info_png.interlace_method == 1);
    need.peak_bytes = std::max({input + ChunkWindow::kWindowBytes, 2 * input + rows, rows + raw,
                                image_step_bytes(rows, raw, need.held_bytes)}) +
                      kDecoderSmallBytes;
    return need;
}

// The walk's frame reader over the first `size` bytes of a file held in memory.
ChunkFrame memory_frames(const uint8_t* bytes, size_t size) {
    return [bytes, size](uint64_t at, uint8_t* frame) {
        if (at > size || size - at < 8) return false;
        std::memcpy(frame, bytes + at, 8);
        return true;
    };
}

// Every chunk the decoder uses is wanted whole, and is there.
bool take_chunk(uint64_t, uint64_t, ChunkUse) { return true; }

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
    if (const auto* refusal = dynamic_cast<const OutOfMemory*>(&error))
        throw OutOfMemory(refusal->where, utf8_from_wide(path) + ": " + refusal->what(), refusal->needed_bytes,
                          refusal->limit_bytes);
    throw Error(utf8_from_wide(path) + ": " + error.what());
}

// The checks every encoding makes of a view; its bytes.
uint64_t check_view(const tex::ImageView& view) {
    if (!tex::is_integer_type(view.type)) {
        throw Error(std::string("PNG stores 8- or 16-bit integer texels only, not ") + tex::component_type_name(view.type));
    }
    const uint64_t size = tex::check_shape(view.width, view.height, view.channels, view.type);
    if (view.data == nullptr) throw Error("PNG: no texel data");
    return size;
}

// The view's samples in file order, after the checks every encoding makes.
UninitVector<uint8_t> checked_samples(const tex::ImageView& view) { return file_order_samples(view, check_view(view)); }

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

// A deflate that only counts the file's bytes.
class CountingSink : public FileSink {
public:
    void append(const uint8_t*, size_t size) override { bytes += size; }
    void overwrite(uint64_t, const uint8_t*, size_t) override {}
    uint64_t bytes = 0;
};

// A file on a file system that keeps its files in memory (a tmpfs) holds its pages from its
// write on, and a PNG's size is known only once the image is deflated: so it is admitted here,
// before the file is made, beside the encoder. Where its largest (whatever the pixels) does
// not fit the room, the image is deflated once without a file for its own size, which the
// write then makes again byte for byte; where that does not fit either, the write is refused
// with nothing made, rather than ended by the kernel as the file grows.
void admit_file_in_memory(const std::filesystem::path& path, const uint8_t* samples, unsigned width, unsigned height,
                          int channels, unsigned bit_depth, int threads, SampleOrder order) {
    if (!platform::memory_backed_file_system(path)) return;
    const uint64_t encoder = encode_streamed_peak_bytes(width, height, channels, bit_depth, threads, order);
    const MemoryRoom room = memory_room();
    uint64_t file = encode_streamed_file_bound(width, height, channels, bit_depth);
    if (room.bytes == kNoLimit || file + encoder <= room.bytes) return;
    CountingSink count;
    encode_streamed(samples, width, height, channels, bit_depth, threads, count, kMaxChunkDataBytes, order);
    file = count.bytes;
    if (file + encoder > room.bytes)
        throw memory_refusal(file + encoder, room, "writing " + utf8_from_wide(path),
                             "its file, kept in memory by its file system, and its encoder need", "what the run holds",
                             "write it to a folder on a disk, close other programs or raise the memory limit");
}

// Samples encoded straight into a staged file. Codec errors carry the path.
StagedFile stage_samples(const std::filesystem::path& path, const uint8_t* samples, unsigned width, unsigned height,
                         int channels, unsigned bit_depth, int threads, OutputFolders folders,
                         const OutputPlaces* places, SampleOrder order = SampleOrder::high_byte_first) {
    try {
        admit_file_in_memory(path, samples, width, height, channels, bit_depth, threads, order);
    } catch (const OutOfMemory&) {
        throw;
    } catch (const Error& error) {
        rethrow_with_path(path, error);
    }
    StagingFile file(path, folders, places);
    StagingSink sink(file);
    try {
        encode_streamed(samples, width, height, channels, bit_depth, threads, sink, kMaxChunkDataBytes, order);
    } catch (const Error& error) {
        const std::string text = error.what();
        if (text.rfind("PNG", 0) == 0) rethrow_with_path(path, error);
        throw;
    }
    return file.stage();
}

// The decoder's buffers come from malloc and go back to free.
struct FreeDecoderBuffer {
    void operator()(unsigned char* buffer) const { std::free(buffer); }
};
using DecoderBuffer = std::unique_ptr<unsigned char, FreeDecoderBuffer>;

// One pass of the decoder over the chunks it uses: the file's raw samples in its own buffer,
// or its error. With `job`, the image data goes through inflate_rows.
DecoderBuffer run_decoder(lodepng::State& state, const uint8_t* bytes, size_t size, uint64_t rows, RowsInflate* job,
                          unsigned& error, unsigned& width, unsigned& height) {
    // The inflater stops as soon as the image data passes the rows the header gives: a few
    // hundred kilobytes of zlib can inflate to gigabytes, which the decoder would otherwise
    // hold before it compares the size with the image's.
    state.decoder.zlibsettings.max_output_size = static_cast<size_t>(rows);
    state.decoder.zlibsettings.custom_inflate = job != nullptr ? inflate_rows : nullptr;
    state.decoder.zlibsettings.custom_context = job;
    // The decoder's own buffer is taken as it is: its C++ form would copy it whole.
    unsigned char* samples = nullptr;
    error = lodepng_decode(&samples, &width, &height, &state, bytes, size);
    return DecoderBuffer(samples);
}

// Drops `bytes` with their pages, which the heap could otherwise keep.
std::function<void()> dropper(UninitVector<uint8_t>& bytes) {
    return [&bytes] {
        platform::discard_pages(bytes.data(), bytes.size());
        UninitVector<uint8_t>().swap(bytes);
    };
}

// Swaps the two bytes of every 16-bit sample of `size` bytes where they stand.
void swap_samples_in_place(uint8_t* samples, size_t size) {
    for_pieces(size / 2, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) std::swap(samples[2 * i], samples[2 * i + 1]);
    });
}

// Decodes a file made of the chunks the decoder uses alone (`used_runs`), the header checked
// again. `release_input` drops those bytes once the image data is inflated, where they are the
// caller's to drop.
tex::ImageData decode_used(const uint8_t* bytes, size_t size, const std::function<void()>& release_input = {}) {
    lodepng::State state;
    unsigned width = 0, height = 0;
    inspect_header(state, width, height, bytes, size);
    const auto size_ok = [&] { return width >= 1 && width <= kMaxSide && height >= 1 && height <= kMaxSide; };
    const uint64_t rows = scanline_bytes(width, height, lodepng_get_bpp(&state.info_png.color),
                                         state.info_png.interlace_method == 1);
    RowsInflate job{rows, release_input};
    unsigned error = 0;
    DecoderBuffer decoded = run_decoder(state, bytes, size, rows, &job, error, width, height);
    if (error != 0 && job.called && !job.inflated) {
        // zlib did not end the image data within its rows: the decoder's own inflater has the
        // last word on it. That pass holds more than decode_need counts (the decoder's copy of
        // the image data may stay under its raw samples, and its rows are moved once when a
        // stream passes them), so what it takes beside the bytes held now is asked first.
        decoded.reset();
        platform::release_heap();
        LodePNGColorType type;
        unsigned depth;
        decoded_layout(state.info_png.color, type, depth);
        const uint64_t raw = lodepng_get_raw_size(width, height, &state.info_png.color);
        const uint64_t held = uint64_t(width) * height * static_cast<unsigned>(channels_of(type)) * (depth / 8);
        const uint64_t need = host_figure(
            std::max(size + rows + std::max(rows, raw), image_step_bytes(rows, raw, held)) + kDecoderSmallBytes);
        const MemoryRoom room = memory_room();
        if (room.bytes != kNoLimit && need > room.bytes)
            throw memory_refusal(need, room, "decoding the image data with the PNG decoder's own inflater",
                                 "it needs", "the file's bytes", "close other programs or raise the memory limit");
        decoded = run_decoder(state, bytes, size, rows, nullptr, error, width, height);
    }
    if (error != 0) {
        if (error == kInflatedPastLimit)
            throw Error("PNG: the image data inflates to more than the " + std::to_string(rows) +
                        " bytes of the image's rows");
        decoder_failure(error);
    }
    if (!size_ok()) throw Error("PNG: the image size is out of range");
    // The decoder has freed its rows (and, from its own inflater, its copy of the image data);
    // the heap may keep them, and the image would then be made beside them.
    if (size + rows >= kReleasedFromBytes) platform::release_heap();

    const LodePNGColorMode& file = state.info_png.color;
    LodePNGColorType type;
    unsigned depth;
    decoded_layout(file, type, depth);
    const bool converts = type != file.colortype || depth != file.bitdepth;
    const LodePNGColorMode wanted = lodepng_color_mode_make(type, depth);
    tex::ImageData image(static_cast<int>(width), static_cast<int>(height), channels_of(type),
                         depth == 16 ? tex::ComponentType::u16 : tex::ComponentType::u8);
    if (lodepng_get_raw_size(width, height, converts ? &wanted : &file) != image.bytes.size())
        throw Error("PNG: decoded data size does not match the image");
    if (!converts) {
        copy_samples(decoded.get(), image.bytes.data(), image.bytes.size(), depth == 16);
        return image;
    }
    // Converted straight into the image, whose 16-bit samples are then turned where they stand.
    if (const unsigned convert_error = lodepng_convert(image.bytes.data(), decoded.get(), &wanted, &file, width, height))
        decoder_failure(convert_error);
    if (depth == 16) swap_samples_in_place(image.bytes.data(), image.bytes.size());
    return image;
}

}  // namespace

tex::ImageData decode(const uint8_t* bytes, size_t size) {
    {
        // The header is refused before the chunks, as the file readers refuse it.
        lodepng::State state;
        unsigned width = 0, height = 0;
        inspect_header(state, width, height, bytes, size);
    }
    const ChunkWalk walk = walk_chunks(size, memory_frames(bytes, size), take_chunk);
    // A file of the used chunks alone decodes in place; the bytes after IEND are no input.
    if (!walk.stepped_over) return decode_used(bytes, static_cast<size_t>(walk.used_bytes));
    UninitVector<uint8_t> used;
    reserve_large(used, static_cast<size_t>(walk.used_bytes));
    used_runs(size, memory_frames(bytes, size),
              [&](uint64_t at, uint64_t count) { used.insert(used.end(), bytes + at, bytes + at + count); });
    return decode_used(used.data(), used.size(), dropper(used));
}

tex::DecodeNeed decode_need(const uint8_t* bytes, size_t size, uint64_t file_size) {
    lodepng::State state;
    unsigned width = 0, height = 0;
    inspect_header(state, width, height, bytes, size);
    const ChunkWalk walk =
        walk_chunks(file_size, memory_frames(bytes, size), [&](uint64_t at, uint64_t length, ChunkUse use) {
            if (at + 12 + length > size) return false;  // beyond the bytes given
            if (use == ChunkUse::colour) inspect_colour_chunk(state, bytes, size, at);
            return true;
        });
    return need_of(state, width, height, walk, file_size);
}

tex::DecodeNeed read_decode_need(const std::filesystem::path& path) {
    uint64_t file_size = 0;
    const std::vector<uint8_t> head = tex::read_file_head(path, kFirstChunkAt, file_size);
    lodepng::State state;
    unsigned width = 0, height = 0;
    bool unreadable = false;
    std::string reason;
    ChunkWalk walk;
    try {
        inspect_header(state, width, height, head.data(), head.size());
        // One colour chunk at a time, as the walk meets it: a file may hold any number of them,
        // and what each leaves in the state is all the next one and the need read. A file that
        // no longer opens gives no frame: the walk ends with the colours unknown.
        ChunkWindow file(path);
        walk = walk_chunks(file_size, file.frames(), [&](uint64_t at, uint64_t length, ChunkUse use) {
            if (use != ChunkUse::colour) return true;
            const size_t bytes = static_cast<size_t>(12 + length);
            const uint8_t* chunk = file.bytes(at, bytes);
            if (chunk == nullptr) {
                unreadable = true;
                reason = file.failure();
                return false;
            }
            inspect_colour_chunk(state, chunk, bytes, 0);
            return true;
        });
    } catch (const Error& error) {
        rethrow_with_path(path, error);
    }
    if (unreadable) throw FileError("cannot read " + utf8_from_wide(path) + ": " + reason, reason);
    return need_of(state, width, height, walk, file_size);
}

int read_stored_channels(const std::filesystem::path& path) {
    uint64_t file_size = 0;
    const std::vector<uint8_t> head = tex::read_file_head(path, kFirstChunkAt, file_size);
    lodepng::State state;
    unsigned width = 0, height = 0;
    try {
        inspect_header(state, width, height, head.data(), head.size());
    } catch (const Error& error) {
        rethrow_with_path(path, error);
    }
    const LodePNGColorType type = state.info_png.color.colortype;
    return type == LCT_PALETTE ? 1 : channels_of(type);
}

std::vector<uint8_t> encode(const tex::ImageView& view) {
    const FileBytes file = encode_file(view);
    return std::vector<uint8_t>(file.begin(), file.end());
}

tex::ImageData read_file(const std::filesystem::path& path) {
    // The header and every chunk's frame before anything else is read, then the chunks the
    // decoder uses alone: a chunk that no valid file holds is refused by its frame, and one
    // the decoder does not use is never read, however long either says it is.
    uint64_t file_size = 0;
    const std::vector<uint8_t> head = tex::read_file_head(path, kFirstChunkAt, file_size);
    UninitVector<uint8_t> used;
    bool complete = false;
    std::string reason;
    try {
        lodepng::State state;
        unsigned width = 0, height = 0;
        inspect_header(state, width, height, head.data(), head.size());
        ChunkWindow file(path);
        const ChunkWalk walk = walk_chunks(file_size, file.frames(), take_chunk);
        if (walk.walked_all) {
            reserve_large(used, static_cast<size_t>(walk.used_bytes));
            used.resize(static_cast<size_t>(walk.used_bytes));
            uint64_t filled = 0;
            bool short_read = false;
            const bool walked_all = used_runs(file_size, file.frames(), [&](uint64_t at, uint64_t count) {
                // A file changed since the first walk may hold other chunks now.
                if (short_read || count > used.size() - filled || !file.read(at, used.data() + filled, count))
                    short_read = true;
                else
                    filled += count;
            });
            complete = walked_all && !short_read && filled == used.size();
        }
        if (!complete) reason = file.failure();
    } catch (const Error& error) {
        rethrow_with_path(path, error);
    }
    if (!complete) throw FileError("cannot read " + utf8_from_wide(path) + ": " + reason, reason);
    try {
        return decode_used(used.data(), used.size(), dropper(used));
    } catch (const Error& error) {
        rethrow_with_path(path, error);
    }
}

StagedFile stage_file(const std::filesystem::path& path, const tex::ImageView& view, OutputFolders folders,
                      const OutputPlaces* places, int threads) {
    try {
        check_view(view);
    } catch (const Error& error) {
        rethrow_with_path(path, error);
    }
    // The image's own bytes are encoded: a u8 image is in the file's order already, and a u16
    // image's samples are turned row by row, so the writer never holds a copy of the image.
    return stage_samples(path, view.data, static_cast<unsigned>(view.width), static_cast<unsigned>(view.height),
                         view.channels, view.type == tex::ComponentType::u16 ? 16 : 8, threads, folders, places,
                         SampleOrder::low_byte_first);
}

void write_file(const std::filesystem::path& path, const tex::ImageView& view) { stage_file(path, view).commit(); }

StagedFile stage_map16(const std::filesystem::path& path, const MapU16& map, int threads, OutputFolders folders,
                       const OutputPlaces* places) {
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
                         map.channels, 16, threads, folders, places);
}

void write_map16(const std::filesystem::path& path, const MapU16& map) { stage_map16(path, map).commit(); }

uint64_t write_peak_bytes(unsigned width, unsigned height, int channels, unsigned bit_depth, int threads) {
    const uint64_t samples = uint64_t(width) * height * static_cast<uint64_t>(channels) * (bit_depth / 8);
    return samples + encode_streamed_peak_bytes(width, height, channels, bit_depth, threads);
}

uint64_t image_write_peak_bytes(unsigned width, unsigned height, int channels, unsigned bit_depth, int threads) {
    return encode_streamed_peak_bytes(width, height, channels, bit_depth, threads, SampleOrder::low_byte_first);
}

uint64_t file_bound_bytes(unsigned width, unsigned height, int channels, unsigned bit_depth) {
    return encode_streamed_file_bound(width, height, channels, bit_depth);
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
