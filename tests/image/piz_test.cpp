#include "image/piz.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Most-significant-bit-first bit string ("0110...") to bytes, zero-padded.
std::vector<uint8_t> bits_to_bytes(const std::string& bits) {
    std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i) {
        if (bits[i] == '1') out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    }
    return out;
}

std::string field(uint32_t value, int width) {
    std::string s;
    for (int i = width - 1; i >= 0; --i) s += (value >> i) & 1 ? '1' : '0';
    return s;
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A Huffman block: 20-byte header, the code-length table (6-bit fields as a bit string) and the
// coded bits. Header fields are taken from the parts unless overridden.
struct Huffman {
    uint32_t im = 5, iM = 6;
    std::string table = field(1, 6) + field(1, 6);  // symbols 5 and 6 (the run symbol) of length 1
    std::string data = "01" + field(3, 8);          // 5, then the run symbol: "repeat it 3 times"
    int64_t table_bytes = -1, bit_count = -1;
    uint32_t reserved = 0;
    std::vector<uint8_t> tail;

    std::vector<uint8_t> build() const {
        const std::vector<uint8_t> t = bits_to_bytes(table), d = bits_to_bytes(data);
        std::vector<uint8_t> out;
        put_u32(out, im);
        put_u32(out, iM);
        put_u32(out, table_bytes < 0 ? static_cast<uint32_t>(t.size()) : static_cast<uint32_t>(table_bytes));
        put_u32(out, bit_count < 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(bit_count));
        put_u32(out, reserved);
        out.insert(out.end(), t.begin(), t.end());
        out.insert(out.end(), d.begin(), d.end());
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    }
};

std::string huffman_error(const std::vector<uint8_t>& bytes, uint64_t count) {
    try {
        kr::decode_piz_huffman(bytes.data(), bytes.size(), count);
    } catch (const kr::PizError& e) {
        return e.what();
    }
    return "";
}

TEST(PizHuffman, DecodesValuesAndRuns) {
    const std::vector<uint8_t> bytes = Huffman().build();
    EXPECT_EQ(kr::decode_piz_huffman(bytes.data(), bytes.size(), 4), (std::vector<uint16_t>{5, 5, 5, 5}));
    // Two 2-bit codes (00 for 5, 01 for the run symbol 6) and a long-zero-run table field.
    Huffman h;
    h.im = 3;
    h.iM = 300;
    // 3: length 2; symbols 4..299 have no code (two long zero runs, 261 + 35); 300 (run): 2.
    h.table = field(2, 6) + field(63, 6) + field(255, 8) + field(63, 6) + field(29, 8) + field(2, 6);
    h.data = "00" + std::string("01") + field(0, 8) + "00";
    const std::vector<uint8_t> b2 = h.build();
    EXPECT_EQ(kr::decode_piz_huffman(b2.data(), b2.size(), 2), (std::vector<uint16_t>{3, 3}));
}

TEST(PizHuffman, MalformedBlocks) {
    std::vector<std::pair<Huffman, std::string>> cases;
    auto add = [&](const std::function<void(Huffman&)>& edit, const std::string& message) {
        Huffman h;
        edit(h);
        cases.emplace_back(h, message);
    };
    add([](Huffman& h) { h.im = 6; }, "invalid Huffman header");
    add([](Huffman& h) { h.iM = 65537; }, "invalid Huffman header");
    add([](Huffman& h) { h.reserved = 1; }, "invalid Huffman header");
    add([](Huffman& h) { h.table_bytes = 49155; }, "invalid Huffman header");
    add([](Huffman& h) { h.table_bytes = 40; }, "truncated PIZ stream");
    add([](Huffman& h) { h.bit_count = 200; }, "truncated PIZ stream");
    add([](Huffman& h) { h.tail = {0}; }, "trailing Huffman bytes");
    add([](Huffman& h) { h.table = field(1, 6) + field(0, 6); }, "missing Huffman run symbol");
    add([](Huffman& h) { h.table = field(63, 6) + field(250, 8); }, "Huffman zero run overflow");
    add([](Huffman& h) { h.table = field(1, 6) + field(60, 6); }, "Huffman zero run overflow");
    add([](Huffman& h) { h.table += "0000000000"; }, "invalid Huffman table size");
    add([](Huffman& h) { h.table += "0001"; }, "nonzero Huffman padding");
    add([](Huffman& h) { h.table = field(1, 6) + "01"; }, "truncated Huffman bits");
    add([](Huffman& h) {
        h.iM = 7;
        h.table = field(1, 6) + field(1, 6) + field(1, 6);
    }, "oversubscribed Huffman table");
    add([](Huffman& h) { h.table = field(1, 6) + field(2, 6); }, "overlapping Huffman prefixes");
    add([](Huffman& h) {
        h.table = field(2, 6) + field(2, 6);  // codes 00 and 01; 11 is no code
        h.data = "11";
    }, "invalid Huffman code");
    // A run before any value.
    add([](Huffman& h) { h.data = std::string("1").append(field(1, 8)); }, "invalid Huffman repeat");
    add([](Huffman& h) { h.data = "01" + field(4, 8); }, "invalid Huffman repeat");  // one value too many
    add([](Huffman& h) { h.data = "00000"; }, "excess Huffman output");
    add([](Huffman& h) { h.data = "01" + field(3, 4); }, "truncated Huffman bits");  // run count cut short
    add([](Huffman& h) {
        h.table = field(2, 6) + field(2, 6);
        h.data = "0";  // half a 2-bit code
    }, "truncated Huffman bits");
    add([](Huffman& h) { h.data = "01" + field(2, 8); }, "short Huffman output");
    add([](Huffman& h) { h.data = ""; }, "short Huffman output");
    add([](Huffman& h) {
        h.bit_count = 10;
        h.data = "01" + field(3, 8) + "1";  // a set bit after the last counted one
    }, "nonzero Huffman padding");
    for (const auto& [h, message] : cases) EXPECT_EQ(huffman_error(h.build(), 4), message) << message;
    EXPECT_EQ(huffman_error({1, 2, 3}, 4), "truncated PIZ stream");
}

TEST(PizHuffman, ClaimedCountDoesNotDecideTheAllocation) {
    // A 10-bit block cannot produce 2^26 values; it must fail as short without first reserving
    // 128 MiB for them.
    const std::vector<uint8_t> bytes = Huffman().build();
    EXPECT_EQ(huffman_error(bytes, uint64_t{1} << 26), "short Huffman output");
}

// A PIZ chunk: bitmap range and bytes, then the Huffman block.
std::vector<uint8_t> piz_chunk(uint16_t min_nonzero, uint16_t max_nonzero, const std::vector<uint8_t>& bitmap,
                               const std::vector<uint8_t>& huffman) {
    std::vector<uint8_t> out;
    out.reserve(8 + bitmap.size() + huffman.size());
    for (const uint16_t v : {min_nonzero, max_nonzero}) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    }
    out.insert(out.end(), bitmap.begin(), bitmap.end());
    put_u32(out, static_cast<uint32_t>(huffman.size()));
    out.insert(out.end(), huffman.begin(), huffman.end());
    return out;
}

std::string piz_error(const std::vector<uint8_t>& bytes, int width, int lines, const std::vector<int>& words) {
    try {
        kr::decode_piz(bytes.data(), bytes.size(), width, lines, words);
    } catch (const kr::PizError& e) {
        return e.what();
    }
    return "";
}

// Indexes 1, 1 of the inverse table as a Huffman block: symbol 1, run symbol 2.
std::vector<uint8_t> ones(int n) {
    Huffman h;
    h.im = 1;
    h.iM = 2;
    h.data = "01" + field(static_cast<uint32_t>(n - 1), 8);
    return h.build();
}

TEST(Piz, MapsIndexesThroughTheBitmap) {
    // The bitmap holds 0x3c00 (half 1.0): index 1 stands for it. Two samples of one line: the
    // wavelet on a 2 x 1 block is the identity, so both come out as 0x3c00.
    const std::vector<uint8_t> chunk = piz_chunk(0x780, 0x780, {0x01}, ones(2));
    EXPECT_EQ(kr::decode_piz(chunk.data(), chunk.size(), 2, 1, {1}), (std::vector<uint8_t>{0x00, 0x3c, 0x00, 0x3c}));
}

TEST(Piz, MalformedChunks) {
    const std::vector<uint8_t> good = piz_chunk(0x780, 0x780, {0x01}, ones(2));
    const struct {
        std::vector<uint8_t> bytes;
        int width, lines;
        std::vector<int> words;
        std::string message;
    } cases[] = {
        {good, 0, 1, {1}, "invalid PIZ dimensions/channel count"},
        {good, 2, 0, {1}, "invalid PIZ dimensions/channel count"},
        {good, 2, 33, {1}, "invalid PIZ dimensions/channel count"},
        {good, 2, 1, {}, "invalid PIZ dimensions/channel count"},
        {good, 2, 1, std::vector<int>(1025, 1), "invalid PIZ dimensions/channel count"},
        {good, 2, 1, {3}, "invalid PIZ channel word size"},
        {good, 16384, 32, std::vector<int>(128, 1), "short Huffman output"},  // exactly 2^26 values pass
        {good, 16384, 32, std::vector<int>(129, 1), "PIZ chunk exceeds 128 MiB resource limit"},
        {{1, 2, 3}, 2, 1, {1}, "truncated PIZ stream"},
        {piz_chunk(8192, 8192, {}, {}), 2, 1, {1}, "invalid PIZ bitmap range"},
        {piz_chunk(5, 4, {}, {}), 2, 1, {1}, "invalid PIZ bitmap range"},
        {piz_chunk(0, 0, {0x01}, ones(2)), 2, 1, {1}, "PIZ bitmap explicitly encodes zero"},
        {piz_chunk(0x780, 0x781, {}, {}), 2, 1, {1}, "truncated PIZ stream"},
        {std::vector<uint8_t>(good.begin(), good.begin() + 6), 2, 1, {1}, "truncated PIZ stream"},
        {std::vector<uint8_t>(good.begin(), good.end() - 1), 2, 1, {1}, "truncated PIZ stream"},
        {[&] { auto b = good; b.push_back(0); return b; }(), 2, 1, {1}, "trailing PIZ chunk bytes"},
        // An empty bitmap leaves only value 0 (one entry); index 1 is outside the table.
        {piz_chunk(8191, 0, {}, ones(2)), 2, 1, {1}, "PIZ wavelet index outside inverse LUT"},
    };
    for (const auto& c : cases) EXPECT_EQ(piz_error(c.bytes, c.width, c.lines, c.words), c.message) << c.message;
}

}  // namespace
