// Deflate of one chunk: LZ77 with hash chains, then one dynamic-Huffman block per block range.
// LodePNG keeps its own block encoder private, so korrin carries this one; it follows the same
// settings (window, minimum and nice length, lazy matching) and the same block-size rule, and
// takes its length-limited code lengths from LodePNG's exported package-merge routine.
#include <algorithm>
#include <array>
#include <cstring>

#include "image/deflate.h"

namespace kr::png {
namespace {

constexpr unsigned kMaxMatch = 258;
constexpr int kHashBits = 16;
constexpr unsigned kEndOfBlock = 256;
constexpr size_t kMinBlock = 65536;
constexpr size_t kMaxBlock = 262144;

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct LengthTable {
    std::array<uint8_t, kMaxMatch + 1> code{};
    constexpr LengthTable() {
        for (unsigned c = 0; c < 29; ++c) {
            const unsigned last = c == 28 ? kMaxMatch : kLengthBase[c + 1] - 1u;
            for (unsigned len = kLengthBase[c]; len <= last; ++len) code[len] = static_cast<uint8_t>(c);
        }
    }
};
constexpr LengthTable kLengthCodes;

unsigned distance_code(unsigned distance) {
    const unsigned d = distance - 1;
    if (d < 4) return d;
    const unsigned n = 31u - static_cast<unsigned>(__builtin_clz(d));
    return 2 * n + ((d >> (n - 1)) & 1u);
}

unsigned distance_extra(unsigned code) { return code < 4 ? 0 : code / 2 - 1; }

// Symbols of one block: a literal is its byte, a match is (length << 16) | distance.
using Symbol = uint32_t;

// Appends bits least significant first, four bytes at a time.
class BitWriter {
public:
    BitWriter(ByteBuffer& out, size_t expected) : out_(out) { out_.grow(expected); }

    void put(uint32_t value, unsigned bits) {
        acc_ |= static_cast<uint64_t>(value) << count_;
        count_ += bits;
        if (count_ >= 32) {
            const uint32_t low = static_cast<uint32_t>(acc_);
            const uint8_t bytes[4] = {static_cast<uint8_t>(low), static_cast<uint8_t>(low >> 8),
                                      static_cast<uint8_t>(low >> 16), static_cast<uint8_t>(low >> 24)};
            std::memcpy(out_.grow(4), bytes, 4);
            out_.commit(4);
            acc_ >>= 32;
            count_ -= 32;
        }
    }

    // Pads with zero bits to the next byte boundary and empties the accumulator.
    void align() {
        while (count_ > 0) {
            *out_.grow(1) = static_cast<uint8_t>(acc_);
            out_.commit(1);
            acc_ >>= 8;
            count_ = count_ > 8 ? count_ - 8 : 0;
        }
        acc_ = 0;
    }

    void bytes(const uint8_t* data, size_t size) {
        std::memcpy(out_.grow(size), data, size);
        out_.commit(size);
    }

private:
    ByteBuffer& out_;
    uint64_t acc_ = 0;
    unsigned count_ = 0;
};

// Canonical Huffman codes, bit-reversed because Deflate sends codes most significant bit first
// into a least-significant-first bit stream.
void canonical_codes(const unsigned* lengths, size_t count, uint32_t* codes) {
    unsigned length_count[16] = {};
    for (size_t i = 0; i < count; ++i) ++length_count[lengths[i]];
    length_count[0] = 0;
    unsigned next[16] = {};
    unsigned code = 0;
    for (unsigned bits = 1; bits < 16; ++bits) {
        code = (code + length_count[bits - 1]) << 1;
        next[bits] = code;
    }
    for (size_t i = 0; i < count; ++i) {
        const unsigned len = lengths[i];
        if (len == 0) {
            codes[i] = 0;
            continue;
        }
        unsigned c = next[len]++;
        unsigned reversed = 0;
        for (unsigned b = 0; b < len; ++b) {
            reversed = (reversed << 1) | (c & 1u);
            c >>= 1;
        }
        codes[i] = reversed;
    }
}

// Code lengths limited to max_bits. At least two symbols always get a code: a tree of one
// leaf is not a valid prefix code for every inflater.
unsigned code_lengths(unsigned* frequencies, size_t count, unsigned max_bits, unsigned* lengths) {
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) used += frequencies[i] != 0;
    for (size_t i = 0; used < 2 && i < count; ++i) {
        if (frequencies[i] == 0) {
            frequencies[i] = 1;
            ++used;
        }
    }
    return lodepng_huffman_code_lengths(lengths, frequencies, count, max_bits);
}

unsigned write_dynamic_block(BitWriter& bits, const std::vector<Symbol>& symbols, bool final) {
    unsigned lit_freq[286] = {};
    unsigned dist_freq[30] = {};
    for (Symbol s : symbols) {
        if (s < 256) {
            ++lit_freq[s];
        } else {
            ++lit_freq[257 + kLengthCodes.code[s >> 16]];
            ++dist_freq[distance_code(s & 0xFFFFu)];
        }
    }
    lit_freq[kEndOfBlock] = 1;
    unsigned lit_len[286] = {}, dist_len[30] = {};
    if (unsigned e = code_lengths(lit_freq, 286, 15, lit_len)) return e;
    if (unsigned e = code_lengths(dist_freq, 30, 15, dist_len)) return e;

    unsigned hlit = 286, hdist = 30;
    while (hlit > 257 && lit_len[hlit - 1] == 0) --hlit;
    while (hdist > 1 && dist_len[hdist - 1] == 0) --hdist;

    // Run-length code of both length lists as one sequence: 16 repeats the previous length
    // 3-6 times, 17 and 18 give runs of 3-10 and 11-138 zeros.
    unsigned all[286 + 30];
    std::copy(lit_len, lit_len + hlit, all);
    std::copy(dist_len, dist_len + hdist, all + hlit);
    const unsigned total = hlit + hdist;
    struct Rle { uint8_t symbol; uint8_t extra; };
    Rle rle[286 + 30];
    unsigned rle_count = 0;
    unsigned cl_freq[19] = {};
    for (unsigned i = 0; i < total;) {
        const unsigned value = all[i];
        unsigned run = 1;
        while (i + run < total && all[i + run] == value) ++run;
        if (value == 0 && run >= 3) {
            unsigned left = run;
            while (left >= 3) {
                if (left >= 11) {
                    const unsigned n = std::min(left, 138u);
                    rle[rle_count++] = {18, static_cast<uint8_t>(n - 11)};
                    left -= n;
                } else {
                    rle[rle_count++] = {17, static_cast<uint8_t>(left - 3)};
                    left = 0;
                }
            }
            for (; left > 0; --left) rle[rle_count++] = {0, 0};
        } else if (value != 0 && run >= 4) {
            rle[rle_count++] = {static_cast<uint8_t>(value), 0};
            unsigned left = run - 1;
            while (left >= 3) {
                const unsigned n = std::min(left, 6u);
                rle[rle_count++] = {16, static_cast<uint8_t>(n - 3)};
                left -= n;
            }
            for (; left > 0; --left) rle[rle_count++] = {static_cast<uint8_t>(value), 0};
        } else {
            for (unsigned k = 0; k < run; ++k) rle[rle_count++] = {static_cast<uint8_t>(value), 0};
        }
        i += run;
    }
    for (unsigned k = 0; k < rle_count; ++k) ++cl_freq[rle[k].symbol];
    unsigned cl_len[19] = {};
    if (unsigned e = code_lengths(cl_freq, 19, 7, cl_len)) return e;
    unsigned hclen = 19;
    while (hclen > 4 && cl_len[kCodeLengthOrder[hclen - 1]] == 0) --hclen;

    uint32_t lit_code[286], dist_code[30], cl_code[19];
    canonical_codes(lit_len, 286, lit_code);
    canonical_codes(dist_len, 30, dist_code);
    canonical_codes(cl_len, 19, cl_code);

    bits.put(final ? 1 : 0, 1);
    bits.put(2, 2);  // dynamic Huffman
    bits.put(hlit - 257, 5);
    bits.put(hdist - 1, 5);
    bits.put(hclen - 4, 4);
    for (unsigned i = 0; i < hclen; ++i) bits.put(cl_len[kCodeLengthOrder[i]], 3);
    for (unsigned k = 0; k < rle_count; ++k) {
        const Rle& r = rle[k];
        bits.put(cl_code[r.symbol], cl_len[r.symbol]);
        if (r.symbol == 16) bits.put(r.extra, 2);
        else if (r.symbol == 17) bits.put(r.extra, 3);
        else if (r.symbol == 18) bits.put(r.extra, 7);
    }
    for (Symbol s : symbols) {
        if (s < 256) {
            bits.put(lit_code[s], lit_len[s]);
            continue;
        }
        const unsigned length = s >> 16, distance = s & 0xFFFFu;
        const unsigned lc = kLengthCodes.code[length];
        bits.put(lit_code[257 + lc], lit_len[257 + lc]);
        if (kLengthExtra[lc]) bits.put(length - kLengthBase[lc], kLengthExtra[lc]);
        const unsigned dc = distance_code(distance);
        bits.put(dist_code[dc], dist_len[dc]);
        if (distance_extra(dc)) bits.put(distance - kDistanceBase[dc], distance_extra(dc));
    }
    bits.put(lit_code[kEndOfBlock], lit_len[kEndOfBlock]);
    return 0;
}

// LZ77 over one chunk: a hash of three bytes heads chains of earlier positions inside the
// window; matches never cross the end of the block being encoded.
class MatchFinder {
public:
    MatchFinder(const uint8_t* data, size_t size, const LodePNGCompressSettings& s)
        : data_(data), size_(size), window_(s.windowsize), mask_(s.windowsize - 1),
          min_match_(std::clamp(s.minmatch, 3u, kMaxMatch)),
          nice_(std::clamp(s.nicematch, min_match_, kMaxMatch)),
          // The same trade as LodePNG: small windows search shorter chains and try lazy
          // matches only below 64 bytes.
          max_chain_(s.windowsize >= 8192 ? s.windowsize : s.windowsize / 8),
          max_lazy_(s.windowsize >= 8192 ? kMaxMatch : 64),
          head_(size_t(1) << kHashBits, -1), prev_(s.windowsize, -1) {}

    unsigned min_match() const { return min_match_; }
    unsigned max_lazy() const { return max_lazy_; }

    void insert_until(size_t last) {
        for (; next_insert_ <= last && next_insert_ + 2 < size_; ++next_insert_) {
            const uint32_t h = hash(next_insert_);
            prev_[next_insert_ & mask_] = head_[h];
            head_[h] = static_cast<int32_t>(next_insert_);
        }
        if (next_insert_ <= last) next_insert_ = last + 1;
    }

    // The longest match for `pos` among positions already inserted; 0 when shorter than the
    // minimum. Positions up to pos - 1 must be inserted.
    unsigned find(size_t pos, size_t end, unsigned* distance) const {
        const size_t room = end - pos;
        const unsigned max_len = room < kMaxMatch ? static_cast<unsigned>(room) : kMaxMatch;
        if (max_len < min_match_ || pos + 2 >= size_) return 0;
        const uint8_t* here = data_ + pos;
        unsigned best = min_match_ - 1;
        unsigned best_distance = 0;
        int32_t candidate = head_[hash(pos)];
        for (unsigned chain = max_chain_; candidate >= 0 && chain > 0; --chain) {
            const size_t dist = pos - static_cast<size_t>(candidate);
            if (dist >= window_) break;
            const uint8_t* there = data_ + candidate;
            if (there[best] == here[best] && there[0] == here[0] && there[1] == here[1]) {
                const unsigned len = match_length(there, here, max_len);
                if (len > best) {
                    best = len;
                    best_distance = static_cast<unsigned>(dist);
                    if (len >= nice_ || len == max_len) break;
                }
            }
            const int32_t next = prev_[static_cast<size_t>(candidate) & mask_];
            if (next >= candidate) break;
            candidate = next;
        }
        if (best_distance == 0) return 0;
        *distance = best_distance;
        return best;
    }

private:
    uint32_t hash(size_t pos) const {
        const uint32_t v = (uint32_t(data_[pos]) << 16) | (uint32_t(data_[pos + 1]) << 8) | data_[pos + 2];
        return (v * 2654435761u) >> (32 - kHashBits);
    }

    static unsigned match_length(const uint8_t* a, const uint8_t* b, unsigned max_len) {
        unsigned len = 0;
        while (len + 8 <= max_len) {
            uint64_t x, y;
            std::memcpy(&x, a + len, 8);
            std::memcpy(&y, b + len, 8);
            const uint64_t diff = x ^ y;
            if (diff != 0) return len + static_cast<unsigned>(__builtin_ctzll(diff) / 8);
            len += 8;
        }
        while (len < max_len && a[len] == b[len]) ++len;
        return len;
    }

    const uint8_t* data_;
    size_t size_;
    size_t window_;
    size_t mask_;
    unsigned min_match_;
    unsigned nice_;
    unsigned max_chain_;
    unsigned max_lazy_;
    std::vector<int32_t> head_;
    std::vector<int32_t> prev_;
    size_t next_insert_ = 0;
};

void lz77_block(MatchFinder& finder, const uint8_t* data, size_t begin, size_t end, bool use_lz77, bool lazy,
                std::vector<Symbol>& symbols) {
    symbols.clear();
    if (!use_lz77) {
        for (size_t pos = begin; pos < end; ++pos) symbols.push_back(data[pos]);
        return;
    }
    size_t pos = begin;
    while (pos < end) {
        if (pos > 0) finder.insert_until(pos - 1);
        unsigned distance = 0;
        unsigned length = finder.find(pos, end, &distance);
        if (lazy && length >= finder.min_match() && length <= finder.max_lazy() && length < kMaxMatch &&
            pos + 1 < end) {
            finder.insert_until(pos);
            unsigned next_distance = 0;
            const unsigned next_length = finder.find(pos + 1, end, &next_distance);
            if (next_length > length + 1) {
                symbols.push_back(data[pos]);
                ++pos;
                length = next_length;
                distance = next_distance;
            }
        }
        if (length >= finder.min_match()) {
            symbols.push_back((static_cast<Symbol>(length) << 16) | distance);
            pos += length;
        } else {
            symbols.push_back(data[pos]);
            ++pos;
        }
    }
}

// The block size LodePNG's rule gives a chunk: an eighth of it plus 8, clamped to 64 KiB .. 256 KiB.
size_t block_bytes(size_t size) {
    const size_t eighth = size / 8;
    return eighth > kMinBlock - 9 ? std::min(eighth + 8, kMaxBlock) : kMinBlock;
}

}  // namespace

size_t deflated_bound(size_t size) {
    // A dynamic block's header: 17 bits of counts, 19 code-length codes of 3 bits and at most
    // 316 code lengths of 7 bits each; 64 bytes more for the end-of-block code and alignment.
    constexpr size_t kBlockHeaderBytes = (17 + 19 * 3 + 316 * 7) / 8 + 64;
    const size_t block = block_bytes(size);
    const size_t blocks = std::max<size_t>((size + block - 1) / block, 1);
    return size + (size + 7) / 8 + blocks * kBlockHeaderBytes + 5;
}

size_t deflate_working_bytes(size_t size, const LodePNGCompressSettings& settings) {
    return (size_t(1) << kHashBits) * sizeof(int32_t) + size_t(settings.windowsize) * sizeof(int32_t) +
           std::min(size, block_bytes(size)) * sizeof(Symbol);
}

size_t deflate_streamed_bytes(size_t size) {
    // The accumulator carries fewer than 32 bits from one block into the next.
    return deflated_bound(std::min(size, block_bytes(size))) + 4;
}

unsigned deflate_chunk(ByteBuffer& out, const uint8_t* in, size_t size,
                       const LodePNGCompressSettings& settings, bool final,
                       const std::function<void(ByteBuffer&)>& after_block) {
    if (settings.btype != 2) return 61;
    if (settings.windowsize == 0 || settings.windowsize > 32768 || (settings.windowsize & (settings.windowsize - 1))) {
        return 60;  // LodePNG's code for an invalid window size
    }
    const size_t block = block_bytes(size);
    const size_t blocks = std::max<size_t>((size + block - 1) / block, 1);
    MatchFinder finder(in, size, settings);
    std::vector<Symbol> symbols;
    symbols.reserve(std::min(size, block));
    // Filtered image data rarely deflates worse than 2:1; a buffer emptied after every block
    // is given room for the worst block at once, so that it never grows.
    BitWriter bits(out, after_block ? deflate_streamed_bytes(size) : size / 2 + 1024);
    for (size_t b = 0; b < blocks; ++b) {
        const size_t begin = b * block;
        const size_t end = std::min(size, begin + block);
        lz77_block(finder, in, begin, end, settings.use_lz77 != 0, settings.lazymatching != 0, symbols);
        if (unsigned e = write_dynamic_block(bits, symbols, final && b + 1 == blocks)) return e;
        if (after_block) after_block(out);
    }
    if (!final) {
        // An empty stored block brings the chunk to a byte boundary so that the next chunk's
        // blocks can simply follow its bytes.
        bits.put(0, 3);
        bits.align();
        const uint8_t stored[4] = {0x00, 0x00, 0xFF, 0xFF};
        bits.bytes(stored, 4);
    } else {
        bits.align();
    }
    return 0;
}

}  // namespace kr::png
