#pragma once
// Decoding of OpenEXR's PIZ chunks: a bitmap of the 16-bit values that occur, a canonical
// Huffman code with run-length repeats, and a Haar-like wavelet per channel. Every length and
// index is checked before it is used; a failure throws kr::PizError with a fixed message. A
// chunk never holds more than 2^26 values (128 MiB), whatever its header claims.
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace kr {

class PizError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void piz_fail(const char* message);

// Decodes `size` bytes of Huffman data into exactly `count` values. Memory grows with the
// values the bits can actually produce, not with `count`.
std::vector<uint16_t> decode_piz_huffman(const uint8_t* bytes, uint64_t size, uint64_t count);

// Undoes the wavelet in place over a width x lines block whose samples lie `stride` words apart
// (rows width x stride words apart), starting at `first`. `fourteen_bit` selects the 14-bit
// transform (all values below 2^14) instead of the 16-bit modular one.
void wavelet_decode(uint16_t* first, int width, int lines, int stride, bool fourteen_bit);

// One PIZ chunk of `lines` lines, `width` samples per line and, per channel in file order, 1
// (half) or 2 (float, uint) words per sample, decoded into the uncompressed chunk layout:
// line by line, channel by channel, little-endian 16-bit words.
std::vector<uint8_t> decode_piz(const uint8_t* bytes, uint64_t size, int width, int lines,
                                const std::vector<int>& words_per_channel);

}  // namespace kr
