/*
 * Checks how a 16-bit map is written into a named section as four floats per texel, with the rows
 * in reverse order. Each test creates a ClientSection, passes its name to write_section and then
 * reads the result through the client's own bytes. Filling those bytes with a pattern beforehand
 * shows what a call left alone.
 */
#include "image/map_section.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "client_section.h"
#include "core/error.h"

namespace {

using korrin_test::ClientSection;

// Copies rather than casting the pointer, which avoids alignment and aliasing trouble. The caller
// must make sure count * 4 bytes are readable.
std::vector<float> floats_of(const uint8_t* bytes, size_t count) {
    std::vector<float> out(count);
    std::memcpy(out.data(), bytes, count * 4);
    return out;
}

TEST(MapSection, SectionBytesIsTakenIn64Bits) {
    // 16384 x 16384 x 16 is 2^32, which would wrap to 0 in 32 bits.
    EXPECT_EQ(kr::pipeline::section_bytes(16384, 16384), 4294967296ull);
    EXPECT_EQ(kr::pipeline::section_bytes(3, 2), 96u);
    EXPECT_EQ(kr::pipeline::section_bytes(0, 5), 0u);
}

TEST(MapSection, OneChannelMapBottomRowFirst) {
    kr::MapU16 map(2, 2, 1);
    map.codes = {0, 65535, 32768, 1};  // top row, then bottom row
    ClientSection client("map1", 2 * 2 * 16 + 4);
    std::memset(client.bytes(), 0xab, 2 * 2 * 16 + 4);
    kr::pipeline::write_section(client.name(), map, 2);
    const float half = static_cast<float>(32768.0 / 65535.0), tiny = static_cast<float>(1.0 / 65535.0);
    // The bottom row {32768, 1} comes first. Each single code fills three floats and the fourth is
    // 1.
    const std::vector<float> expected = {half, half, half, 1, tiny, tiny, tiny, 1, 0, 0, 0, 1, 1, 1, 1, 1};
    EXPECT_EQ(floats_of(client.bytes(), 16), expected);
    EXPECT_NEAR(half, 0.5000076, 1e-7);
    EXPECT_NEAR(tiny, 1.5259022e-05, 1e-12);
    EXPECT_EQ(client.bytes()[64], 0xab) << "bytes past the map are the client's";
}

TEST(MapSection, ThreeChannelRowsOnManyThreads) {
    const int w = 37, h = 41;
    kr::MapU16 map(w, h, 3);
    // A multiplicative mix gives repeatable, scattered codes, so swapped texels or channels are
    // noticed.
    for (size_t i = 0; i < map.codes.size(); ++i) map.codes[i] = static_cast<uint16_t>(i * 2654435761u >> 16);
    ClientSection client("map3", kr::pipeline::section_bytes(w, h));
    kr::pipeline::write_section(client.name(), map, 4);
    const std::vector<float> got = floats_of(client.bytes(), static_cast<size_t>(w) * h * 4);
    for (int r = 0; r < h; ++r) {
        for (int x = 0; x < w; ++x) {
            // Row 0 of the section reads map row 40, the last of 41.
            const size_t src = (static_cast<size_t>(h - 1 - r) * w + x) * 3;
            const size_t dst = (static_cast<size_t>(r) * w + x) * 4;
            for (int c = 0; c < 3; ++c) {
                ASSERT_EQ(got[dst + c], static_cast<float>(map.codes[src + c] / 65535.0)) << r << " " << x;
            }
            ASSERT_EQ(got[dst + 3], 1.0f);
        }
    }
}

TEST(MapSection, RefusalsWriteNothing) {
    ClientSection client("refuse", 64);
    std::memset(client.bytes(), 0x11, 64);
    kr::MapU16 map(2, 2, 1);
    map.codes = {1, 2, 3, 4};
    // One byte short of 2 x 2 x 16.
    client.shrink(63);
    try {
        kr::pipeline::write_section(client.name(), map, 1);
        ADD_FAILURE();
    } catch (const kr::Error& e) {
        EXPECT_EQ(std::string(e.what()), "the section " + client.name() + " does not hold 64 bytes");
    }
    EXPECT_THROW(kr::pipeline::write_section(client.name(), kr::MapU16(1, 1, 2), 1), kr::Error);
    kr::MapU16 broken(2, 2, 3);
    // 11 codes where 2 x 2 x 3 requires 12.
    broken.codes.pop_back();
    EXPECT_THROW(kr::pipeline::write_section(client.name(), broken, 1), kr::Error);
    // A map of width 0 opens and closes the section and leaves it as it was.
    kr::pipeline::write_section(client.name(), kr::MapU16(0, 5, 3), 1);
    for (int i = 0; i < 63; ++i) ASSERT_EQ(client.bytes()[i], 0x11);
}

}  // namespace
