/*
 * Checks kr::png::deflate_chunk and korrin_test::parallel_zlib by inflating what they write with
 * zlib and comparing it with the input. Most tests build data from a fixed seed, compress it
 * through LodePNGCompressSettings and then look at the stream's block counts, checksum or size.
 * The block counts matter because chunks are compressed apart and joined: a chunk that is not the
 * last must end on a byte boundary and leave the final-block flag unset. The seeds keep the inputs
 * the same from run to run.
 */
#include "image/deflate.h"

#include <gtest/gtest.h>
#include <lodepng.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "image/png_encode.h"
#include "parallel_zlib.h"

namespace {

// Image-like bytes: small differences with runs and repeats, so LZ77 finds matches.
std::vector<uint8_t> sample_bytes(size_t size, uint32_t seed) {
    // Each pass draws a run of 1 to 40 bytes and one of three kinds: zeros, values 0 to 4, or a
    // copy from 300 bytes back. Before index 300 the copy reads i / 2 instead, so index 299 takes
    // byte 149 and the read never goes below the start.
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    // The outer loop has no step of its own; the inner loop advances i and stops at size even in
    // the middle of a run.
    for (size_t i = 0; i < size;) {
        const size_t run = 1 + random() % 40;
        const int kind = static_cast<int>(random() % 3);
        for (size_t k = 0; k < run && i < size; ++k, ++i) {
            bytes[i] = kind == 0 ? 0 : kind == 1 ? static_cast<uint8_t>(random() % 5) : bytes[i >= 300 ? i - 300 : i / 2];
        }
    }
    return bytes;
}

struct Inflated {
    std::vector<uint8_t> data;
    int blocks = 0;        // Deflate blocks seen
    int final_blocks = 0;  // blocks decoded with BFINAL set
    // Set only when zlib reached the end of the stream, with a matching checksum, and left no
    // input over.
    bool ok = false;
};

// zlib, an independent inflater, stopping at every block boundary to count blocks.
Inflated inflate_counting_blocks(const uint8_t* stream, size_t size, size_t expected_size) {
    Inflated result;
    // The spare byte lets a stream that inflates to too much show up as a wrong size. It also
    // gives zlib a real output pointer when the expected size is 0.
    result.data.resize(expected_size + 1);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return result;
    z.next_in = const_cast<uint8_t*>(stream);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = result.data.data();
    z.avail_out = static_cast<uInt>(result.data.size());
    bool header_done = false;
    bool in_final = false;
    int status = Z_OK;
    // A damaged or cut stream ends the loop too, because zlib then returns an error or Z_BUF_ERROR
    // instead of Z_OK, and ok stays false.
    while (status == Z_OK) {
        status = inflate(&z, Z_BLOCK);
        // zlib sets 64 in data_type while it is in the last block, and 128 when it has stopped
        // right after a block or after the stream header.
        if (z.data_type & 64) in_final = true;
        if ((z.data_type & 128) && status != Z_STREAM_END) {
            // The first such stop comes after the two-byte zlib header, not after a block, so it
            // is not counted.
            if (!header_done) {
                header_done = true;
            } else {
                ++result.blocks;
                result.final_blocks += in_final;
            }
        }
    }
    // The final block's end was counted when inflate stopped after it, before the trailer.
    if (status == Z_STREAM_END) result.ok = z.avail_in == 0;
    result.data.resize(z.total_out);
    inflateEnd(&z);
    return result;
}

std::vector<uint8_t> run_parallel_zlib(const std::vector<uint8_t>& in, int threads, unsigned* error = nullptr) {
    LodePNGCompressSettings settings;
    lodepng_compress_settings_init(&settings);
    // The thread count travels as a pointer to the parameter, which stays alive until the call
    // returns.
    settings.custom_context = &threads;
    unsigned char* out = nullptr;
    size_t size = 0;
    const unsigned e = korrin_test::parallel_zlib(&out, &size, in.data(), in.size(), &settings);
    if (error) *error = e;
    std::vector<uint8_t> bytes(out, out + size);
    std::free(out);
    return bytes;
}

TEST(ParallelDeflate, ChunksBlocksAndTrailer) {
    struct Case { size_t size; int blocks; };
    // The counts add up chunk by chunk: 8,388,609 bytes give 16 + 1 for each of two full chunks
    // and 1 for the last byte, 35 in all. A full chunk of 4,194,304 bytes in 16 blocks averages
    // 262,144 bytes a block.
    const Case cases[] = {
        {8388608, 16 + 1 + 16},           // two full chunks: 16 blocks each, one stored block between
        {8388609, 16 + 1 + 16 + 1 + 1},   // a third chunk of one byte, one final block
        {4194304, 16},                    // one final chunk, no stored block
        {100000, 2},                      // blocks of at most 65,536 bytes
        {1, 1},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> in = sample_bytes(c.size, static_cast<uint32_t>(c.size));
        const std::vector<uint8_t> stream = run_parallel_zlib(in, 0);
        // Two header bytes and four checksum bytes are the least a stream can have, and the
        // indexes below rely on them.
        ASSERT_GE(stream.size(), 6u);
        EXPECT_EQ(stream[0], 0x78);
        EXPECT_EQ(stream[1], 0x01);
        const Inflated back = inflate_counting_blocks(stream.data(), stream.size(), in.size());
        EXPECT_TRUE(back.ok) << c.size;
        EXPECT_EQ(back.data, in) << c.size;
        EXPECT_EQ(back.blocks, c.blocks) << c.size;
        EXPECT_EQ(back.final_blocks, 1) << c.size;
        const uint32_t adler = static_cast<uint32_t>(::adler32(::adler32(0, nullptr, 0), in.data(), static_cast<uInt>(in.size())));
        const size_t n = stream.size();
        // The trailer holds the checksum high byte first. The top byte is widened to uint32_t
        // before the shift because shifting it by 24 as an int could reach the sign bit.
        EXPECT_EQ((uint32_t(stream[n - 4]) << 24) | (stream[n - 3] << 16) | (stream[n - 2] << 8) | stream[n - 1], adler);
    }
}

TEST(ParallelDeflate, NonFinalChunkEndsWithAnEmptyStoredBlock) {
    const std::vector<uint8_t> in = sample_bytes(300000, 4);
    LodePNGCompressSettings settings;
    lodepng_compress_settings_init(&settings);
    kr::png::ByteBuffer open, closed;
    ASSERT_EQ(kr::png::deflate_chunk(open, in.data(), in.size(), settings, false), 0u);
    ASSERT_EQ(kr::png::deflate_chunk(closed, in.data(), in.size(), settings, true), 0u);
    ASSERT_GT(open.size(), 4u);
    // An empty stored block ends with its length 0 and the complement 0xFFFF, aligned to a whole
    // byte, so the next chunk's bytes can follow directly.
    EXPECT_EQ(std::vector<uint8_t>(open.data() + open.size() - 4, open.data() + open.size()),
              (std::vector<uint8_t>{0x00, 0x00, 0xFF, 0xFF}));
    // Raw inflate of the final form gives the input back and uses all of it.
    std::vector<uint8_t> back(in.size());
    z_stream z{};
    // Negative window bits select raw deflate, since a chunk carries neither the zlib header nor
    // the checksum.
    ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
    z.next_in = closed.data();
    z.avail_in = static_cast<uInt>(closed.size());
    z.next_out = back.data();
    z.avail_out = static_cast<uInt>(back.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u);
    inflateEnd(&z);
    EXPECT_EQ(back, in);

    settings.btype = 1;
    kr::png::ByteBuffer refused;
    EXPECT_EQ(kr::png::deflate_chunk(refused, in.data(), in.size(), settings, true), 61u);
    settings.btype = 2;
    int threads = 1;
    settings.btype = 0;
    settings.custom_context = &threads;
    // Both outputs start with junk, so the checks below prove that a refused call resets them to
    // null and 0.
    unsigned char* out = reinterpret_cast<unsigned char*>(1);
    size_t size = 7;
    EXPECT_EQ(korrin_test::parallel_zlib(&out, &size, in.data(), in.size(), &settings), 61u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);
}

// Data shapes that stress the matcher: endless runs, no matches at all, period-3 patterns
// whose hashes collide, and a window large enough for the longest distance codes.
TEST(ParallelDeflate, AnyDataInflatesBack) {
    std::mt19937 random(12);
    std::vector<uint8_t> noise(300000);
    for (auto& b : noise) b = static_cast<uint8_t>(random());
    std::vector<uint8_t> period(200000);
    // The added i / 90000 shifts the letters at 90,000 and 180,000, so the repeating text goes
    // from "abq" to "bcr" to "cds".
    for (size_t i = 0; i < period.size(); ++i) period[i] = static_cast<uint8_t>("abq"[i % 3] + (i / 90000));
    std::vector<uint8_t> far(1 << 20);
    // After 40,000 random bytes each byte repeats the one 32,768 back, the longest distance
    // deflate can code; index 40,000 copies index 7,232.
    for (size_t i = 0; i < far.size(); ++i) far[i] = i < 40000 ? static_cast<uint8_t>(random()) : far[i - 32768];
    struct Case { const char* name; std::vector<uint8_t> data; unsigned window; unsigned lazy; };
    const Case cases[] = {
        {"zeros over a chunk boundary", std::vector<uint8_t>(4194305, 0), 2048, 1},
        {"noise", noise, 2048, 1},
        {"period 3", period, 2048, 1},
        {"period 3 without lazy matching", period, 2048, 0},
        {"32 KiB distances", far, 32768, 1},
        {"empty", {}, 2048, 1},
    };
    for (const Case& c : cases) {
        LodePNGCompressSettings settings;
        // custom_context keeps lodepng's null default here, so these calls name no thread count.
        lodepng_compress_settings_init(&settings);
        settings.windowsize = c.window;
        settings.lazymatching = c.lazy;
        unsigned char* out = nullptr;
        size_t size = 0;
        ASSERT_EQ(korrin_test::parallel_zlib(&out, &size, c.data.data(), c.data.size(), &settings), 0u) << c.name;
        const Inflated back = inflate_counting_blocks(out, size, c.data.size());
        std::free(out);
        EXPECT_TRUE(back.ok) << c.name;
        EXPECT_EQ(back.data, c.data) << c.name;
        EXPECT_EQ(back.final_blocks, 1) << c.name;
    }
}

TEST(ParallelDeflate, SameBytesForAnyThreadCount) {
    // Three full chunks and a short fourth, so 3 threads must share unevenly and 8 outnumber the
    // chunks.
    const std::vector<uint8_t> in = sample_bytes(3 * 4194304 + 12345, 8);
    const std::vector<uint8_t> one = run_parallel_zlib(in, 1);
    EXPECT_EQ(run_parallel_zlib(in, 8), one);
    EXPECT_EQ(run_parallel_zlib(in, 3), one);
}

}  // namespace

namespace {

// deflate_chunk's output for shapes that cost it the most: no matches at all, and short
// matches at random far distances (the longest distance codes, each between fresh literals).
TEST(ParallelDeflate, OutputStaysWithinItsBound) {
    std::mt19937 random(31);
    std::vector<uint8_t> noise(kr::png::kDeflateChunkBytes);
    for (auto& b : noise) b = static_cast<uint8_t>(random());
    std::vector<uint8_t> far_triples(1 << 20);
    for (size_t i = 0; i < far_triples.size();) {
        // A source lies 1 to 32,767 bytes back, and one random byte after each triple keeps
        // neighbouring matches from joining. Where the source is under three bytes back, from + 3
        // <= i fails at first and random bytes fill in.
        const size_t from = i > 3 ? i - 1 - random() % std::min<size_t>(i - 3, 32767) : 0;
        for (int k = 0; k < 3 && i < far_triples.size(); ++k, ++i)
            far_triples[i] = i >= 3 && from + 3 <= i ? far_triples[from + k] : static_cast<uint8_t>(random());
        if (i < far_triples.size()) far_triples[i++] = static_cast<uint8_t>(random());
    }
    struct Case { const char* name; std::vector<uint8_t> data; bool final; };
    const Case cases[] = {
        {"noise, a whole chunk", noise, false},
        {"noise, the last chunk", std::vector<uint8_t>(noise.begin(), noise.begin() + 70001), true},
        {"far three-byte matches", far_triples, false},
        {"one byte", {7}, true},
        {"empty", {}, true},
    };
    for (const Case& c : cases) {
        LodePNGCompressSettings settings;
        lodepng_compress_settings_init(&settings);
        settings.windowsize = 32768;
        kr::png::ByteBuffer out;
        ASSERT_EQ(kr::png::deflate_chunk(out, c.data.data(), c.data.size(), settings, c.final), 0u) << c.name;
        EXPECT_LE(out.size(), kr::png::deflated_bound(c.data.size())) << c.name;
        // Noise cannot shrink, so the bound is not far above what a chunk really takes.
        if (c.data.size() > 65536) {
            // For the 70,001-byte case the bound may be at most 78,751 + 65,536 = 144,287.
            EXPECT_LE(kr::png::deflated_bound(c.data.size()), c.data.size() * 9 / 8 + 65536);
        }
    }
}

}  // namespace
