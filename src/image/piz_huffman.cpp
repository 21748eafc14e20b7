/*
 * Decodes the Huffman part of a chunk and defines the failure function its callers share.
 * decode_piz_huffman checks a 20-byte header, has read_code_lengths unpack one code length per
 * symbol, has build_code turn the lengths into a canonical code, and then matches the data bit by
 * bit. Both bit streams go through BitReader, which does not check bounds itself, so has() must
 * come before each read. Each stream has to fill its stated size exactly, with zero bits as
 * padding.
 */
#include <algorithm>
#include <array>

#include "image/piz.h"

namespace kr {
namespace {

// The 6-bit length fields use 59 to 63 for zero runs, which leaves 58 as the longest code.
constexpr int kMaxCodeLength = 58;
constexpr uint32_t kMaxTableBytes = 49154;

uint32_t load_u32(const uint8_t* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// Most-significant-bit-first reader over [bit, end_bit) of a byte array.
class BitReader {
public:
    BitReader(const uint8_t* bytes, uint64_t end_bit) : bytes_(bytes), end_(end_bit) {}
    // The position never passes the end as long as callers ask first, so the subtraction cannot
    // wrap.
    bool has(uint64_t n) const { return end_ - position_ >= n; }
    uint32_t take(int n) {
        uint32_t value = 0;
        for (int i = 0; i < n; ++i) value = value << 1 | bit();
        return value;
    }
    uint32_t bit() {
        // Position 10 is byte 1, shifted right by 5: the third bit from the top.
        const uint32_t b = (bytes_[position_ >> 3] >> (7 - (position_ & 7))) & 1u;
        ++position_;
        return b;
    }
    uint64_t position() const { return position_; }

private:
    const uint8_t* bytes_;
    uint64_t end_;
    uint64_t position_ = 0;
};

// The code lengths of symbols im..iM, unpacked from the table's 6-bit fields and zero runs.
std::vector<uint8_t> read_code_lengths(const uint8_t* table, uint32_t table_bytes, uint32_t im, uint32_t iM) {
    // The caller has checked im < iM <= 65536, so there are 2 to 65537 entries.
    std::vector<uint8_t> lengths(iM - im + 1, 0);
    BitReader reader(table, uint64_t{table_bytes} * 8);
    uint64_t symbol = 0;
    const uint64_t symbols = lengths.size();
    while (symbol < symbols) {
        if (!reader.has(6)) piz_fail("truncated Huffman bits");
        const uint32_t l = reader.take(6);
        uint64_t run = 0;
        if (l == 63) {
            if (!reader.has(8)) piz_fail("truncated Huffman bits");
            // A long run covers 6 to 261 symbols; the short forms 59 to 62 below cover 2 to 5.
            run = reader.take(8) + 6;
        } else if (l >= 59) {
            run = l - 57;
        } else {
            lengths[symbol++] = static_cast<uint8_t>(l);
            continue;
        }
        // The run is compared with what remains before symbol moves; the skipped lengths are zero
        // already.
        if (run > symbols - symbol) piz_fail("Huffman zero run overflow");
        symbol += run;
    }
    const uint64_t used = reader.position();
    // 20 bits used need exactly 3 bytes, and the low 4 bits of the last one must be zero.
    if ((used + 7) / 8 != table_bytes) piz_fail("invalid Huffman table size");
    if (used % 8 != 0 && (table[table_bytes - 1] & ((1u << (8 - used % 8)) - 1)) != 0) {
        piz_fail("nonzero Huffman padding");
    }
    // The last entry belongs to iM, the symbol that marks a repeat. Requiring its code also
    // ensures that build_code finds at least one.
    if (lengths.back() == 0) piz_fail("missing Huffman run symbol");
    return lengths;
}

// A canonical code: codes of length l are first[l] .. first[l] + count[l] - 1, given to that
// length's symbols in increasing order (symbols[offset[l] + k]).
struct CanonicalCode {
    std::array<uint64_t, kMaxCodeLength + 1> first{};
    std::array<uint64_t, kMaxCodeLength + 1> count{};
    std::array<uint64_t, kMaxCodeLength + 1> offset{};
    std::vector<uint32_t> symbols;
    int longest = 0;
};

CanonicalCode build_code(const std::vector<uint8_t>& lengths, uint32_t im) {
    CanonicalCode code;
    for (const uint8_t l : lengths) {
        if (l > 0) code.count[l] += 1;
    }
    // Longest codes take the smallest values, as the encoder assigns them.
    uint64_t s = 0;
    for (int l = kMaxCodeLength; l >= 1; --l) {
        // Halving s drops the last bit to move on to the next shorter length. Lengths 1, 2, 2 give
        // first[2] = 0, then s = 1 and first[1] = 1: the codes 00, 01 and 1.
        code.first[l] = s;
        if (s + code.count[l] > (uint64_t{1} << l)) piz_fail("oversubscribed Huffman table");
        s = (s + code.count[l]) / 2;
    }
    // A table can pass the count test and still let a short code be the prefix of a longer
    // one (an odd count at some length); bit-by-bit decoding would then be ambiguous.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (int l = 1; l <= kMaxCodeLength; ++l) {
        if (code.count[l] == 0) continue;
        code.longest = l;
        // Shifted to 58 bits, a code covers all the strings that begin with it, so a prefix clash
        // shows as an overlap. One code of length 1 and one of length 2 become 0 and 00: both
        // ranges start at 0 and are refused.
        ranges.emplace_back(code.first[l] << (kMaxCodeLength - l),
                            (code.first[l] + code.count[l]) << (kMaxCodeLength - l));
    }
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].first < ranges[i - 1].second) piz_fail("overlapping Huffman prefixes");
    }
    uint64_t next = 0;
    for (int l = 1; l <= kMaxCodeLength; ++l) {
        code.offset[l] = next;
        next += code.count[l];
    }
    code.symbols.resize(next);
    // A copy serves as the write cursors, since decoding still needs the offsets. Going through
    // the symbols in order keeps each length's group increasing.
    std::array<uint64_t, kMaxCodeLength + 1> filled = code.offset;
    for (size_t i = 0; i < lengths.size(); ++i) {
        if (lengths[i] > 0) code.symbols[filled[lengths[i]]++] = im + static_cast<uint32_t>(i);
    }
    return code;
}

}  // namespace

void piz_fail(const char* message) { throw PizError(message); }

std::vector<uint16_t> decode_piz_huffman(const uint8_t* bytes, uint64_t size, uint64_t count) {
    if (size < 20) piz_fail("truncated PIZ stream");
    const uint32_t im = load_u32(bytes), iM = load_u32(bytes + 4);
    const uint32_t table_bytes = load_u32(bytes + 8), bits = load_u32(bytes + 12);
    // Symbols other than iM are below 65536, so the narrowing to 16 bits in the decode loop loses
    // nothing.
    if (im >= iM || iM > 65536 || load_u32(bytes + 16) != 0 || table_bytes > kMaxTableBytes) {
        piz_fail("invalid Huffman header");
    }
    if (table_bytes > size - 20) piz_fail("truncated PIZ stream");
    // Widened before the addition, so a bit count near 2^32 does not wrap.
    const uint64_t bit_bytes = (uint64_t{bits} + 7) / 8;
    if (bit_bytes > size - 20 - table_bytes) piz_fail("truncated PIZ stream");
    if (20 + table_bytes + bit_bytes != size) piz_fail("trailing Huffman bytes");

    const std::vector<uint8_t> lengths = read_code_lengths(bytes + 20, table_bytes, im, iM);
    const CanonicalCode code = build_code(lengths, im);

    // One bit yields at most 255/9 values (a 1-bit run symbol and its 8-bit count), so the
    // reservation follows the bits present, never a count the header merely claims.
    std::vector<uint16_t> out;
    out.reserve(static_cast<size_t>(std::min<uint64_t>(count, uint64_t{bits} * 255 / 9 + 1)));
    const uint8_t* data = bytes + 20 + table_bytes;
    BitReader reader(data, bits);
    while (reader.has(1)) {
        uint64_t value = 0;
        int length = 0;
        uint32_t symbol = 0;
        for (;;) {
            if (!reader.has(1)) piz_fail("truncated Huffman bits");
            value = value << 1 | reader.bit();
            ++length;
            // Testing value >= first before subtracting avoids a wrap. With the codes 00, 01 and
            // 1, the bits 0, 1 fail at length 1 (0 < 1) and match at length 2 with k = 1.
            if (code.count[length] != 0 && value >= code.first[length] &&
                value - code.first[length] < code.count[length]) {
                symbol = code.symbols[code.offset[length] + (value - code.first[length])];
                break;
            }
            // Stops before length can run past the arrays or value past 64 bits.
            if (length >= code.longest) piz_fail("invalid Huffman code");
        }
        if (symbol == iM) {
            if (!reader.has(8)) piz_fail("truncated Huffman bits");
            const uint32_t repeat = reader.take(8);
            // A repeat needs an earlier value to copy: 7 followed by a repeat of 4 gives five 7s.
            // Since out never exceeds count, the difference cannot wrap.
            if (out.empty() || repeat > count - out.size()) piz_fail("invalid Huffman repeat");
            // Copied first, because insert must not be given a reference into the vector it grows.
            const uint16_t last = out.back();
            out.insert(out.end(), repeat, last);
        } else {
            if (out.size() >= count) piz_fail("excess Huffman output");
            out.push_back(static_cast<uint16_t>(symbol));
        }
    }
    // Running out of bits between two codes ends the loop normally, so a shortfall has to be
    // caught here.
    if (out.size() < count) piz_fail("short Huffman output");
    if (bits % 8 != 0 && (data[bit_bytes - 1] & ((1u << (8 - bits % 8)) - 1)) != 0) {
        piz_fail("nonzero Huffman padding");
    }
    return out;
}

}  // namespace kr
