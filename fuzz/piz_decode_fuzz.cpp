// The PIZ chunk decoder on arbitrary bytes. The first four bytes choose the chunk's shape
// (width, lines, channel count, and one bit per channel for 1 or 2 words per sample); the rest
// is the chunk. A refusal is a kr::PizError; a decoded chunk has exactly its raw size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "image/piz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const int width = 1 + (data[0] | (data[1] & 0x0f) << 8);  // 1 to 4096
    const int lines = 1 + (data[1] >> 4) * 31 / 15;            // 1 to 32, odd counts included
    const int channels = 1 + (data[2] & 7);
    std::vector<int> words;
    for (int c = 0; c < channels; ++c) words.push_back((data[3] >> c) & 1 ? 2 : 1);
    const std::vector<uint8_t> chunk(data + 4, data + size);
    std::vector<uint8_t> out;
    try {
        out = kr::decode_piz(chunk.data(), chunk.size(), width, lines, words);
    } catch (const kr::PizError&) {
        return 0;
    }
    uint64_t expected = 0;
    for (const int w : words) expected += uint64_t(width) * uint64_t(lines) * uint64_t(w) * 2;
    if (out.size() != expected) {
        std::fprintf(stderr, "decode_piz returned %zu bytes for a chunk of %llu\n", out.size(),
                     static_cast<unsigned long long>(expected));
        std::abort();
    }
    return 0;
}
