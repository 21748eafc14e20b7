#pragma once
// The PNG readers' walk over a file's chunks to its colour chunks (PLTE and tRNS), which the
// decoder reads wherever they stand before IEND, after the image data too. The walk steps over
// every other chunk by its stated length, so it reads only the chunks' frames, and it refuses a
// colour chunk longer than any valid file has by that length, before a byte of it is read:
// decode, decode_need and the file readers share it, so they refuse alike.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/bulk_read.h"

namespace kr::png {

// Where the chunk after the header begins: the signature (8 bytes) and IHDR (25).
inline constexpr uint64_t kFirstChunkAt = 33;
// The longest colour chunks a valid file holds: 256 palette entries of 3 bytes, and one alpha
// byte for each of them (a colour key takes 2 or 6).
inline constexpr uint64_t kMaxPlteBytes = 768;
inline constexpr uint64_t kMaxTrnsBytes = 256;

// Puts the 8 bytes of length and type of the chunk at offset `at` into `frame`; false when
// they cannot be read.
using ChunkFrame = std::function<bool(uint64_t at, uint8_t* frame)>;
// Meets a PLTE or tRNS chunk at offset `at` whose data is `length` bytes, all within the file.
using ColourChunk = std::function<void(uint64_t at, uint64_t length)>;

// Walks the chunks of a file of `size` bytes from the one after the header as the decoder's
// own chunk reader walks them, calling `colour` for every PLTE and tRNS chunk in file order.
// Returns true at IEND, false when the walk ends before one (the file ends, or a chunk would
// run past it), so some colour chunks may be unseen. A colour chunk longer than kMaxPlteBytes
// or kMaxTrnsBytes is refused ("PNG: ...") by its stated length, also one that would run past
// the file's end.
bool walk_colour_chunks(uint64_t size, const ChunkFrame& frame, const ColourChunk& colour);

// A file read through one small window: the chunk walk over a file reads frames that are
// often close together, and a few hundred bytes of each colour chunk, never the data between.
class ChunkWindow {
public:
    static constexpr size_t kWindowBytes = size_t{64} << 10;

    // A file that does not open gives no bytes.
    explicit ChunkWindow(const std::filesystem::path& path);

    // The `count` bytes (at most kWindowBytes) at offset `at`, valid until the next call, or
    // null when the file does not hold them.
    const uint8_t* bytes(uint64_t at, size_t count);

    // The walk's frame reader over this window.
    ChunkFrame frames();

private:
    platform::ReadOnlyFile file_;
    std::vector<uint8_t> window_;
    uint64_t start_ = 0;  // the file offset of window_[0]
    size_t held_ = 0;     // bytes of the window read from the file
};

}  // namespace kr::png
