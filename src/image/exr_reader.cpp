#include "image/exr_reader.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

#include "core/error.h"
#include "core/paths.h"
#include "image/file_bytes.h"
#include "image/piz.h"

namespace kr {
namespace {

constexpr uint32_t kMagic = 20000630;
constexpr uint32_t kLongNamesFlag = 0x400;
constexpr size_t kMaxIdentifier = 256;
constexpr size_t kMaxChannels = 64;
constexpr int64_t kMaxSide = 16384;

enum Compression : int32_t { kNone = 0, kZips = 2, kZip = 3, kPiz = 4 };
enum PixelType : uint32_t { kUint = 0, kHalf = 1, kFloat = 2 };

// Deflate codes at best 258 bytes in 2 bits and PIZ's run symbol at best 255 values of 2 bytes
// in 9 bits, so no chunk decodes to more than these multiples of its stored size (plus slack
// for the stream's fixed overhead).
constexpr uint64_t kZipMaxRatio = 1032;
constexpr uint64_t kPizMaxRatio = 512;
constexpr uint64_t kRatioSlack = 64;

[[noreturn]] void fail(const std::string& message) { throw Error(message); }
[[noreturn]] void truncated() { fail("truncated normal map EXR"); }

struct Channel {
    std::string name;
    uint32_t type;
};

// The head of a file holds fewer bytes than the header asks for: read more of it.
struct HeadTooShort {};

// The file's bytes, or only its first ones (`file_size` the whole file's): positions, sizes and
// the truncation checks are the file's, and a read past the bytes held throws HeadTooShort.
class ExrReader {
public:
    explicit ExrReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)), file_size_(bytes_.size()) {}
    ExrReader(std::vector<uint8_t> head, uint64_t file_size) : bytes_(std::move(head)), file_size_(file_size) {}

    uint64_t size() const { return file_size_; }
    uint64_t position() const { return position_; }
    void seek(uint64_t position) { position_ = position; }
    uint64_t left() const { return position_ <= file_size_ ? file_size_ - position_ : 0; }
    const uint8_t* at(uint64_t position) const { return bytes_.data() + position; }

    // The file holds `n` more bytes; they need not be read yet.
    void within_file(uint64_t n) const {
        if (n > left()) truncated();
    }
    // The next `n` bytes are held.
    void need(uint64_t n) const {
        within_file(n);
        if (n > bytes_.size() - std::min<uint64_t>(position_, bytes_.size())) throw HeadTooShort{};
    }
    std::string read_string() {
        std::string text;
        for (;;) {
            need(1);
            const uint8_t c = bytes_[position_++];
            if (c == 0) return text;
            if (text.size() == kMaxIdentifier) fail("long EXR identifier");
            text.push_back(static_cast<char>(c));
        }
    }
    uint8_t read_u8() {
        need(1);
        return bytes_[position_++];
    }
    uint32_t read_u32() {
        need(4);
        const uint8_t* p = bytes_.data() + position_;
        position_ += 4;
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    int32_t read_i32() { return static_cast<int32_t>(read_u32()); }
    uint64_t read_u64() {
        const uint64_t low = read_u32();
        return low | uint64_t{read_u32()} << 32;
    }

private:
    std::vector<uint8_t> bytes_;
    uint64_t file_size_;
    uint64_t position_ = 0;
};

struct Header {
    int32_t compression = -1;
    int32_t x_min = 0, y_min = 0, x_max = -1, y_max = -1;
    std::vector<Channel> channels;
};

// The reader's messages carry no path, but for the file that does not open, which is named with
// the system's reason.
std::vector<uint8_t> read_whole_file(const std::filesystem::path& path) {
    try {
        return tex::read_file_bytes(path);
    } catch (const FileError& e) {
        fail("cannot open normal map EXR: " + utf8_from_wide(path) + ": " + e.reason);
    }
}

void read_channel_list(ExrReader& reader, uint64_t end, Header& header) {
    while (reader.position() < end) {
        Channel channel;
        channel.name = reader.read_string();
        if (channel.name.empty()) break;
        channel.type = reader.read_u32();
        reader.need(4);  // pLinear and three reserved bytes
        reader.seek(reader.position() + 4);
        const int32_t x_sampling = reader.read_i32();
        const int32_t y_sampling = reader.read_i32();
        if (channel.type > kFloat || x_sampling != 1 || y_sampling != 1 || header.channels.size() == kMaxChannels) {
            fail("unsupported EXR channels");
        }
        header.channels.push_back(std::move(channel));
    }
}

Header read_header(ExrReader& reader) {
    if (reader.size() < 4) truncated();
    if (reader.read_u32() != kMagic) fail("invalid normal map EXR magic");
    const uint32_t version = reader.read_u32();
    // Tiled (0x200), deep (0x800) and multi-part (0x1000) files are refused; long names are fine.
    if ((version & 0xFFu) != 2 || (version & ~0xFFu & ~kLongNamesFlag) != 0) {
        fail("normal map EXR needs single-part scanlines");
    }
    Header header;
    for (;;) {
        const std::string name = reader.read_string();
        if (name.empty()) break;
        const std::string type = reader.read_string();
        const uint32_t size = reader.read_u32();
        // Only the attributes read below are read; the others are stepped over.
        reader.within_file(size);
        const uint64_t end = reader.position() + size;
        if (name == "channels" && type == "chlist") {
            read_channel_list(reader, end, header);
        } else if (name == "compression" && size == 1) {
            header.compression = reader.read_u8();
        } else if (name == "dataWindow" && size == 16) {
            header.x_min = reader.read_i32();
            header.y_min = reader.read_i32();
            header.x_max = reader.read_i32();
            header.y_max = reader.read_i32();
        }
        if (reader.position() > end) fail("invalid EXR attribute");
        reader.seek(end);
    }
    return header;
}

int lines_per_chunk(int32_t compression) {
    switch (compression) {
        case kPiz: return 32;
        case kZip: return 16;
        default: return 1;
    }
}

uint64_t sample_bytes(uint32_t type) { return type == kHalf ? 2 : 4; }

// Where one chunk's data lies, checked against the file.
struct ChunkSpan {
    int32_t y;
    uint64_t data;  // position of the data
    uint64_t size;
};

ChunkSpan locate_chunk(ExrReader& reader, uint64_t offset) {
    if (offset > reader.size()) fail("invalid EXR chunk offset");
    reader.seek(offset);
    ChunkSpan span;
    span.y = reader.read_i32();
    span.size = reader.read_u32();
    reader.need(span.size);
    span.data = reader.position();
    return span;
}

uint64_t most_decoded_bytes(int32_t compression, uint64_t stored) {
    switch (compression) {
        case kZip:
        case kZips: return std::max(stored, stored * kZipMaxRatio + kRatioSlack);
        case kPiz: return std::max(stored, stored * kPizMaxRatio + kRatioSlack);
        default: return stored;
    }
}

// Every chunk is located before the image is allocated: a header is cheap to forge, chunk
// data is not, and the image can be far larger than the file (16384 x 16384 x 4 floats).
void check_chunks_hold_image(ExrReader& reader, const std::vector<uint64_t>& offsets, int32_t compression,
                             uint64_t image_bytes) {
    uint64_t reachable = 0;
    for (const uint64_t offset : offsets) {
        const ChunkSpan span = locate_chunk(reader, offset);
        reachable += most_decoded_bytes(compression, span.size);
        if (reachable >= image_bytes) return;
    }
    truncated();
}

// Inflates into `out` (already sized to the chunk's raw size); `packed` is scratch space kept
// between chunks, so that every chunk does not fault in fresh pages.
void inflate_zip(const uint8_t* data, uint64_t size, std::vector<uint8_t>& out, std::vector<uint8_t>& packed) {
    if (out.size() > size * kZipMaxRatio + kRatioSlack) fail("invalid EXR ZIP stream");
    packed.resize(out.size());
    uLongf produced = static_cast<uLongf>(packed.size());
    // uncompress() writes at most the buffer's size, so a stream that would inflate further
    // fails instead of growing anything.
    const int status = ::uncompress(packed.data(), &produced, data, static_cast<uLong>(size));
    if (status != Z_OK || produced != packed.size()) fail("invalid EXR ZIP stream");
    // OpenEXR stores byte differences (+128) of a buffer whose even bytes come first and odd
    // bytes second.
    for (size_t i = 1; i < packed.size(); ++i) packed[i] = static_cast<uint8_t>(packed[i - 1] + packed[i] - 128);
    const size_t half = (packed.size() + 1) / 2;
    for (size_t k = 0; k < half; ++k) out[2 * k] = packed[k];
    for (size_t k = 0; half + k < packed.size(); ++k) out[2 * k + 1] = packed[half + k];
}

double read_sample(const uint8_t* p, uint32_t type) {
    if (type == kHalf) return tex::half_to_float(static_cast<uint16_t>(p[0] | p[1] << 8));
    const uint32_t bits = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    if (type == kUint) return static_cast<double>(bits);
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

// Output channel of a file channel: 0..3 for exactly "R", "G", "B", "A"; -1 to drop it.
int output_channel(const std::string& name) {
    if (name == "R") return 0;
    if (name == "G") return 1;
    if (name == "B") return 2;
    if (name == "A") return 3;
    return -1;
}

// The image a header describes, checked before anything is allocated for it: the reader and
// the need share these checks and their messages.
struct Layout {
    Header header;
    int64_t width = 0, height = 0;
    int out_channels = 3;
    int lines = 1;  // lines per chunk
    uint64_t chunk_count = 0;
    uint64_t line_bytes = 0;  // one line of every channel as stored
};

// Reads the header and checks the image it describes against what the reader takes and what
// the file can hold, leaving `reader` at the chunk table.
Layout read_layout(ExrReader& reader) {
    Layout l;
    l.header = read_header(reader);
    const Header& header = l.header;
    l.width = int64_t{header.x_max} - header.x_min + 1;
    l.height = int64_t{header.y_max} - header.y_min + 1;
    if (l.width < 1 || l.width > kMaxSide || l.height < 1 || l.height > kMaxSide) fail("invalid EXR dimensions");
    const int32_t compression = header.compression;
    if (compression != kNone && compression != kZips && compression != kZip && compression != kPiz) {
        fail(std::string("unsupported normal map EXR compression ") + exr_compression_name(compression) + " (" +
             std::to_string(compression) + "); supported: NONE, ZIPS, ZIP, PIZ");
    }
    bool has[4] = {false, false, false, false};
    for (const Channel& channel : header.channels) {
        const int c = output_channel(channel.name);
        if (c >= 0) has[c] = true;
    }
    if (!has[0] || !has[1] || !has[2]) fail("normal map EXR needs RGB channels");
    l.out_channels = has[3] ? 4 : 3;

    l.lines = lines_per_chunk(compression);
    l.chunk_count = (static_cast<uint64_t>(l.height) + l.lines - 1) / l.lines;
    for (const Channel& channel : header.channels)
        l.line_bytes += static_cast<uint64_t>(l.width) * sample_bytes(channel.type);
    if (l.chunk_count * 8 > reader.left()) truncated();
    if (compression == kNone && l.line_bytes * static_cast<uint64_t>(l.height) > reader.size()) truncated();
    return l;
}

// What decoding one chunk holds beside the image: ZIP inflates into a scratch buffer and
// reorders into the chunk's; PIZ decodes its Huffman values and the chunk's bytes while the last
// chunk's are still held, with tables of a few hundred kilobytes.
uint64_t chunk_working_bytes(int32_t compression, uint64_t chunk_bytes) {
    switch (compression) {
        case kZip:
        case kZips: return 2 * chunk_bytes + (uint64_t(64) << 10);
        case kPiz: return 3 * chunk_bytes + (uint64_t(1) << 20);
        default: return 0;
    }
}

}  // namespace

const char* exr_compression_name(int32_t code) {
    static const char* const names[] = {"NONE", "RLE",  "ZIPS", "ZIP",      "PIZ",     "PXR24", "B44",
                                        "B44A", "DWAA", "DWAB", "HTJ2K256", "HTJ2K32", "LJ2K",  "ZSTD"};
    const uint32_t index = static_cast<uint32_t>(code);
    return index < std::size(names) ? names[index] : "UNKNOWN";
}

tex::DecodeNeed read_normal_map_exr_decode_need(const std::filesystem::path& path) {
    // The header is read from the file's head, a larger one where its attributes run past it.
    Layout l;
    uint64_t file_size = 0;
    for (size_t head_bytes = size_t(64) << 10;; head_bytes *= 4) {
        std::vector<uint8_t> head;
        try {
            head = tex::read_file_head(path, head_bytes, file_size);
        } catch (const FileError& e) {
            fail("cannot open normal map EXR: " + utf8_from_wide(path) + ": " + e.reason);
        }
        const bool whole = head.size() == file_size;
        ExrReader reader(std::move(head), file_size);
        try {
            l = read_layout(reader);
            break;
        } catch (const HeadTooShort&) {
            if (whole) truncated();  // cannot happen: the whole file answers every read
        }
    }
    tex::DecodeNeed need;
    need.shape = tex::ImageView{static_cast<int>(l.width), static_cast<int>(l.height), l.out_channels,
                                tex::ComponentType::f32, nullptr};
    need.held_bytes = uint64_t(l.width) * uint64_t(l.height) * uint64_t(l.out_channels) * sizeof(float);
    // The reader holds the whole file, the chunk table, the image and a flag per row, and one
    // chunk's decoding at a time.
    const uint64_t chunk_bytes = uint64_t(std::min<int64_t>(l.lines, l.height)) * l.line_bytes;
    need.peak_bytes = file_size + 8 * l.chunk_count + need.held_bytes + uint64_t(l.height) +
                      chunk_working_bytes(l.header.compression, chunk_bytes) + (uint64_t(64) << 10);
    return need;
}

tex::ImageData read_normal_map_exr(const std::filesystem::path& path) {
    ExrReader reader(read_whole_file(path));
    const Layout layout = read_layout(reader);
    const Header& header = layout.header;
    const int64_t width = layout.width, height = layout.height;
    const int32_t compression = header.compression;
    const int out_channels = layout.out_channels;
    const int lines = layout.lines;
    const uint64_t chunk_count = layout.chunk_count;
    const uint64_t line_bytes = layout.line_bytes;
    std::vector<int> words;
    for (const Channel& channel : header.channels) words.push_back(channel.type == kHalf ? 1 : 2);
    std::vector<uint64_t> offsets(chunk_count);
    for (uint64_t& offset : offsets) offset = reader.read_u64();

    // Uncompressed files were bounded by their size above.
    if (compression != kNone) {
        check_chunks_hold_image(reader, offsets, compression, line_bytes * static_cast<uint64_t>(height));
    }
    tex::ImageData image(static_cast<int>(width), static_cast<int>(height), out_channels, tex::ComponentType::f32);
    std::vector<uint8_t> delivered(static_cast<size_t>(height), 0);

    // One chunk's decoded bytes at a time; the buffers are reused, never more than a chunk.
    std::vector<uint8_t> chunk, scratch;
    for (const uint64_t offset : offsets) {
        const ChunkSpan span = locate_chunk(reader, offset);
        if (span.y < header.y_min || span.y > header.y_max) fail("invalid EXR scanline");
        const int64_t n = std::min<int64_t>(lines, int64_t{header.y_max} - span.y + 1);
        const uint64_t raw_bytes = static_cast<uint64_t>(n) * line_bytes;
        const uint8_t* data = reader.at(span.data);

        // A chunk stored at its raw size is raw whatever the compression: encoders fall back
        // to that when compressing would not pay.
        const uint8_t* decoded = data;
        if (span.size != raw_bytes) {
            if (compression == kPiz) {
                if (span.size > raw_bytes) fail("invalid EXR PIZ chunk size");
                try {
                    chunk = decode_piz(data, span.size, static_cast<int>(width), static_cast<int>(n), words);
                } catch (const PizError& error) {
                    fail(std::string("invalid normal map EXR PIZ: ") + error.what());
                }
                if (chunk.size() != raw_bytes) fail("invalid EXR PIZ decoded size");
            } else if (compression == kNone || span.size > raw_bytes) {
                fail("invalid EXR chunk size");
            } else {
                chunk.resize(static_cast<size_t>(raw_bytes));
                inflate_zip(data, span.size, chunk, scratch);
            }
            decoded = chunk.data();
        }

        const uint8_t* cursor = decoded;
        const uint8_t* chunk_end = decoded + raw_bytes;
        for (int64_t k = 0; k < n; ++k) {
            const int64_t row = span.y + k - header.y_min;
            if (delivered[static_cast<size_t>(row)]) fail("duplicate EXR row");
            delivered[static_cast<size_t>(row)] = 1;
            const uint64_t first_texel = static_cast<uint64_t>(row) * static_cast<uint64_t>(width);
            for (const Channel& channel : header.channels) {
                const uint64_t bytes = sample_bytes(channel.type);
                if (static_cast<uint64_t>(chunk_end - cursor) < bytes * static_cast<uint64_t>(width)) truncated();
                const int c = output_channel(channel.name);
                if (c >= 0) {
                    for (int64_t x = 0; x < width; ++x) {
                        tex::write_texel(image, first_texel + static_cast<uint64_t>(x), c,
                                         read_sample(cursor + x * bytes, channel.type));
                    }
                }
                cursor += bytes * static_cast<uint64_t>(width);
            }
        }
    }
    for (const uint8_t row : delivered) {
        if (!row) fail("missing EXR rows");
    }
    return image;
}

}  // namespace kr
