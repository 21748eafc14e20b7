/*
 * Turns one compressed chunk back into its uncompressed lines by undoing the encoder's steps in
 * reverse. The bitmap becomes a table of the values in use, the Huffman data becomes indexes into
 * that table, the wavelet is undone on those indexes for each channel, and only then does the
 * table turn them into values. The indexes lie channel by channel, while the output goes line by
 * line. The position `at` never passes `size`, so the differences `size - at` cannot wrap.
 */
#include <cstring>

#include "image/piz.h"

namespace kr {
namespace {

constexpr uint64_t kMaxValues = uint64_t{1} << 26;  // 128 MiB of 16-bit values per chunk
// One bit for each of the 65536 possible values.
constexpr int kBitmapBytes = 8192;

uint16_t load_u16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
uint32_t load_u32(const uint8_t* at) {
    // The casts come before the shifts so that a high top byte is not shifted into the sign bit of
    // an int.
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// The values the encoder met, in increasing order; Huffman and wavelet work on their indexes
// so that sparse value sets take few bits. Zero is always present and never in the bitmap.
std::vector<uint16_t> inverse_table(const uint8_t* bitmap) {
    std::vector<uint16_t> table;
    // The counter is wider than 16 bits so that it can reach 65536 and end the loop. Bits for 5
    // and 1003 (byte 125, bit 3) give the table {0, 5, 1003}, so index 2 stands for 1003.
    for (uint32_t v = 0; v < 65536; ++v) {
        if (v == 0 || (bitmap[v >> 3] & (1u << (v & 7))) != 0) table.push_back(static_cast<uint16_t>(v));
    }
    return table;
}

}  // namespace

std::vector<uint8_t> decode_piz(const uint8_t* bytes, uint64_t size, int width, int lines,
                                const std::vector<int>& words_per_channel) {
    if (width < 1 || lines < 1 || lines > 32 || words_per_channel.empty() || words_per_channel.size() > 1024) {
        piz_fail("invalid PIZ dimensions/channel count");
    }
    uint64_t words = 0;
    for (const int w : words_per_channel) {
        if (w != 1 && w != 2) piz_fail("invalid PIZ channel word size");
        words += static_cast<uint64_t>(w);
    }
    // Divides instead of multiplying so that nothing can overflow; both divisors are at least 1 by
    // now. With 32 lines and 4 words the width may be at most 524288.
    if (static_cast<uint64_t>(width) > kMaxValues / static_cast<uint64_t>(lines) / words) {
        piz_fail("PIZ chunk exceeds 128 MiB resource limit");
    }
    const uint64_t count = static_cast<uint64_t>(width) * static_cast<uint64_t>(lines) * words;

    uint64_t at = 0;
    if (size < 4) piz_fail("truncated PIZ stream");
    const uint16_t min_nonzero = load_u16(bytes), max_nonzero = load_u16(bytes + 2);
    at = 4;
    // This one reversed range is accepted and means that no bitmap bytes follow; the table then
    // holds only zero.
    const bool empty_bitmap = min_nonzero == kBitmapBytes - 1 && max_nonzero == 0;
    if (min_nonzero >= kBitmapBytes || max_nonzero >= kBitmapBytes || (min_nonzero > max_nonzero && !empty_bitmap)) {
        piz_fail("invalid PIZ bitmap range");
    }
    uint8_t bitmap[kBitmapBytes] = {};
    if (min_nonzero <= max_nonzero) {
        const uint64_t n = uint64_t{max_nonzero} - min_nonzero + 1;
        if (n > size - at) piz_fail("truncated PIZ stream");
        // Bytes outside the stored range stay zero: a range of 2 to 4 reads 3 bytes into
        // bitmap[2..4].
        std::memcpy(bitmap + min_nonzero, bytes + at, static_cast<size_t>(n));
        at += n;
    }
    if (bitmap[0] & 1u) piz_fail("PIZ bitmap explicitly encodes zero");
    const std::vector<uint16_t> table = inverse_table(bitmap);

    if (size - at < 4) piz_fail("truncated PIZ stream");
    const uint64_t huffman_bytes = load_u32(bytes + at);
    at += 4;
    if (huffman_bytes > size - at) piz_fail("truncated PIZ stream");
    if (huffman_bytes != size - at) piz_fail("trailing PIZ chunk bytes");

    std::vector<uint16_t> values = decode_piz_huffman(bytes + at, huffman_bytes, count);

    // Channel blocks lie one after another, each width x lines samples of its word count.
    const bool fourteen_bit = table.size() <= 16384;
    std::vector<uint64_t> starts;
    uint64_t start = 0;
    for (const int w : words_per_channel) {
        starts.push_back(start);
        // Two-word samples are interleaved, so each word gets its own pass, over words 0, 2, 4 and
        // then 1, 3, 5. A table of at most 16384 entries keeps indexes below 2^14, as the 14-bit
        // transform requires.
        for (int j = 0; j < w; ++j) wavelet_decode(values.data() + start + j, width, lines, w, fourteen_bit);
        start += static_cast<uint64_t>(width) * static_cast<uint64_t>(lines) * static_cast<uint64_t>(w);
    }

    std::vector<uint8_t> out(static_cast<size_t>(count * 2));
    uint8_t* cursor = out.data();
    for (int y = 0; y < lines; ++y) {
        for (size_t c = 0; c < words_per_channel.size(); ++c) {
            const uint64_t row_words = static_cast<uint64_t>(width) * static_cast<uint64_t>(words_per_channel[c]);
            const uint16_t* row = values.data() + starts[c] + static_cast<uint64_t>(y) * row_words;
            for (uint64_t i = 0; i < row_words; ++i) {
                // Tested here because the wavelet's arithmetic can produce an index the table does
                // not have.
                if (row[i] >= table.size()) piz_fail("PIZ wavelet index outside inverse LUT");
                const uint16_t v = table[row[i]];
                cursor[0] = static_cast<uint8_t>(v);
                cursor[1] = static_cast<uint8_t>(v >> 8);
                cursor += 2;
            }
        }
    }
    return out;
}

}  // namespace kr
