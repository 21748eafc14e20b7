#pragma once
// The PNG readers' walk over a file's chunks. The decoder uses IHDR, the colour chunks (PLTE
// and tRNS, which it reads wherever they stand before IEND, after the image data too), IDAT
// and IEND; every other chunk is stepped over by its stated length, never read, so a file's
// text, profile or private chunks cost neither memory nor time however long they are. The
// walk refuses, by the chunk's frame alone and before a byte of its data is read, what the
// decoder would refuse of a chunk's frame (a length no PNG chunk may state, a chunk running
// past the end of the file, a critical chunk it does not know) and a colour chunk longer than
// any valid file has: decode, decode_need and the file readers share it, so they refuse alike.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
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

// What the decoder takes a chunk it uses for.
enum class ChunkUse { colour, image_data, end };

// Meets a chunk the decoder uses, at offset `at` with `length` data bytes, all within the
// file; returns false when its bytes cannot be had, which ends the walk there.
using UsedChunk = std::function<bool(uint64_t at, uint64_t length, ChunkUse use)>;

struct ChunkWalk {
    // IEND was met: every colour chunk the decoder reads was seen.
    bool reached_end = false;
    // The walk went on to IEND or to the end of the file; false when a frame or a used chunk
    // could not be had, so the figures below cover the chunks before that one only.
    bool walked_all = false;
    // A chunk the decoder does not use stands before IEND (or the file's end).
    bool stepped_over = false;
    // The file the decoder is given: the signature, IHDR and every used chunk whole, in file
    // order (the bytes after IEND, and a last frame the file cuts short, are no chunk).
    uint64_t used_bytes = kFirstChunkAt;
};

// Walks the chunks of a file of `size` bytes from the one after the header as the decoder's
// own chunk reader walks them, calling `used` for every chunk the decoder uses, in file order.
// Refuses ("PNG: ...") by its frame a chunk stating more than 2^31 - 1 bytes, one that runs
// past the end of the file, a critical chunk the decoder does not know, and a PLTE or tRNS
// longer than kMaxPlteBytes or kMaxTrnsBytes.
ChunkWalk walk_chunks(uint64_t size, const ChunkFrame& frame, const UsedChunk& used);

// The runs of adjacent bytes that make up a walk's used_bytes, from the signature on, in file
// order: the walk again, handing each run to `run` (file offset, byte count). False when the
// walk ends before the file's end or IEND (a frame cannot be had).
bool used_runs(uint64_t size, const ChunkFrame& frame, const std::function<void(uint64_t at, uint64_t bytes)>& run);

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

    // Reads `count` bytes at offset `at` straight into `to`, past the window; false when the
    // file does not hold them.
    bool read(uint64_t at, uint8_t* to, uint64_t count) const;

    // The walk's frame reader over this window.
    ChunkFrame frames();

    // Why the file gave fewer bytes than asked, for messages: the system's text of the open or
    // the read that failed (platform::read_error_text: a file that ended early), or, when every
    // read came whole, that the file changed while it was read.
    std::string failure() const;

private:
    void note_short(int error) const;
    platform::ReadOnlyFile file_;
    mutable int error_ = 0;       // of the first read that came up short
    mutable bool short_ = false;  // a read came up short
    std::vector<uint8_t> window_;
    uint64_t start_ = 0;  // the file offset of window_[0]
    size_t held_ = 0;     // bytes of the window read from the file
};

}  // namespace kr::png
