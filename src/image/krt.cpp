/*
 * Reads and writes texel files made of a 32-byte little-endian header followed directly by the raw
 * texels. Every reading function goes through check_header, which accepts a length only if it
 * matches the header's shape exactly; parse_krt then points into the caller's buffer, while
 * read_krt copies into an owned image. Writing goes through checked_view_bytes and then fill_file,
 * either into a caller's buffer or into a staged file that takes effect on commit.
 */
#include "image/krt.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/paths.h"
#include "image/file_bytes.h"

namespace kr {
namespace {

constexpr uint64_t kHeaderBytes = 32;
constexpr uint8_t kMagic[8] = {'K', 'R', 'T', 'E', 'X', '1', 0, 0};
uint32_t load_u32(const uint8_t* at) {
    // Each byte is widened before its shift, because a promoted int could not hold a high byte of
    // 128 or more shifted by 24.
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

void store_u32(uint8_t* at, uint32_t value) {
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
    at[2] = uint8_t(value >> 16);
    at[3] = uint8_t(value >> 24);
}

struct Header {
    tex::ComponentType type;
    int width;
    int height;
    int channels;
    uint64_t texel_bytes;
};

// Header checks 1 to 5, then the shape check and the length check. The shape check allocates
// nothing, so a short file claiming a huge image is refused before any texel memory is taken.
Header check_header(const uint8_t* bytes, uint64_t size) {
    // The length test must come first: it stops memcmp from reading a short buffer, or a null one,
    // which the callers pass with size 0.
    if (size < kHeaderBytes || std::memcmp(bytes, kMagic, 8) != 0) throw Error(kNotTexelFile);
    if (load_u32(bytes + 8) != 1) throw Error(".krt: unsupported version");
    const uint32_t type = load_u32(bytes + 12);
    if (type == 0 || type > 4) throw Error(".krt: unknown component type");
    if (load_u32(bytes + 28) != 0) throw Error(".krt: reserved header field is not 0");
    const uint32_t width = load_u32(bytes + 16), height = load_u32(bytes + 20), channels = load_u32(bytes + 24);
    // Compared while still unsigned, so that a huge value cannot turn negative in the casts to int
    // below. Zeros pass here and are refused by check_shape.
    if (width > 16384 || height > 16384 || channels > 4) throw Error(".krt: size or channel count out of range");
    Header header{static_cast<tex::ComponentType>(type), static_cast<int>(width), static_cast<int>(height),
                  static_cast<int>(channels), 0};
    header.texel_bytes = tex::check_shape(header.width, header.height, header.channels, header.type);
    // The subtraction cannot wrap, as size is at least 32 by now. A 2 x 2 u8 image with 4 channels
    // needs 16 texel bytes, so only a 48-byte file passes.
    if (size - kHeaderBytes != header.texel_bytes) throw Error(".krt: data size does not match the header");
    return header;
}

// The view carries no length, so the caller must make sure that data really holds the number of
// bytes returned here.
uint64_t checked_view_bytes(const tex::ImageView& view) {
    const uint64_t bytes = tex::check_shape(view.width, view.height, view.channels, view.type);
    if (!view.data) throw Error(".krt: no texel data");
    return bytes;
}

// The destination must have room for the header plus texel_bytes; both callers establish that
// beforehand. The texels are copied unchanged, as views already use the file's layout.
void fill_file(uint8_t* out, const tex::ImageView& view, uint64_t texel_bytes) {
    std::memcpy(out, kMagic, 8);
    store_u32(out + 8, 1);
    store_u32(out + 12, static_cast<uint32_t>(view.type));
    store_u32(out + 16, static_cast<uint32_t>(view.width));
    store_u32(out + 20, static_cast<uint32_t>(view.height));
    store_u32(out + 24, static_cast<uint32_t>(view.channels));
    store_u32(out + 28, 0);
    std::memcpy(out + kHeaderBytes, view.data, static_cast<size_t>(texel_bytes));
}

}  // namespace

// Reads only the 32 header bytes, though size is the length of the whole file. The returned view
// has the shape but null data.
tex::ImageView check_krt_header(const uint8_t* header, uint64_t size) {
    if (!header) size = 0;
    const Header checked = check_header(header, size);
    return tex::ImageView{checked.width, checked.height, checked.channels, checked.type, nullptr};
}

uint64_t krt_file_bytes(const tex::ImageView& view) {
    return kHeaderBytes + tex::check_shape(view.width, view.height, view.channels, view.type);
}

tex::ImageView parse_krt(const uint8_t* buffer, uint64_t size) {
    if (!buffer) size = 0;
    const Header header = check_header(buffer, size);
    // The view borrows the buffer, which must therefore outlive it.
    return tex::ImageView{header.width, header.height, header.channels, header.type, buffer + kHeaderBytes};
}

void write_krt_into(uint8_t* buffer, uint64_t size, const tex::ImageView& view) {
    const uint64_t texel_bytes = checked_view_bytes(view);
    // An exact match is required, and a mismatch throws before any byte is written.
    if (size != kHeaderBytes + texel_bytes) {
        throw Error(".krt: the destination must hold exactly " + std::to_string(kHeaderBytes + texel_bytes) +
                    " bytes, not " + std::to_string(size));
    }
    fill_file(buffer, view, texel_bytes);
}

tex::ImageData read_krt(const std::filesystem::path& path) {
    // Kept outside the try because read errors already name the path, whereas the header checks'
    // messages do not and get it added below.
    const std::vector<uint8_t> bytes = tex::read_file_bytes(path);
    try {
        const Header header = check_header(bytes.data(), bytes.size());
        tex::ImageData image(header.width, header.height, header.channels, header.type);
        std::memcpy(image.bytes.data(), bytes.data() + kHeaderBytes, static_cast<size_t>(header.texel_bytes));
        return image;
    } catch (const Error& error) {
        throw Error(utf8_from_wide(path) + ": " + error.what());
    }
}

tex::DecodeNeed read_krt_decode_need(const std::filesystem::path& path) {
    uint64_t size = 0;
    const std::vector<uint8_t> head = tex::read_file_head(path, kHeaderBytes, size);
    try {
        // read_krt holds the whole file while it copies the texels out of it.
        tex::DecodeNeed need;
        // Passing the whole file's size lets the data length check work although only the header
        // was read.
        need.shape = check_krt_header(head.data(), head.size() < kHeaderBytes ? head.size() : size);
        // Computed after the header check, which guarantees size is at least 32. A 48-byte file
        // gives 16 held bytes and a peak of 48 + 16 = 64.
        need.held_bytes = size - kHeaderBytes;
        need.peak_bytes = size + need.held_bytes;
        return need;
    } catch (const Error& error) {
        throw Error(utf8_from_wide(path) + ": " + error.what());
    }
}

StagedFile stage_krt(const std::filesystem::path& path, const tex::ImageView& view, OutputFolders folders,
                     const OutputPlaces* places) {
    const uint64_t texel_bytes = checked_view_bytes(view);
    // The complete file is assembled in memory, so the texels exist twice while stage_bytes runs.
    std::vector<uint8_t> file(static_cast<size_t>(kHeaderBytes + texel_bytes));
    fill_file(file.data(), view, texel_bytes);
    return stage_bytes(path, file.data(), file.size(), folders, places);
}

void write_krt(const std::filesystem::path& path, const tex::ImageView& view) { stage_krt(path, view).commit(); }

}  // namespace kr
