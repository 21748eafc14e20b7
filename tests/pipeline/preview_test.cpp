/*
 * Checks that a bake's Normal and hit maps are turned into a small RGBA preview, region by region,
 * in a client's shared section and in a file. Most tests make a synthetic bake whose codes tell
 * the texel position, hand regions of it to a sink, then read the client's bytes or the file back.
 * The section starts with a 64-byte header and the pixels follow; the file holds pixels alone. The
 * pixel rule is restated independently in expected_image, so the sinks are compared with a second
 * calculation.
 */
#include "pipeline/preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/error.h"
#include "image/client_section.h"

namespace {

using korrin_test::ClientSection;
using kr::BakeRegion;
using kr::NormalBakeResult;

// Copies the bytes rather than casting the pointer, so neither alignment nor aliasing matters; the
// value is read in the host's byte order.
uint32_t u32_at(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A bake result whose Normal codes encode the texel position, so every preview pixel shows
// which texel it sampled: R = tx, G = ty (high bytes), B = 7; hit on texels with even tx.
NormalBakeResult position_result(int w, int h) {
    NormalBakeResult result;
    result.normal = kr::MapU16(w, h, 3);
    result.hit.assign(static_cast<size_t>(w) * h, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const size_t t = static_cast<size_t>(y) * w + x;
            // Positions wrap at 256, so in a 4096-texel map columns 0 and 256 carry the same R.
            result.normal.codes[t * 3 + 0] = static_cast<uint16_t>((x % 256) << 8);
            // The low byte is full so that truncating and rounding give different answers: at y =
            // 3 the code is 0x03ff, whose high byte is 3, while rounding to 8 bits would give 4.
            result.normal.codes[t * 3 + 1] = static_cast<uint16_t>((y % 256) << 8 | 0xff);
            result.normal.codes[t * 3 + 2] = 7 << 8;
            result.hit[t] = x % 2 == 0;
        }
    }
    return result;
}

// The process id keeps test programs running side by side apart, while the same name gives the
// same path again within one process.
std::filesystem::path temp_file(const char* name) {
    return std::filesystem::temp_directory_path() / (std::string("korrin-preview-") + std::to_string(::getpid()) + name);
}

// A file that cannot be opened gives an empty vector, so a missing file fails the comparison with
// a non-empty image.
std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// An empty string means nothing was thrown. Only kr::Error is caught; any other exception reaches
// the test framework and fails the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const kr::Error& e) {
        return e.what();
    }
    return "";
}

TEST(SectionPreviewSink, HeaderAndSequence) {
    ClientSection client("preview", 64 + 8 * 4 * 4 + 10);
    // The non-zero fill makes the zero checks below meaningful: the sink itself has to clear the
    // rest of the header and the pixels.
    std::memset(client.bytes(), 0xee, 64 + 8 * 4 * 4 + 10);
    kr::pipeline::SectionPreviewSink sink(client.name(), 8, 4, 16, 8);
    const uint8_t* b = client.bytes();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 4), "KRPV");
    EXPECT_EQ(u32_at(b + 4), 8u);
    EXPECT_EQ(u32_at(b + 8), 4u);
    EXPECT_EQ(u32_at(b + 12), 0u);
    EXPECT_TRUE(std::all_of(b + 16, b + 64 + 8 * 4 * 4, [](uint8_t v) { return v == 0; }));
    EXPECT_EQ(b[64 + 8 * 4 * 4], 0xee) << "bytes beyond the preview are the client's";

    const NormalBakeResult result = position_result(16, 8);
    sink.write(BakeRegion{0, 0, 4, 4}, result);
    // Each preview pixel samples every second texel, (0, 0), (2, 0) and so on, so texel (1, 1) is
    // never looked at.
    sink.write(BakeRegion{1, 1, 1, 1}, result);  // covers no preview pixel, still bumps
    sink.write(BakeRegion{4, 4, 12, 4}, result);
    // Three writes leave the sequence at 6, two steps for each.
    EXPECT_EQ(sink.sequence(), 6u);
    EXPECT_EQ(u32_at(b + 12), 6u);
}

// A client that cuts its preview section down mid-bake: the next region fails with an error,
// where a store through a mapped view would have killed korrin with SIGBUS.
TEST(SectionPreviewSink, ShrunkSectionFailsTheNextWrite) {
    ClientSection client("shrunk", 64 + 8 * 4 * 4);
    kr::pipeline::SectionPreviewSink sink(client.name(), 8, 4, 16, 8);
    const NormalBakeResult result = position_result(16, 8);
    sink.write(BakeRegion{0, 0, 4, 4}, result);
    client.shrink(32);
    // An 8 x 4 preview needs 64 + 128 = 192 bytes; the text is the one the constructor gives for a
    // section too small from the start.
    EXPECT_EQ(error_of([&] { sink.write(BakeRegion{4, 4, 12, 4}, result); }),
              "the section " + client.name() + " does not hold " + std::to_string(64 + 8 * 4 * 4) + " bytes");
}

TEST(PreviewSinks, SizesAreBounded) {
    ClientSection client("bounds", 64 + 16);
    const std::string message = "the preview size must be 1 to 16384 pixels per side";
    // The section holds only 80 bytes, so getting the size message for 16385 x 1 also shows that
    // the sides are checked before the section's length.
    const int sizes[][2] = {{0, 10}, {10, 0}, {16385, 1}, {1, 16385}, {-1, 1}};
    for (const auto& s : sizes) {
        EXPECT_EQ(error_of([&] { kr::pipeline::SectionPreviewSink(client.name(), s[0], s[1], 100, 100); }), message);
        // The file sink's height follows the bake's aspect ratio, so it is capped the same way.
        EXPECT_EQ(error_of([&] { kr::pipeline::FilePreviewSink(temp_file("bounds"), s[0], s[1], 100, 100); }),
                  message);
    }
    // A refused size must leave no file behind, so the check has to come before the file is
    // created.
    EXPECT_FALSE(std::filesystem::exists(temp_file("bounds")));
    // 3 x 2 pixels need 64 + 24 = 88 bytes, 8 too many; 2 x 2 need exactly the 80 there are and
    // are accepted.
    EXPECT_EQ(error_of([&] { kr::pipeline::SectionPreviewSink(client.name(), 3, 2, 100, 100); }),
              "the section " + client.name() + " does not hold 88 bytes");
    EXPECT_EQ(error_of([&] { kr::pipeline::SectionPreviewSink(client.name(), 2, 2, 100, 100); }), "");
}

TEST(PreviewSinks, RegionsMapToTheColumnsWhoseTexelsTheyHold) {
    // 2048-wide preview of a 4096-texel bake: a 64-texel region at x = 64 covers columns 32..63.
    ClientSection client("columns", 64 + 2048 * 1 * 4);
    kr::pipeline::SectionPreviewSink sink(client.name(), 2048, 1, 4096, 64);
    const NormalBakeResult result = position_result(4096, 64);
    sink.write(BakeRegion{64, 0, 64, 64}, result);
    const uint8_t* image = client.bytes() + 64;
    // Column px samples texel 2 * px, which is even and therefore a hit, so a non-zero alpha marks
    // precisely the columns written.
    for (int px = 0; px < 2048; ++px) EXPECT_EQ(image[px * 4 + 3] != 0, px >= 32 && px < 64) << px;
    // A one-texel region at an odd x holds no sampled column and writes nothing.
    std::vector<uint8_t> before(image, image + 2048 * 4);
    sink.write(BakeRegion{129, 0, 1, 64}, result);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), image));
}

TEST(PreviewSinks, PixelValues) {
    ClientSection client("pixel", 64 + 2 * 4);
    kr::pipeline::SectionPreviewSink sink(client.name(), 2, 1, 2, 1);
    NormalBakeResult result;
    result.normal = kr::MapU16(2, 1, 3);
    // Both texels have the same codes and differ only in their hit flag: the miss keeps its colour
    // and gets alpha 0.
    result.normal.codes = {65535, 32768, 0, 65535, 32768, 0};
    result.hit = {1, 0};
    sink.write(BakeRegion{0, 0, 2, 1}, result);
    const uint8_t expected[8] = {255, 128, 0, 255, 255, 128, 0, 0};
    EXPECT_EQ(std::memcmp(client.bytes() + 64, expected, 8), 0);
}

// The image a preview of pw x ph must show once every texel's region is done.
std::vector<uint8_t> expected_image(const NormalBakeResult& r, int pw, int ph, int w, int h) {
    std::vector<uint8_t> image(static_cast<size_t>(pw) * ph * 4);
    for (int py = 0; py < ph; ++py) {
        for (int px = 0; px < pw; ++px) {
            // The division rounds down, and the product is taken in 64 bits so it cannot overflow
            // an int. With 37 pixels over 100 texels, px = 36 samples 3600 / 37 = 97, and texels
            // 98 and 99 are never shown.
            const size_t t = static_cast<size_t>(int64_t{py} * h / ph) * w + static_cast<size_t>(int64_t{px} * w / pw);
            uint8_t* out = &image[(static_cast<size_t>(py) * pw + px) * 4];
            out[0] = r.normal.codes[t * 3] >> 8;
            out[1] = r.normal.codes[t * 3 + 1] >> 8;
            out[2] = r.normal.codes[t * 3 + 2] >> 8;
            out[3] = r.hit[t] ? 255 : 0;
        }
    }
    return image;
}

TEST(PreviewSinks, TilesInAnyOrderBuildTheSameImageInFileAndSection) {
    const struct {
        int pw, ph, w, h, tile;
    } cases[] = {
        {300, 120, 100, 40, 7},  // preview wider than the bake: each texel fills three pixels
        {37, 23, 100, 64, 16},   // smaller, with uneven ratios
        {64, 64, 64, 64, 5},     // one to one
    };
    // The fixed seed repeats the same tile orders on each run, so a failure can be reproduced.
    std::mt19937 random(7);
    for (const auto& c : cases) {
        const NormalBakeResult result = position_result(c.w, c.h);
        std::vector<BakeRegion> tiles;
        for (int y = 0; y < c.h; y += c.tile) {
            for (int x = 0; x < c.w; x += c.tile) {
                // Tiles at the right and bottom edges are cut to the map: with 100 texels and
                // tiles of 7, the last one starts at 98 and is 2 wide. Together they cover each
                // texel once.
                tiles.push_back(BakeRegion{x, y, std::min(c.tile, c.w - x), std::min(c.tile, c.h - y)});
            }
        }
        std::shuffle(tiles.begin(), tiles.end(), random);
        const uint64_t bytes = uint64_t(c.pw) * c.ph * 4;
        ClientSection client("tiles", 64 + bytes);
        const auto path = temp_file("tiles");
        {
            kr::pipeline::SectionPreviewSink section_sink(client.name(), c.pw, c.ph, c.w, c.h);
            auto file_sink = kr::pipeline::make_file_preview_sink(path, c.pw, c.ph, c.w, c.h);
            // The file has its full size and is all zero before the first region arrives.
            EXPECT_EQ(file_bytes(path), std::vector<uint8_t>(bytes, 0));
            for (const BakeRegion& tile : tiles) {
                section_sink.write(tile, result);
                file_sink->write(tile, result);
            }
        }
        // Both sinks have been destroyed by now, so the file is compared in its finished state.
        const std::vector<uint8_t> expected = expected_image(result, c.pw, c.ph, c.w, c.h);
        EXPECT_EQ(std::vector<uint8_t>(client.bytes() + 64, client.bytes() + 64 + bytes), expected) << c.pw;
        EXPECT_EQ(file_bytes(path), expected) << c.pw;
        std::filesystem::remove(path);
    }
}

TEST(FilePreviewSink, UnwritablePathIsReported) {
    // The parent folder does not exist, and the sink is expected to report that rather than create
    // it.
    const auto path = temp_file("missing-dir") / "preview.rgba";
    EXPECT_EQ(error_of([&] { kr::pipeline::make_file_preview_sink(path, 4, 4, 8, 8); }),
              "cannot write the preview file: " + path.string() + ": No such file or directory (errno 2)");
}

TEST(PreviewSinks, RegionsOutsideTheMapAreCutToIt) {
    ClientSection client("outside", 64 + 4 * 4 * 4);
    kr::pipeline::SectionPreviewSink sink(client.name(), 4, 4, 4, 4);
    const NormalBakeResult result = position_result(4, 4);
    sink.write(BakeRegion{2, 2, 100, 100}, result);
    // The region ends at -50 + 51 = 1, exclusive, so only texel (0, 0) lies inside the map.
    sink.write(BakeRegion{-50, -50, 51, 51}, result);
    std::vector<uint8_t> expected = expected_image(result, 4, 4, 4, 4);
    for (int py = 0; py < 4; ++py) {
        for (int px = 0; px < 4; ++px) {
            const bool written = (px >= 2 && py >= 2) || (px == 0 && py == 0);
            // Pixels no region reached must keep all four bytes at zero, colour as well as alpha.
            if (!written) std::fill_n(&expected[(py * 4 + px) * 4], 4, 0);
        }
    }
    EXPECT_EQ(std::vector<uint8_t>(client.bytes() + 64, client.bytes() + 64 + 64), expected);
}

}  // namespace
