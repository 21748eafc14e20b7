#pragma once
// korrin's Deflate for large PNG files. The filtered image is cut into 4 MiB chunks that are
// deflated independently and in parallel, each with its own LZ77 window, as dynamic-Huffman
// blocks; every chunk but the last ends with an empty stored block so that it ends on a byte
// boundary, and the chunks concatenate into one Deflate stream. The chunking is fixed, so the
// bytes are the same for every thread count. Error codes follow LodePNG's numbering.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>

#include <lodepng.h>

#include <algorithm>
#include <utility>

namespace kr::png {

inline constexpr size_t kDeflateChunkBytes = 4194304;

// A growable malloc'd byte buffer: growth goes through realloc, which moves large blocks by
// remapping pages instead of copying, and new room is never zero-filled.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& other) noexcept { swap(other); }
    ByteBuffer& operator=(ByteBuffer&& other) noexcept {
        swap(other);
        return *this;
    }
    ~ByteBuffer() { std::free(data_); }

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

    // Room for `extra` more bytes after size(); throws std::bad_alloc.
    uint8_t* grow(size_t extra) {
        if (size_ + extra > capacity_) {
            const size_t wanted = std::max(capacity_ * 2, size_ + extra);
            void* moved = std::realloc(data_, wanted);
            if (moved == nullptr) throw std::bad_alloc();
            data_ = static_cast<uint8_t*>(moved);
            capacity_ = wanted;
        }
        return data_ + size_;
    }
    void commit(size_t count) { size_ += count; }
    // Forgets the bytes but keeps the room, for a buffer whose bytes were handed on.
    void empty() { size_ = 0; }
    void clear() {
        std::free(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

private:
    void swap(ByteBuffer& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// The raw Deflate data of one chunk, appended to `out`: dynamic blocks of
// clamp(size / 8 + 8, 65536, 262144) bytes each (at least one block), LZ77 over the chunk with
// the settings' window, minimum, nice length and lazy matching. BFINAL is set on the last
// block only when `final`; otherwise an empty stored block follows and the data ends on a
// byte boundary.
// With `after_block`, the bytes are handed to it after every dynamic block, which may take
// them from `out` (out.empty()), so that `out` never holds more than deflate_streamed_bytes;
// the stored block's and the last bits' bytes stay in `out` for the caller.
unsigned deflate_chunk(ByteBuffer& out, const uint8_t* in, size_t size,
                       const LodePNGCompressSettings& settings, bool final,
                       const std::function<void(ByteBuffer&)>& after_block = {});

// The most bytes deflate_chunk appends for `size` bytes of input, whatever the data: every
// block's largest header, nine bits a byte and the stored block that closes a chunk. The
// package-merge code lengths are optimal for the block's own symbols, so no longer than flat
// codes of 9 bits (literal/length) and 5 bits (distance); under those a literal costs 9 bits
// and a match of L >= 3 bytes at most 27 bits when L < 11, 9 + 5 + 5 + 13 below 9 L beyond.
size_t deflated_bound(size_t size);

// The most `out` holds at once for a chunk of `size` bytes when an after_block hook takes its
// bytes after every block: one block's bound and the bits left over from the block before.
size_t deflate_streamed_bytes(size_t size);

// The memory one running deflate_chunk holds besides its input and output, for a chunk of
// `size` bytes: the match finder's hash heads and window chain and one block's symbols.
size_t deflate_working_bytes(size_t size, const LodePNGCompressSettings& settings);

}  // namespace kr::png
