#include "image/png.h"

#include <gtest/gtest.h>
#include <lodepng.h>
#include <png.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "core/error.h"
#include "core/parallel.h"
#include "decode_need_check.h"
#include "image/deflate.h"
#include "image/png_encode.h"
#include "parallel_zlib.h"
#include "support/crafted_files.h"
#include "support/limited_cgroup.h"
#include "support/refused_in_group.h"
#include "support/memory_folder.h"
#include "support/temp_path.h"

namespace fs = std::filesystem;
using kr::tex::ComponentType;
using kr::tex::ImageData;
using kr::test::png_of_zeros;

namespace {

// --- libpng, the independent oracle -------------------------------------------------------

struct LibpngImage {
    uint32_t width = 0, height = 0;
    int colour_type = -1, bit_depth = 0;
    std::vector<uint8_t> rows;  // as stored in the file: 16-bit samples big-endian
    bool ok = false;
};

struct ReadCursor {
    const uint8_t* data;
    size_t size, at;
};

LibpngImage libpng_decode(const std::vector<uint8_t>& file) {
    LibpngImage image;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    ReadCursor cursor{file.data(), file.size(), 0};
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return LibpngImage{};
    }
    png_set_read_fn(png, &cursor, [](png_structp p, png_bytep out, png_size_t n) {
        auto* c = static_cast<ReadCursor*>(png_get_io_ptr(p));
        if (c->at + n > c->size) png_error(p, "short");
        std::memcpy(out, c->data + c->at, n);
        c->at += n;
    });
    png_read_info(png, info);
    image.width = png_get_image_width(png, info);
    image.height = png_get_image_height(png, info);
    image.colour_type = png_get_color_type(png, info);
    image.bit_depth = png_get_bit_depth(png, info);
    const size_t row_bytes = png_get_rowbytes(png, info);
    image.rows.resize(row_bytes * image.height);
    std::vector<png_bytep> rows(image.height);
    for (uint32_t y = 0; y < image.height; ++y) rows[y] = image.rows.data() + y * row_bytes;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    image.ok = true;
    return image;
}

struct PaletteEntry { uint8_t r, g, b, a; };

// Writes rows (file layout) with libpng; optional palette, grey/RGB colour key.
std::vector<uint8_t> libpng_encode(uint32_t w, uint32_t h, int colour_type, int depth, const std::vector<uint8_t>& rows,
                                   const std::vector<PaletteEntry>& palette = {}, const png_color_16* key = nullptr) {
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto* o = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
            o->insert(o->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, w, h, depth, colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!palette.empty()) {
        std::vector<png_color> colours;
        std::vector<png_byte> alphas;
        for (const PaletteEntry& e : palette) {
            colours.push_back({e.r, e.g, e.b});
            alphas.push_back(e.a);
        }
        png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
        png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
    }
    if (key) png_set_tRNS(png, info, nullptr, 0, const_cast<png_color_16*>(key));
    png_write_info(png, info);
    const size_t row_bytes = rows.size() / h;
    for (uint32_t y = 0; y < h; ++y) png_write_row(png, const_cast<uint8_t*>(rows.data() + y * row_bytes));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// --- helpers ------------------------------------------------------------------------------

ImageData random_image(int w, int h, int channels, ComponentType type, uint32_t seed) {
    ImageData image(w, h, channels, type);
    std::mt19937 random(seed);
    // Smooth gradients with noise: like real maps, and compressible.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                const double top = type == ComponentType::u8 ? 255.0 : 65535.0;
                const double v = top * (0.5 + 0.4 * std::sin(0.01 * x * (c + 1) + 0.013 * y)) + (random() % 7);
                kr::tex::write_texel(image, static_cast<uint64_t>(y) * w + x, c, v);
            }
    return image;
}

// The image's samples in file order (16-bit big-endian), to compare with libpng's rows.
std::vector<uint8_t> file_order(const ImageData& image) {
    std::vector<uint8_t> bytes = image.bytes;
    if (image.type == ComponentType::u16)
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
    return bytes;
}

std::vector<uint8_t> idat_stream(const std::vector<uint8_t>& file) {
    std::vector<uint8_t> stream;
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = (uint32_t(file[at]) << 24) | (file[at + 1] << 16) | (file[at + 2] << 8) | file[at + 3];
        if (std::memcmp(&file[at + 4], "IDAT", 4) == 0) stream.insert(stream.end(), &file[at + 8], &file[at + 8 + length]);
        at += 12 + length;
    }
    return stream;
}

struct Filtered {
    std::vector<uint8_t> filter_types;
    int blocks = 0;
};

// Inflates the IDAT stream with zlib, counting Deflate blocks and collecting each row's filter type.
Filtered inspect_idat(const std::vector<uint8_t>& file, size_t rows, size_t row_bytes) {
    const std::vector<uint8_t> stream = idat_stream(file);
    std::vector<uint8_t> raw(rows * (row_bytes + 1) + 1);
    z_stream z{};
    inflateInit(&z);
    z.next_in = const_cast<uint8_t*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = raw.data();
    z.avail_out = static_cast<uInt>(raw.size());
    Filtered result;
    bool header_done = false;
    int status = Z_OK;
    while (status == Z_OK) {
        status = inflate(&z, Z_BLOCK);
        if ((z.data_type & 128) && status != Z_STREAM_END) {
            if (header_done) ++result.blocks;
            header_done = true;
        }
    }
    EXPECT_EQ(status, Z_STREAM_END);
    EXPECT_EQ(z.total_out, rows * (row_bytes + 1));
    inflateEnd(&z);
    for (size_t y = 0; y < rows; ++y) result.filter_types.push_back(raw[y * (row_bytes + 1)]);
    return result;
}

// LodePNG's own encoder with the same layout, for comparison with the parallel path.
// Without LZ77 (fast_zlib) its filters and block layout stay the same.
std::vector<uint8_t> lodepng_own(const ImageData& image, bool fast_zlib = false) {
    lodepng::State state;
    const LodePNGColorType types[] = {LCT_GREY, LCT_GREY_ALPHA, LCT_RGB, LCT_RGBA};
    const unsigned depth = image.type == ComponentType::u16 ? 16 : 8;
    state.info_raw.colortype = state.info_png.color.colortype = types[image.channels - 1];
    state.info_raw.bitdepth = state.info_png.color.bitdepth = depth;
    state.encoder.auto_convert = 0;
    if (fast_zlib) state.encoder.zlibsettings.use_lz77 = 0;
    std::vector<unsigned char> out;
    const std::vector<uint8_t> samples = file_order(image);
    EXPECT_EQ(lodepng::encode(out, samples.data(), image.width, image.height, state), 0u);
    return out;
}

// LodePNG's encoder doing what the parallel path stands in for: the filters chosen by
// korrin's rule, korrin's parallel deflate as its zlib hook.
std::vector<uint8_t> lodepng_with_parallel_deflate(const std::vector<uint8_t>& samples, unsigned w, unsigned h,
                                                   int channels, unsigned depth) {
    lodepng::State state;
    const LodePNGColorType types[] = {LCT_GREY, LCT_GREY_ALPHA, LCT_RGB, LCT_RGBA};
    state.info_raw.colortype = state.info_png.color.colortype = types[channels - 1];
    state.info_raw.bitdepth = state.info_png.color.bitdepth = depth;
    state.encoder.auto_convert = 0;
    const size_t bpp = depth / 8 * static_cast<size_t>(channels), row_bytes = bpp * w;
    std::vector<uint8_t> filters(h);
    for (size_t y = 0; y < h; ++y) {
        const uint8_t* row = samples.data() + y * row_bytes;
        filters[y] = kr::png::choose_row_filter(row, y == 0 ? nullptr : row - row_bytes, row_bytes, bpp);
    }
    state.encoder.filter_strategy = LFS_PREDEFINED;
    state.encoder.predefined_filters = filters.data();
    state.encoder.zlibsettings.custom_zlib = korrin_test::parallel_zlib;
    std::vector<unsigned char> out;
    EXPECT_EQ(lodepng::encode(out, samples.data(), w, h, state), 0u);
    return out;
}

// The filtered image data (each row's filter type, then its filtered bytes) of a PNG file.
std::vector<uint8_t> filtered_rows(const std::vector<uint8_t>& file, size_t size) {
    const std::vector<uint8_t> stream = idat_stream(file);
    std::vector<uint8_t> raw(size);
    uLongf raw_size = static_cast<uLongf>(size);
    EXPECT_EQ(uncompress(raw.data(), &raw_size, stream.data(), static_cast<uLong>(stream.size())), Z_OK);
    EXPECT_EQ(raw_size, size);
    return raw;
}

struct ChunkHeader {
    std::string type;
    uint32_t length;
};

std::vector<ChunkHeader> chunk_list(const std::vector<uint8_t>& file) {
    std::vector<ChunkHeader> chunks;
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = (uint32_t(file[at]) << 24) | (file[at + 1] << 16) | (file[at + 2] << 8) | file[at + 3];
        chunks.push_back({std::string(reinterpret_cast<const char*>(&file[at + 4]), 4), length});
        at += 12 + length;
    }
    return chunks;
}

// The bytes of the chunks the decoder uses (IHDR, PLTE, tRNS, IDAT, IEND) with the signature.
uint64_t used_bytes(const std::vector<uint8_t>& file) {
    uint64_t bytes = 8;
    for (const ChunkHeader& c : chunk_list(file)) {
        const bool used = c.type == "IHDR" || c.type == "PLTE" || c.type == "tRNS" || c.type == "IDAT" || c.type == "IEND";
        if (used) bytes += 12 + uint64_t{c.length};
    }
    return bytes;
}

std::vector<uint8_t> plain(const kr::png::FileBytes& file) { return std::vector<uint8_t>(file.begin(), file.end()); }

std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const kr::Error& e) {
        EXPECT_EQ(e.kind, 0);
        return e.what();
    }
    return "";
}

class PngFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("korrin-png-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::vector<uint8_t> bytes_of(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir_;
};

// --- tests ----------------------------------------------------------------------------------

TEST(Png, EveryLayoutRoundTripsThroughLibpngAndKorrin) {
    const int colour_types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGBA};
    for (ComponentType type : {ComponentType::u8, ComponentType::u16}) {
        for (int channels = 1; channels <= 4; ++channels) {
            const ImageData image = random_image(45, 31, channels, type, static_cast<uint32_t>(channels));
            const std::vector<uint8_t> file = kr::png::encode(image.view());
            const LibpngImage seen = libpng_decode(file);
            ASSERT_TRUE(seen.ok);
            EXPECT_EQ(seen.colour_type, colour_types[channels - 1]);
            EXPECT_EQ(seen.bit_depth, type == ComponentType::u16 ? 16 : 8);
            EXPECT_EQ(seen.rows, file_order(image)) << channels;
            const ImageData back = kr::png::decode(file.data(), file.size());
            EXPECT_EQ(back.channels, channels);
            EXPECT_EQ(back.type, type);
            EXPECT_EQ(back.bytes, image.bytes);
            // Small images take the parallel path too: LodePNG's container around korrin's
            // filters and deflate.
            EXPECT_EQ(file, lodepng_with_parallel_deflate(file_order(image), 45, 31, channels,
                                                          type == ComponentType::u16 ? 16 : 8));
        }
    }
}

TEST(Png, EveryImageTakesTheParallelPathWithLodePngsFilters) {
    // 1024 x 512 RGBA16 is exactly 4 MiB of samples, 512 x 8193 filtered bytes: a full 4 MiB
    // chunk of 16 blocks and its empty stored block, then 512 bytes in one final block (where
    // LodePNG's own stream makes 17 blocks).
    const ImageData small = random_image(1024, 512, 4, ComponentType::u16, 1);
    const std::vector<uint8_t> small_file = kr::png::encode(small.view());
    const Filtered small_parallel = inspect_idat(small_file, 512, 8192);
    EXPECT_EQ(small_parallel.blocks, 18);
    EXPECT_EQ(small_parallel.filter_types, inspect_idat(lodepng_own(small, true), 512, 8192).filter_types);

    // 1024 x 1024 RGBA16 is 8 MiB: the filtered stream of 1024 x 8193 bytes makes chunks of
    // 4 MiB, 4 MiB and 1 KiB: 16 + 1 + 16 + 1 + 1 blocks.
    ImageData large = random_image(1024, 1024, 4, ComponentType::u16, 2);
    std::fill(large.bytes.begin() + 8192 * 100, large.bytes.begin() + 8192 * 101, 0);  // an all-zero row
    std::fill(large.bytes.begin() + 8192 * 101, large.bytes.begin() + 8192 * 102, 0);
    const std::vector<uint8_t> file = kr::png::encode(large.view());
    const LibpngImage seen = libpng_decode(file);
    ASSERT_TRUE(seen.ok);
    EXPECT_EQ(seen.rows, file_order(large));
    const Filtered parallel = inspect_idat(file, 1024, 8192);
    EXPECT_EQ(parallel.blocks, 35);
    const Filtered reference = inspect_idat(lodepng_own(large, true), 1024, 8192);
    EXPECT_EQ(reference.blocks, 33);  // LodePNG's own: one stream, 262,144-byte blocks
    EXPECT_EQ(parallel.filter_types, reference.filter_types);
    EXPECT_EQ(parallel.filter_types[101], 0);  // zero row under a zero row: type 0 wins the tie
}

TEST(Png, EncodingIsThreadCountIndependent) {
    const ImageData image = random_image(1500, 700, 4, ComponentType::u16, 3);
    std::vector<uint8_t> samples = file_order(image);
    const kr::png::FileBytes one = kr::png::encode_raw(samples.data(), 1500, 700, 4, 16, 1);
    EXPECT_EQ(kr::png::encode_raw(samples.data(), 1500, 700, 4, 16, 8), one);
    EXPECT_EQ(kr::png::encode_raw(samples.data(), 1500, 700, 4, 16, 0), one);
}

TEST(Png, ParallelPathWritesTheBytesLodePngWrites) {
    // Small layouts through the parallel path directly: one-pixel rows (bytes per pixel equal
    // to the row), one row, grey and alpha at 8 bits, RGB and RGBA at 16.
    struct Layout { int w, h, channels; ComponentType type; };
    const Layout layouts[] = {{1, 1, 1, ComponentType::u8},    {1, 6, 4, ComponentType::u16},
                              {9, 1, 3, ComponentType::u16},   {7, 5, 2, ComponentType::u8},
                              {33, 17, 3, ComponentType::u16}, {200, 90, 4, ComponentType::u8}};
    std::vector<ImageData> images;
    for (const Layout& l : layouts) images.push_back(random_image(l.w, l.h, l.channels, l.type, static_cast<uint32_t>(l.w)));
    // Rows that smooth images rarely choose: one that the Average filter predicts exactly from
    // the noisy row above, then an all-zero row (every cost 0: None wins the tie).
    ImageData rows(64, 3, 1, ComponentType::u8);
    std::mt19937 random(11);
    for (int x = 0; x < 64; ++x) rows.bytes[x] = static_cast<uint8_t>(random());
    for (int x = 1; x < 64; ++x) rows.bytes[64 + x] = static_cast<uint8_t>((rows.bytes[63 + x] + rows.bytes[x]) >> 1);
    images.push_back(rows);

    int filter_used[5] = {};
    for (const ImageData& image : images) {
        const unsigned w = static_cast<unsigned>(image.width), h = static_cast<unsigned>(image.height);
        const std::vector<uint8_t> samples = file_order(image);
        const unsigned depth = image.type == ComponentType::u16 ? 16 : 8;
        const std::vector<uint8_t> file = plain(kr::png::encode_parallel(samples.data(), w, h, image.channels, depth, 0));
        EXPECT_EQ(file, lodepng_with_parallel_deflate(samples, w, h, image.channels, depth)) << w << " x " << h;
        // The filters and filtered bytes are those of LodePNG's own minimum-sum encoder.
        const size_t stride = samples.size() / h + 1;
        const std::vector<uint8_t> filtered = filtered_rows(file, h * stride);
        EXPECT_EQ(filtered, filtered_rows(lodepng_own(image), h * stride)) << w << " x " << h;
        for (size_t y = 0; y < h; ++y) ++filter_used[filtered[y * stride]];
    }
    for (int type = 0; type < 5; ++type) EXPECT_GT(filter_used[type], 0) << "filter type " << type << " never chosen";

    // Both sides of 8 MiB of samples, where the encoder used to change paths, through
    // encode_raw: 1000 x 1390 and 1000 x 1400 RGB16 are 8,340,000 and 8,400,000 bytes, two and
    // three deflate chunks, the boundaries of the larger one inside rows 698 and 1397. Each is
    // the bytes LodePNG writes with korrin's filters and deflate, and libpng reads its samples.
    ImageData large = random_image(1000, 1400, 3, ComponentType::u16, 7);
    std::fill(large.bytes.begin() + 6000 * 698, large.bytes.begin() + 6000 * 700, 0);
    const std::vector<uint8_t> all_rows = file_order(large);
    for (unsigned rows : {1390u, 1400u}) {
        const std::vector<uint8_t> samples(all_rows.begin(), all_rows.begin() + 6000 * rows);
        ASSERT_EQ(samples.size() < 8388608, rows == 1390u);
        const std::vector<uint8_t> file = plain(kr::png::encode_raw(samples.data(), 1000, rows, 3, 16));
        EXPECT_EQ(file, lodepng_with_parallel_deflate(samples, 1000, rows, 3, 16)) << rows;
        const LibpngImage seen = libpng_decode(file);
        ASSERT_TRUE(seen.ok) << rows;
        EXPECT_EQ(seen.rows, samples) << rows;
    }
}

TEST(Png, LongZlibStreamsAreSplitOverIdatChunks) {
    // The split happens only past the format's chunk limit; smaller limits show it on small
    // images, down to one byte per chunk.
    const ImageData image = random_image(120, 80, 4, ComponentType::u16, 5);
    const std::vector<uint8_t> samples = file_order(image);
    const std::vector<uint8_t> whole = plain(kr::png::encode_parallel(samples.data(), 120, 80, 4, 16, 0));
    const std::vector<uint8_t> stream = idat_stream(whole);
    ASSERT_EQ(chunk_list(whole).size(), 3u);  // IHDR, IDAT, IEND
    const ImageData grey = random_image(8, 3, 1, ComponentType::u8, 6);
    const std::vector<uint8_t> grey_samples = file_order(grey);
    for (size_t limit : {size_t(1000), size_t(7), size_t(1)}) {
        const bool tiny = limit < 10;
        const ImageData& source = tiny ? grey : image;
        const std::vector<uint8_t>& pixels = tiny ? grey_samples : samples;
        const std::vector<uint8_t> file = plain(kr::png::encode_parallel(
            pixels.data(), static_cast<unsigned>(source.width), static_cast<unsigned>(source.height), source.channels,
            tiny ? 8 : 16, 0, limit));
        const std::vector<uint8_t> expected_stream =
            tiny ? idat_stream(plain(kr::png::encode_parallel(pixels.data(), 8, 3, 1, 8, 0))) : stream;
        EXPECT_EQ(idat_stream(file), expected_stream) << limit;
        const std::vector<ChunkHeader> chunks = chunk_list(file);
        const size_t idats = (expected_stream.size() + limit - 1) / limit;
        ASSERT_EQ(chunks.size(), idats + 2) << limit;
        EXPECT_EQ(chunks.front().type, "IHDR");
        EXPECT_EQ(chunks.back().type, "IEND");
        for (size_t k = 1; k <= idats; ++k) {
            EXPECT_EQ(chunks[k].type, "IDAT");
            EXPECT_EQ(chunks[k].length, k < idats ? limit : expected_stream.size() - (idats - 1) * limit);
        }
        // Both decoders check every chunk's CRC.
        const LibpngImage seen = libpng_decode(file);
        ASSERT_TRUE(seen.ok) << limit;
        EXPECT_EQ(seen.rows, pixels);
        EXPECT_EQ(kr::png::decode(file.data(), file.size()).bytes, source.bytes);
    }
}

TEST(Png, DecodesLibpngLayoutsIntoKorrinLayouts) {
    // 1-bit grey: converted to 8-bit, 0 and 255.
    {
        const std::vector<uint8_t> file = libpng_encode(8, 1, PNG_COLOR_TYPE_GRAY, 1, {0b10110000});
        const ImageData image = kr::png::decode(file.data(), file.size());
        EXPECT_EQ(image.channels, 1);
        EXPECT_EQ(image.type, ComponentType::u8);
        EXPECT_EQ(image.bytes, (std::vector<uint8_t>{255, 0, 255, 255, 0, 0, 0, 0}));
    }
    // 16-bit grey keeps the file's sample values.
    {
        const std::vector<uint8_t> file = libpng_encode(2, 1, PNG_COLOR_TYPE_GRAY, 16, {0x12, 0x34, 0xFF, 0xFE});
        const ImageData image = kr::png::decode(file.data(), file.size());
        EXPECT_EQ(image.type, ComponentType::u16);
        EXPECT_EQ(kr::tex::read_texel(image.view(), 0, 0), 0x1234);
        EXPECT_EQ(kr::tex::read_texel(image.view(), 1, 0), 0xFFFE);
    }
    // Grey with a colour key gains alpha.
    {
        png_color_16 key{};
        key.gray = 7;
        const std::vector<uint8_t> file = libpng_encode(2, 1, PNG_COLOR_TYPE_GRAY, 8, {7, 9}, {}, &key);
        const ImageData image = kr::png::decode(file.data(), file.size());
        EXPECT_EQ(image.channels, 2);
        EXPECT_EQ(image.bytes, (std::vector<uint8_t>{7, 0, 9, 255}));
    }
    // RGB with a colour key becomes RGBA.
    {
        png_color_16 key{};
        key.red = 1, key.green = 2, key.blue = 3;
        const std::vector<uint8_t> file = libpng_encode(2, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 4, 5, 6}, {}, &key);
        const ImageData image = kr::png::decode(file.data(), file.size());
        EXPECT_EQ(image.channels, 4);
        EXPECT_EQ(image.bytes, (std::vector<uint8_t>{1, 2, 3, 0, 4, 5, 6, 255}));
    }
    // Palettes: RGB when every entry is opaque, RGBA with one translucent entry.
    {
        const std::vector<uint8_t> file =
            libpng_encode(2, 1, PNG_COLOR_TYPE_PALETTE, 8, {1, 0}, {{10, 20, 30, 255}, {40, 50, 60, 255}});
        const ImageData image = kr::png::decode(file.data(), file.size());
        EXPECT_EQ(image.channels, 3);
        EXPECT_EQ(image.bytes, (std::vector<uint8_t>{40, 50, 60, 10, 20, 30}));
        const std::vector<uint8_t> translucent =
            libpng_encode(2, 1, PNG_COLOR_TYPE_PALETTE, 8, {1, 0}, {{10, 20, 30, 255}, {40, 50, 60, 128}});
        const ImageData rgba = kr::png::decode(translucent.data(), translucent.size());
        EXPECT_EQ(rgba.channels, 4);
        EXPECT_EQ(rgba.bytes, (std::vector<uint8_t>{40, 50, 60, 128, 10, 20, 30, 255}));
    }
    // 16-bit RGBA from libpng, sample for sample.
    {
        const ImageData expected = random_image(13, 9, 4, ComponentType::u16, 9);
        const std::vector<uint8_t> file = libpng_encode(13, 9, PNG_COLOR_TYPE_RGBA, 16, file_order(expected));
        EXPECT_EQ(kr::png::decode(file.data(), file.size()).bytes, expected.bytes);
    }
}

TEST(Png, RefusesWhatItCannotHold) {
    const std::vector<uint8_t> wide = libpng_encode(16385, 1, PNG_COLOR_TYPE_GRAY, 8, std::vector<uint8_t>(16385, 3));
    EXPECT_EQ(message_of([&] { kr::png::decode(wide.data(), wide.size()); }), "PNG: the image size is out of range");
    const std::vector<uint8_t> junk = {1, 2, 3, 4, 5};
    EXPECT_EQ(message_of([&] { kr::png::decode(junk.data(), junk.size()); }).rfind("PNG: ", 0), 0u);
    ImageData floats(2, 2, 1, ComponentType::f32);
    EXPECT_EQ(message_of([&] { kr::png::encode(floats.view()); }), "PNG stores 8- or 16-bit integer texels only, not f32");
    kr::tex::ImageView no_data{2, 2, 1, ComponentType::u8, nullptr};
    EXPECT_EQ(message_of([&] { kr::png::encode(no_data); }), "PNG: no texel data");
    kr::tex::ImageView bad_shape{0, 2, 1, ComponentType::u8, nullptr};
    EXPECT_EQ(message_of([&] { kr::png::encode(bad_shape); }), "texture: each side must be 1 to 16384 texels");
    EXPECT_EQ(message_of([&] { kr::png::encode_raw(junk.data(), 1, 1, 5, 8); }), "PNG: the channel count must be 1 to 4");
}

// The bytes of an image's rows with their filter bytes, found pixel by pixel: every pixel of
// an interlaced image is given to the first of the seven passes whose grid holds it, and a
// pass holds as many rows as it has pixels in distinct lines, each as wide as its pixels in a
// line.
uint64_t row_bytes_of(uint32_t width, uint32_t height, unsigned bits_per_pixel, bool interlaced) {
    if (!interlaced) return uint64_t(height) * (1 + (uint64_t(width) * bits_per_pixel + 7) / 8);
    const int grid[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};  // x0, y0, x step, y step
    uint64_t total = 0;
    for (const auto& g : grid) {
        uint64_t columns = 0, lines = 0;
        for (uint32_t x = 0; x < width; ++x) columns += (x % g[2]) == uint32_t(g[0]);
        for (uint32_t y = 0; y < height; ++y) lines += (y % g[3]) == uint32_t(g[1]);
        if (columns != 0) total += lines * (1 + (columns * bits_per_pixel + 7) / 8);
    }
    return total;
}

// The image data is inflated no further than the image's rows: a stream that inflates to them
// exactly decodes, one byte more is refused at once with its own message, whatever more it
// would give, and one byte less is the decoder's size error as before. Plain and interlaced
// images, with passes of no pixels among the latter.
TEST(Png, TheImageDataInflatesNoFurtherThanTheImagesRows) {
    struct Shape {
        const char* name;
        uint32_t width, height;
        uint8_t depth, colour_type;
        unsigned bits_per_pixel;
        bool interlaced;
    };
    const Shape shapes[] = {
        {"64 x 64 RGB", 64, 64, 8, 2, 24, false},
        {"interlaced 13 x 11 16-bit grey", 13, 11, 16, 0, 16, true},
        {"interlaced 1 x 1 RGBA", 1, 1, 8, 6, 32, true},
        {"interlaced 3 x 2 1-bit grey", 3, 2, 1, 0, 1, true},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const uint64_t rows = row_bytes_of(shape.width, shape.height, shape.bits_per_pixel, shape.interlaced);
        const auto decode = [&](uint64_t inflated) {
            const std::vector<uint8_t> file =
                png_of_zeros(shape.width, shape.height, shape.depth, shape.colour_type, shape.interlaced, inflated);
            return message_of([&] {
                const ImageData image = kr::png::decode(file.data(), file.size());
                EXPECT_EQ(image.width, int(shape.width));
                for (const uint8_t b : image.bytes) ASSERT_EQ(b, 0);
            });
        };
        const std::string past = "PNG: the image data inflates to more than the " + std::to_string(rows) +
                                 " bytes of the image's rows";
        EXPECT_EQ(decode(rows), "");
        EXPECT_EQ(decode(rows + 1), past);
        EXPECT_EQ(decode(rows + 100000), past);
        EXPECT_EQ(decode(rows - 1), "PNG: invalid decompressed idat size");
    }
    // 512 MiB of zeros behind a 64 x 64 header, a file of about half a megabyte: refused as
    // soon as the rows are passed, so the decoder never held more than them.
    const std::vector<uint8_t> bomb = png_of_zeros(64, 64, 8, 2, false, uint64_t(512) << 20);
    EXPECT_LT(bomb.size(), size_t(1) << 20);
    EXPECT_EQ(message_of([&] { kr::png::decode(bomb.data(), bomb.size()); }),
              "PNG: the image data inflates to more than the 12352 bytes of the image's rows");
}

// The bits of a deflate stream, each field's least significant bit first.
struct DeflateBits {
    std::vector<uint8_t> bytes;
    int used = 8;  // bits of the last byte taken
    void put(uint32_t value, int count) {
        for (int i = 0; i < count; ++i, ++used) {
            if (used == 8) {
                bytes.push_back(0);
                used = 0;
            }
            bytes.back() |= static_cast<uint8_t>(((value >> i) & 1u) << used);
        }
    }
};

// A width x height 8-bit grey PNG whose image data is the zlib stream of `deflate` (its header,
// those bytes, then the Adler-32 of `inflated`, or a wrong one).
std::vector<uint8_t> png_of_deflate(uint32_t width, uint32_t height, const std::vector<uint8_t>& deflate,
                                    const std::vector<uint8_t>& inflated, bool adler_right = true) {
    std::vector<uint8_t> idat = {0x78, 0x01};
    idat.insert(idat.end(), deflate.begin(), deflate.end());
    uLong adler = adler32(adler32(0, nullptr, 0), inflated.data(), static_cast<uInt>(inflated.size()));
    if (!adler_right) adler ^= 1;
    for (int shift = 24; shift >= 0; shift -= 8) idat.push_back(static_cast<uint8_t>(adler >> shift));
    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const auto put_chunk = [&file](const char* type, const std::vector<uint8_t>& data) {
        for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<uint8_t>(data.size() >> shift));
        const size_t start = file.size();
        file.insert(file.end(), type, type + 4);
        file.insert(file.end(), data.begin(), data.end());
        const uLong crc = crc32(0, file.data() + start, static_cast<uInt>(4 + data.size()));
        for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<uint8_t>(crc >> shift));
    };
    put_chunk("IHDR", {uint8_t(width >> 24), uint8_t(width >> 16), uint8_t(width >> 8), uint8_t(width),
                       uint8_t(height >> 24), uint8_t(height >> 16), uint8_t(height >> 8), uint8_t(height), 8, 0, 0, 0,
                       0});
    put_chunk("IDAT", idat);
    put_chunk("IEND", {});
    return file;
}

// `count` zero bytes as a dynamic block of 32 distance codes, one past what zlib takes: a
// literal 0 and the end of the block of one bit each, two distance codes of one bit, told by a
// code-length code of symbols 1 and 18 (a run of zeros) of one bit each.
DeflateBits zeros_of_32_distance_codes(uint64_t count) {
    DeflateBits bits;
    bits.put(1, 1), bits.put(2, 2), bits.put(0, 5), bits.put(31, 5), bits.put(14, 4);
    const int order[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    for (const int symbol : order) bits.put(symbol == 1 || symbol == 18 ? 1 : 0, 3);
    bits.put(0, 1);                                 // literal 0: length 1
    bits.put(1, 1), bits.put(138 - 11, 7);          // literals 1 to 138: none
    bits.put(1, 1), bits.put(117 - 11, 7);          // literals 139 to 255: none
    bits.put(0, 1), bits.put(0, 1), bits.put(0, 1); // end of block, distances 0 and 1: length 1
    bits.put(1, 1), bits.put(30 - 11, 7);           // distances 2 to 31: none
    for (uint64_t i = 0; i < count; ++i) bits.put(0, 1);
    bits.put(1, 1);
    return bits;
}

// The decoder's own answer on a PNG, as it gives it with its own inflater stopping past the
// image's rows and no conversion: its error code, or 0 with the raw samples.
unsigned lodepng_alone(const std::vector<uint8_t>& file, std::vector<uint8_t>& samples) {
    lodepng::State state;
    state.decoder.color_convert = 0;
    unsigned width = 0, height = 0;
    if (const unsigned error = lodepng_inspect(&width, &height, &state, file.data(), file.size())) return error;
    state.decoder.zlibsettings.max_output_size = row_bytes_of(width, height, lodepng_get_bpp(&state.info_png.color),
                                                              state.info_png.interlace_method == 1);
    return lodepng::decode(samples, width, height, state, file.data(), file.size());
}

// zlib inflates the image data straight into the decoder's rows, and the decoder's own inflater
// has the last word on every stream zlib does not end within them: the decode gives what the
// decoder alone gives, image or message, for streams zlib refuses and the decoder reads (32
// distance codes), ends short of their stored block past the rows, runs past them, reaches
// before its start or ends with a wrong checksum, and for zlib's own streams.
TEST(Png, EveryImageDataStreamGetsTheDecodersOwnAnswer) {
    const uint32_t width = 64;
    const std::vector<uint8_t> zeros(1 + width, 0);
    DeflateBits wide = zeros_of_32_distance_codes(zeros.size());
    // A stored block of 1000 bytes holding 200, whose start fills the rows.
    std::vector<uint8_t> short_stored = {0x01, 0xE8, 0x03, 0x17, 0xFC};
    short_stored.resize(short_stored.size() + 200, 0);
    // zlib's own stream of the rows and of more than them; a fixed block whose first symbol is a
    // match at distance 1, before any byte (Huffman codes go most significant bit first).
    const auto deflated = [](const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> out(compressBound(static_cast<uLong>(bytes.size())));
        uLongf size = static_cast<uLongf>(out.size());
        EXPECT_EQ(compress2(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), 9), Z_OK);
        return std::vector<uint8_t>(out.begin() + 2, out.begin() + static_cast<std::ptrdiff_t>(size) - 4);
    };
    DeflateBits before_start;
    before_start.put(1, 1), before_start.put(1, 2);
    before_start.put(0x40, 7), before_start.put(0, 5);  // length 3 (symbol 257), distance 1
    const struct {
        const char* name;
        std::vector<uint8_t> file;
    } cases[] = {
        {"zlib's own stream", png_of_deflate(width, 1, deflated(zeros), zeros)},
        {"32 distance codes", png_of_deflate(width, 1, wide.bytes, zeros)},
        {"a stored block past the rows and the data", png_of_deflate(width, 1, short_stored, zeros)},
        {"a stream past the rows", png_of_deflate(width, 1, deflated(std::vector<uint8_t>(3 * zeros.size(), 0)), zeros)},
        {"a match before the start", png_of_deflate(width, 1, before_start.bytes, zeros)},
        {"a wrong checksum", png_of_deflate(width, 1, deflated(zeros), zeros, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> samples;
        const unsigned error = lodepng_alone(c.file, samples);
        const std::string want = error == 0     ? ""
                                 : error == 109 ? "PNG: the image data inflates to more than the " +
                                                      std::to_string(zeros.size()) + " bytes of the image's rows"
                                                : std::string("PNG: ") + lodepng_error_text(error);
        ImageData image(1, 1, 1, ComponentType::u8);
        EXPECT_EQ(message_of([&] { image = kr::png::decode(c.file.data(), c.file.size()); }), want);
        if (error == 0) {
            EXPECT_EQ(image.bytes, samples);
        }
    }
    // zlib itself refuses the stream of 32 distance codes, which the decoder reads.
    std::vector<uint8_t> out(zeros.size());
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
    z.next_in = wide.bytes.data();
    z.avail_in = static_cast<uInt>(wide.bytes.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_DATA_ERROR);
    inflateEnd(&z);
}

// A 2048 x 2048 image whose data zlib refuses, read in a memory group of 8 MiB of its own by a
// child process: the decoder's own inflater, which holds its copy of the data beside the rows
// and the raw samples, is asked for first and refused with its message, where it was ended by
// the kernel.
TEST(Png, TheDecodersOwnInflaterIsAdmittedBeforeItRuns) {
    const kr::test::TempFolder dir("korrin_png_own_inflater");
    const uint32_t side = 2048;
    const std::vector<uint8_t> zeros(uint64_t(side) * (side + 1), 0);
    const std::vector<uint8_t> file = png_of_deflate(side, side, zeros_of_32_distance_codes(zeros.size()).bytes, zeros);
    const fs::path path = dir.path() / "t.png";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    const kr::test::LimitedCgroup group(uint64_t(8) << 20);
    if (!group.made()) GTEST_SKIP() << group.reason();
    const std::string want = path.string() +
                             ": Not enough memory for decoding the image data with the PNG decoder's own inflater: "
                             "it needs about ";
    const pid_t child = fork();
    if (child == 0) {
        if (!group.join(getpid())) std::_Exit(2);
        try {
            kr::png::read_file(path);
        } catch (const kr::OutOfMemory& e) {
            std::_Exit(std::string(e.what()).rfind(want, 0) == 0 ? 0 : 3);
        } catch (const std::exception&) {
            std::_Exit(4);
        }
        std::_Exit(5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Png, PngPathsByExtension) {
    struct Case { const char* path; bool png; };
    const Case cases[] = {
        {"a.PNG", true}, {"dir/x.Png", true}, {"x.png", true}, {"a.png:stream", true}, {"png", false},
        {".png", false}, {"a.png.bak", false}, {"dir.png/", false}, {"a.pn", false}, {"..", false}, {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(kr::png::is_png_path(c.path), c.png) << c.path;
}

TEST_F(PngFiles, Map16WritesSixteenBitCodes) {
    kr::MapU16 map(4, 4, 1);
    for (size_t i = 0; i < map.codes.size(); ++i) map.codes[i] = static_cast<uint16_t>(i * 4099);
    const fs::path path = dir_ / "m.png";
    kr::png::write_map16(path, map);
    const LibpngImage seen = libpng_decode(bytes_of(path));
    ASSERT_TRUE(seen.ok);
    EXPECT_EQ(seen.colour_type, PNG_COLOR_TYPE_GRAY);
    EXPECT_EQ(seen.bit_depth, 16);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ((seen.rows[2 * i] << 8) | seen.rows[2 * i + 1], map.codes[i]);
    const ImageData back = kr::png::read_file(path);
    EXPECT_EQ(kr::tex::read_texel(back.view(), 15, 0), 15 * 4099);

    kr::MapU16 rgb(3, 2, 3);
    rgb.codes = {0, 1, 2, 65535, 65534, 32768, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    kr::png::write_map16(dir_ / "rgb.png", rgb);
    const LibpngImage seen_rgb = libpng_decode(bytes_of(dir_ / "rgb.png"));
    EXPECT_EQ(seen_rgb.colour_type, PNG_COLOR_TYPE_RGB);
    EXPECT_EQ((seen_rgb.rows[6] << 8) | seen_rgb.rows[7], 65535);

    map.codes.pop_back();
    EXPECT_EQ(message_of([&] { kr::png::write_map16(dir_ / "short.png", map); }), (dir_ / "short.png").string() + ": PNG: invalid map");
    kr::MapU16 five(1, 1, 5);
    EXPECT_EQ(message_of([&] { kr::png::write_map16(dir_ / "five.png", five); }), (dir_ / "five.png").string() + ": PNG: invalid map");
    EXPECT_EQ(entries(), (std::vector<std::string>{"m.png", "rgb.png"}));
}

TEST_F(PngFiles, FileMessagesNameThePath) {
    const fs::path missing = dir_ / "missing.png";
    EXPECT_EQ(message_of([&] { kr::png::read_file(missing); }),
              "cannot open " + missing.string() + ": No such file or directory (errno 2)");
    { std::ofstream(dir_ / "corrupt.png") << "not a png at all"; }
    EXPECT_EQ(message_of([&] { kr::png::read_file(dir_ / "corrupt.png"); }).rfind((dir_ / "corrupt.png").string() + ": PNG: ", 0), 0u);
    ImageData floats(1, 1, 1, ComponentType::f32);
    EXPECT_EQ(message_of([&] { kr::png::write_file(dir_ / "f.png", floats.view()); }),
              (dir_ / "f.png").string() + ": PNG stores 8- or 16-bit integer texels only, not f32");
    const ImageData image = random_image(3, 3, 3, ComponentType::u8, 1);
    const std::string no_folder = message_of([&] { kr::png::write_file(dir_ / "nope" / "a.png", image.view()); });
    EXPECT_EQ(no_folder, "cannot create " + (dir_ / "nope" / "a.png").string() + ": No such file or directory (errno 2)");
}

// stage_file encodes the image's own bytes, turning 16-bit samples row by row as they are
// filtered, where encode copies them into the file's order first: the files are the same bytes
// for chunks that start inside a row, a row cut by two chunks, one task and many.
TEST_F(PngFiles, StagedFilesAreTheBytesOfTheEncodedCopy) {
    struct Case { int width, height, channels; ComponentType type; int tasks; };
    const Case cases[] = {
        {1000, 1390, 3, ComponentType::u16, 4},  // two deflate chunks, the first ending inside a row
        {2048, 1100, 4, ComponentType::u16, 1},  // five chunks in order on one task
        {1500, 700, 2, ComponentType::u16, 3},
        {3000, 1000, 4, ComponentType::u8, 3},
        {1, 1, 1, ComponentType::u16, 0},
        {7, 5, 1, ComponentType::u8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " x " + std::to_string(c.channels));
        const ImageData image = random_image(c.width, c.height, c.channels, c.type, 3);
        kr::png::stage_file(dir_ / "s.png", image.view(), kr::OutputFolders::must_exist, nullptr, c.tasks).commit();
        const std::vector<uint8_t> copied = kr::png::encode(image.view());
        EXPECT_EQ(bytes_of(dir_ / "s.png"), copied);
    }
}

// Another writer's temporary file under the old fixed name must survive, and a write that
// fails on a full disk must keep the old target and leave no temporary file.
TEST_F(PngFiles, WritesNeverShareOrLeaveTemporaryFiles) {
    const fs::path target = dir_ / "t.png";
    { std::ofstream(target.string() + ".tmp") << "someone else's"; }
    const ImageData image = random_image(64, 64, 4, ComponentType::u16, 4);
    kr::png::write_file(target, image.view());
    EXPECT_EQ(kr::png::read_file(target).bytes, image.bytes);
    EXPECT_EQ(bytes_of(target.string() + ".tmp").size(), 14u);

    const ImageData big = random_image(512, 512, 4, ComponentType::u16, 5);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string message = message_of([&] { kr::png::write_file(target, big.view()); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(message, "cannot write " + target.string() + ": File too large (errno 27)");
    EXPECT_EQ(kr::png::read_file(target).bytes, image.bytes);
    EXPECT_EQ(entries(), (std::vector<std::string>{"t.png", "t.png.tmp"}));
}

}  // namespace

namespace {

// LodePNG's file with its one IDAT chunk cut into chunks of at most `limit` bytes, each with
// its own CRC: the framing a stream longer than the format's chunk limit gets.
std::vector<uint8_t> with_idat_split(const std::vector<uint8_t>& file, size_t limit) {
    const std::vector<uint8_t> stream = idat_stream(file);
    if (stream.size() <= limit) return file;
    EXPECT_EQ(chunk_list(file).size(), 3u);  // IHDR, IDAT, IEND
    std::vector<uint8_t> split(file.begin(), file.begin() + 33);  // the signature and IHDR
    for (size_t at = 0; at < stream.size(); at += limit) {
        const size_t length = std::min(limit, stream.size() - at);
        std::vector<uint8_t> chunk = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                                      static_cast<uint8_t>(length >> 8),  static_cast<uint8_t>(length),
                                      'I', 'D', 'A', 'T'};
        chunk.insert(chunk.end(), stream.data() + at, stream.data() + at + length);
        const uint32_t crc = static_cast<uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4)));
        for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<uint8_t>(crc >> shift));
        split.insert(split.end(), chunk.begin(), chunk.end());
    }
    split.insert(split.end(), file.end() - 12, file.end());  // IEND
    return split;
}

// The streamed encoder writes LodePNG's bytes through its sink, including the IDAT lengths it
// can only set at the end and a stream split over several IDAT chunks.
class MemorySink : public kr::png::FileSink {
public:
    void append(const uint8_t* bytes, size_t size) override { bytes_.insert(bytes_.end(), bytes, bytes + size); }
    void overwrite(uint64_t offset, const uint8_t* bytes, size_t size) override {
        ASSERT_LE(offset + size, bytes_.size());
        std::memcpy(bytes_.data() + offset, bytes, size);
    }
    std::vector<uint8_t> bytes_;
};

TEST(PngStreamed, SameBytesAsLodePng) {
    struct Case { unsigned width, height; int channels; unsigned depth; int threads; size_t max_chunk_data; };
    const Case cases[] = {
        {1500, 700, 3, 16, 4, kr::png::kMaxChunkDataBytes},  // 6.3 MB: two deflate chunks
        {2048, 1100, 4, 16, 3, kr::png::kMaxChunkDataBytes}, // five chunks on three tasks
        {1500, 700, 3, 16, 2, 1000003},                      // IDAT chunks cut inside deflate chunks
        {2048, 1100, 4, 16, 1, kr::png::kMaxChunkDataBytes}, // five chunks in order on one task
        {1500, 700, 3, 16, 1, 1000003},                      // ... their blocks cut into IDAT chunks
        {64, 64, 1, 8, 1, kr::png::kMaxChunkDataBytes},
        {1, 1, 2, 8, 0, 3},
    };
    std::mt19937 random(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        std::vector<uint8_t> samples(size_t(c.width) * c.height * static_cast<size_t>(c.channels) * (c.depth / 8));
        // Half noise, half smooth rows: chunks deflate to very different sizes.
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = i < samples.size() / 2 ? static_cast<uint8_t>(random()) : static_cast<uint8_t>(i / 4096);
        MemorySink sink;
        kr::png::encode_streamed(samples.data(), c.width, c.height, c.channels, c.depth, c.threads, sink,
                                 c.max_chunk_data);
        const std::vector<uint8_t> lodepng =
            lodepng_with_parallel_deflate(samples, c.width, c.height, c.channels, c.depth);
        EXPECT_EQ(sink.bytes_, with_idat_split(lodepng, c.max_chunk_data));
    }
}

// A failing sink ends the encode with its own error, whichever chunk it fails on, and no task
// is left waiting for room that never comes.
TEST(PngStreamed, SinkFailureEndsTheEncode) {
    class FailingSink : public kr::png::FileSink {
    public:
        explicit FailingSink(int calls) : left_(calls) {}
        void append(const uint8_t*, size_t) override {
            if (--left_ < 0) throw kr::Error("disk full");
        }
        void overwrite(uint64_t, const uint8_t*, size_t) override {}
        int left_;
    };
    std::vector<uint8_t> samples(size_t(2048) * 2048 * 6, 7);  // six deflate chunks
    for (const int threads : {4, 1}) {
        for (const int calls : {0, 1, 3, 5}) {
            FailingSink sink(calls);
            EXPECT_EQ(
                message_of([&] { kr::png::encode_streamed(samples.data(), 2048, 2048, 3, 16, threads, sink); }),
                "disk full")
                << threads << " tasks, " << calls;
        }
    }
}

// On one task no deflated chunk is held whole: every block goes on to the sink as it is made,
// however badly the image deflates, so a writer with little room left holds a block's bytes
// where many tasks would hold several chunks'. Noise deflates to more than its own size.
TEST(PngStreamed, OneTaskHandsOnEachBlockAsItIsMade) {
    class LargestAppend : public kr::png::FileSink {
    public:
        void append(const uint8_t*, size_t size) override {
            largest_ = std::max(largest_, size);
            total_ += size;
        }
        void overwrite(uint64_t, const uint8_t*, size_t) override {}
        size_t largest_ = 0, total_ = 0;
    };
    std::mt19937 random(11);
    const unsigned width = 1500, height = 1500;  // 9 MB of samples, three deflate chunks
    std::vector<uint8_t> samples(size_t(width) * height * 4);
    for (uint8_t& b : samples) b = static_cast<uint8_t>(random());
    LargestAppend sink;
    kr::png::encode_streamed(samples.data(), width, height, 4, 8, 1, sink);
    EXPECT_GT(sink.total_, samples.size());
    EXPECT_LE(sink.largest_, kr::png::deflate_streamed_bytes(kr::png::kDeflateChunkBytes));
    EXPECT_LT(kr::png::deflate_streamed_bytes(kr::png::kDeflateChunkBytes), kr::png::kDeflateChunkBytes / 8);
}

// The writers' peak does not grow with how badly the image compresses: beyond its samples it
// is the encoder's window of chunks and the tasks' buffers, a few MiB a task.
TEST(PngWritePeak, IsTheSamplesAndAFewChunksATask) {
    const int tasks = kr::resolve_thread_count(0);
    struct Case { unsigned width, height; int channels; unsigned depth; };
    const Case cases[] = {{8192, 8192, 3, 16}, {4096, 4096, 1, 16}, {64, 64, 1, 8}};
    for (const Case& c : cases) {
        const uint64_t samples = uint64_t(c.width) * c.height * static_cast<uint64_t>(c.channels) * (c.depth / 8);
        const uint64_t peak = kr::png::write_peak_bytes(c.width, c.height, c.channels, c.depth);
        EXPECT_GT(peak, samples) << c.width;
        EXPECT_LE(peak, samples + (uint64_t(12) << 20) * static_cast<uint64_t>(tasks + 2)) << c.width;
    }
}

// --- what a decode takes, from the header -------------------------------------------------

std::vector<uint8_t> lodepng_interlaced(const ImageData& image) {
    lodepng::State state;
    state.info_raw = lodepng_color_mode_make(image.channels == 1 ? LCT_GREY : image.channels == 3 ? LCT_RGB : LCT_RGBA,
                                             image.type == ComponentType::u16 ? 16 : 8);
    state.info_png.color = state.info_raw;
    state.encoder.auto_convert = 0;
    state.info_png.interlace_method = 1;
    std::vector<uint8_t> out;
    const std::vector<uint8_t> samples = file_order(image);
    EXPECT_EQ(lodepng::encode(out, samples.data(), static_cast<unsigned>(image.width),
                              static_cast<unsigned>(image.height), state),
              0u);
    return out;
}

// The file with one ancillary chunk of `bytes` bytes put right after its header.
std::vector<uint8_t> with_chunk_after_header(std::vector<uint8_t> file, size_t bytes) {
    std::vector<uint8_t> chunk = {uint8_t(bytes >> 24), uint8_t(bytes >> 16), uint8_t(bytes >> 8), uint8_t(bytes),
                                  't', 'E', 'X', 't'};
    chunk.push_back('k');
    chunk.push_back(0);
    chunk.resize(8 + bytes, 'x');
    const uLong crc = crc32(0, chunk.data() + 4, static_cast<uInt>(bytes + 4));
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<uint8_t>(crc >> shift));
    file.insert(file.begin() + 33, chunk.begin(), chunk.end());
    return file;
}

// The header's figures against the real decode of every layout the decoder converts or keeps:
// the same shape and held bytes, and a peak that covers at least the file and the image.
TEST(PngDecodeNeed, GivesTheDecodedShapeOfEveryLayout) {
    png_color_16 grey_key{};
    grey_key.gray = 7;
    png_color_16 rgb_key{};
    rgb_key.red = 1, rgb_key.green = 2, rgb_key.blue = 3;
    const std::vector<PaletteEntry> opaque = {{10, 20, 30, 255}, {40, 50, 60, 255}};
    const std::vector<PaletteEntry> translucent = {{10, 20, 30, 255}, {40, 50, 60, 128}};
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        int channels;
        ComponentType type;
    };
    const Case cases[] = {
        {"1-bit grey", libpng_encode(8, 3, PNG_COLOR_TYPE_GRAY, 1, {0xB0, 0x0F, 0x55}), 1, ComponentType::u8},
        {"4-bit grey", libpng_encode(4, 2, PNG_COLOR_TYPE_GRAY, 4, {0x12, 0x34, 0x56, 0x78}), 1, ComponentType::u8},
        {"16-bit grey", libpng_encode(2, 1, PNG_COLOR_TYPE_GRAY, 16, {0x12, 0x34, 0xFF, 0xFE}), 1, ComponentType::u16},
        {"grey with a key", libpng_encode(2, 1, PNG_COLOR_TYPE_GRAY, 8, {7, 9}, {}, &grey_key), 2, ComponentType::u8},
        {"RGB with a key", libpng_encode(2, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 4, 5, 6}, {}, &rgb_key), 4,
         ComponentType::u8},
        {"opaque palette", libpng_encode(2, 1, PNG_COLOR_TYPE_PALETTE, 8, {1, 0}, opaque), 3, ComponentType::u8},
        {"translucent palette", libpng_encode(2, 1, PNG_COLOR_TYPE_PALETTE, 8, {1, 0}, translucent), 4,
         ComponentType::u8},
        {"2-bit palette", libpng_encode(4, 1, PNG_COLOR_TYPE_PALETTE, 2, {0x14}, opaque), 3, ComponentType::u8},
        {"grey and alpha", libpng_encode(3, 2, PNG_COLOR_TYPE_GRAY_ALPHA, 8, std::vector<uint8_t>(12, 5)), 2,
         ComponentType::u8},
        {"16-bit RGB", libpng_encode(5, 4, PNG_COLOR_TYPE_RGB, 16, file_order(random_image(5, 4, 3, ComponentType::u16, 3))),
         3, ComponentType::u16},
        {"16-bit RGBA noise", libpng_encode(64, 48, PNG_COLOR_TYPE_RGBA, 16,
                                            file_order(random_image(64, 48, 4, ComponentType::u16, 4))),
         4, ComponentType::u16},
        {"interlaced 8-bit RGB", lodepng_interlaced(random_image(13, 11, 3, ComponentType::u8, 5)), 3,
         ComponentType::u8},
        {"interlaced 16-bit grey", lodepng_interlaced(random_image(1, 9, 1, ComponentType::u16, 6)), 1,
         ComponentType::u16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.file.empty());
        const ImageData image = kr::png::decode(c.file.data(), c.file.size());
        const kr::tex::DecodeNeed need = kr::png::decode_need(c.file.data(), c.file.size(), c.file.size());
        EXPECT_EQ(image.channels, c.channels);
        EXPECT_EQ(image.type, c.type);
        expect_need_describes(need, image);
        // The file is read whole and the image is made while the decoder's last buffer is held.
        EXPECT_GE(need.peak_bytes, c.file.size() + 2 * image.bytes.size());
    }
}

// A decode of an incompressible 16-bit image holds the file, its joined image data and the
// inflated rows at once: about three times the samples. That is the figure for noise, and a
// flat image of the same shape, whose file is small, needs about a file less.
TEST(PngDecodeNeed, PeakFollowsTheFileAndTheInflatedRows) {
    ImageData noise(512, 256, 4, ComponentType::u16);
    std::mt19937 random(7);
    for (uint8_t& b : noise.bytes) b = static_cast<uint8_t>(random() >> 24);
    const ImageData flat(512, 256, 4, ComponentType::u16);
    const std::vector<uint8_t> noisy = kr::png::encode(noise.view());
    const std::vector<uint8_t> small = kr::png::encode(flat.view());
    const uint64_t samples = noise.bytes.size();
    const uint64_t rows = 256 * (1 + 512 * 8);
    const kr::tex::DecodeNeed n = kr::png::decode_need(noisy.data(), noisy.size(), noisy.size());
    const kr::tex::DecodeNeed f = kr::png::decode_need(small.data(), small.size(), small.size());
    EXPECT_GE(noisy.size(), samples);
    EXPECT_GE(n.peak_bytes, 2 * noisy.size() + rows);
    EXPECT_LE(n.peak_bytes, 2 * noisy.size() + rows + (uint64_t(1) << 20));
    EXPECT_LT(small.size(), samples / 100);
    EXPECT_GE(f.peak_bytes, rows + samples);
    EXPECT_LE(f.peak_bytes, 2 * small.size() + 2 * samples + (uint64_t(1) << 20));
}

// What png::read_file holds at most, as the memory group of its own that a child process joins
// right before the read is charged (without huge pages, so that the charge moves by the page,
// and on one CPU, whose batch of pages charged ahead is the only one).
// The child's heap is first made to keep freed blocks of up to 5 MiB, as it does once a block
// that large has been freed (glibc raises its threshold for blocks of their own to it). 0 when
// the child does not finish its read.
uint64_t read_peak_where_the_heap_keeps_blocks(const kr::test::LimitedCgroup& group, const fs::path& path) {
    const pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
        void* block = std::malloc(size_t(5) << 20);
        if (block != nullptr) static_cast<volatile char*>(block)[0] = 1;
        std::free(block);
        if (!group.join(getpid())) std::_Exit(2);
        try {
            kr::png::read_file(path);
        } catch (const std::exception&) {
            std::_Exit(3);
        }
        std::_Exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
    return group.peak_bytes();
}

// Noise in each layout the decoder converts or keeps, sized so that its buffers are blocks the
// heap may keep once freed: reading the file holds no more than the header's figure (a page
// table's worth above), and that figure is no more than an eighth above what it holds. The
// decoder's freed buffers kept under the image took a palette's read a third past its figure.
TEST(PngDecodeNeed, AReadHoldsNoMoreThanItsNeedWhateverTheHeapKeeps) {
    const kr::test::TempFolder dir("korrin_png_read_peak");
    std::mt19937 random(73);
    const auto noise = [&](uint64_t bytes) {
        std::vector<uint8_t> out(bytes);
        for (uint8_t& b : out) b = static_cast<uint8_t>(random() >> 24);
        return out;
    };
    std::vector<PaletteEntry> opaque(256), translucent(256), four(4);
    for (size_t i = 0; i < 256; ++i) {
        opaque[i] = {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7), 255};
        translucent[i] = {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7), uint8_t(i)};
    }
    for (size_t i = 0; i < 4; ++i) four[i] = opaque[i * 60];
    png_color_16 grey_key{};
    grey_key.gray = 7;
    const struct {
        const char* name;
        std::vector<uint8_t> file;
    } cases[] = {
        {"palette", libpng_encode(2048, 2048, PNG_COLOR_TYPE_PALETTE, 8, noise(2048 * 2048), opaque)},
        {"palette with alpha", libpng_encode(2048, 2048, PNG_COLOR_TYPE_PALETTE, 8, noise(2048 * 2048), translucent)},
        {"grey with a colour key", libpng_encode(2048, 2048, PNG_COLOR_TYPE_GRAY, 8, noise(2048 * 2048), {}, &grey_key)},
        {"1-bit grey", libpng_encode(4096, 4096, PNG_COLOR_TYPE_GRAY, 1, noise(4096 * 512))},
        {"2-bit palette", libpng_encode(4096, 4096, PNG_COLOR_TYPE_PALETTE, 2, noise(4096 * 1024), four)},
        {"grey and alpha", libpng_encode(2048, 1024, PNG_COLOR_TYPE_GRAY_ALPHA, 8, noise(2048 * 1024 * 2))},
        {"16-bit RGB", libpng_encode(1024, 512, PNG_COLOR_TYPE_RGB, 16, noise(1024 * 512 * 6))},
        {"16-bit grey with a colour key",
         libpng_encode(1024, 2048, PNG_COLOR_TYPE_GRAY, 16, noise(1024 * 2048 * 2), {}, &grey_key)},
        {"RGBA", libpng_encode(1024, 1024, PNG_COLOR_TYPE_RGBA, 8, noise(1024 * 1024 * 4))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.file.empty());
        const fs::path path = dir.path() / "t.png";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.file.data()), static_cast<std::streamsize>(c.file.size()));
        const uint64_t need = kr::png::read_decode_need(path).peak_bytes;
        const kr::test::LimitedCgroup group(uint64_t(1) << 30);
        if (!group.made()) GTEST_SKIP() << group.reason();
        const uint64_t held = read_peak_where_the_heap_keeps_blocks(group, path);
        ASSERT_GT(held, 0u);
        EXPECT_LE(held, need + (uint64_t(1) << 20)) << "held " << held << ", need " << need;
        EXPECT_LE(need, held + held / 8) << "held " << held << ", need " << need;
    }
}

// The decoder reads PLTE and tRNS wherever they stand before IEND, after the image data too, and
// a later PLTE makes the palette opaque again; the header figure follows every one of them, in a
// file by stepping over the other chunks. Bytes that end before IEND count an alpha channel.
TEST(PngDecodeNeed, FollowsTheColourChunksWhereverTheyStand) {
    const fs::path dir = fs::temp_directory_path() / ("korrin_png_need_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const ImageData rgb = random_image(40, 30, 3, ComponentType::u8, 8);
    const std::vector<uint8_t> translucent =
        libpng_encode(2, 1, PNG_COLOR_TYPE_PALETTE, 8, {1, 0}, {{10, 20, 30, 255}, {40, 50, 60, 128}});
    // The file's own PLTE chunk again, just before IEND.
    std::vector<uint8_t> replte = translucent;
    replte.insert(replte.end() - 12, translucent.begin() + 33, translucent.begin() + 33 + 12 + 6);
    ASSERT_EQ(std::string(replte.end() - 26, replte.end() - 22), "PLTE");
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        int channels;  // what decode gives
    };
    const Case cases[] = {
        {"short chunk before the data", with_chunk_after_header(kr::png::encode(rgb.view()), 1000), 3},
        {"long chunk before the data", with_chunk_after_header(kr::png::encode(rgb.view()), 200000), 3},
        {"translucent palette", with_chunk_after_header(translucent, 200000), 4},
        {"PLTE again after the data", replte, 3},
        {"PLTE again after the data, long file", with_chunk_after_header(replte, 200000), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / "t.png";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(c.file.data()),
                                                    static_cast<std::streamsize>(c.file.size()));
        const ImageData image = kr::png::read_file(path);
        EXPECT_EQ(image.channels, c.channels);
        const kr::tex::DecodeNeed need = kr::png::read_decode_need(path);
        EXPECT_EQ(need.shape.channels, c.channels);
        EXPECT_EQ(need.held_bytes, image.bytes.size());
        EXPECT_GE(need.peak_bytes, used_bytes(c.file) + 2 * image.bytes.size());
        const kr::tex::DecodeNeed cut = kr::png::decode_need(c.file.data(), c.file.size() - 12, c.file.size());
        EXPECT_EQ(cut.shape.channels, 4);
    }
    const std::vector<uint8_t> junk = {1, 2, 3, 4, 5};
    std::ofstream(dir / "junk.png", std::ios::binary).write(reinterpret_cast<const char*>(junk.data()), 5);
    const std::string junk_text = message_of([&] { kr::png::read_decode_need(dir / "junk.png"); });
    EXPECT_EQ(junk_text, message_of([&] { kr::png::read_file(dir / "junk.png"); }));
    EXPECT_EQ(junk_text.rfind((dir / "junk.png").string() + ": PNG: ", 0), 0u) << junk_text;
    EXPECT_EQ(message_of([&] { kr::png::read_decode_need(dir / "none.png"); }),
              "cannot open " + (dir / "none.png").string() + ": No such file or directory (errno 2)");
    const std::vector<uint8_t> wide = libpng_encode(16385, 1, PNG_COLOR_TYPE_GRAY, 8, std::vector<uint8_t>(16385, 3));
    EXPECT_EQ(message_of([&] { kr::png::decode_need(wide.data(), wide.size(), wide.size()); }),
              "PNG: the image size is out of range");
    fs::remove_all(dir);
}

// A chunk of `type` that states `length` data bytes and holds `data`; with all of them there,
// its CRC follows, else the file is meant to end inside it.
std::vector<uint8_t> chunk_of(const char* type, uint32_t length, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> chunk = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
    chunk.insert(chunk.end(), type, type + 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    if (data.size() == length) {
        const uLong crc = crc32(0, chunk.data() + 4, static_cast<uInt>(4 + length));
        for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<uint8_t>(crc >> shift));
    }
    return chunk;
}

// Where the file's first chunk of type `before` begins, or the chunk after the header when
// `before` is null.
size_t chunk_offset(const std::vector<uint8_t>& file, const char* before) {
    size_t at = 33;
    if (before != nullptr) {
        for (const ChunkHeader& c : chunk_list(file)) {
            if (c.type == before) break;
            if (c.type != "IHDR") at += 12 + c.length;
        }
    }
    return at;
}

// The file with `chunk` put in front of its first chunk of type `before`, or right after the
// header when `before` is null; a chunk that ends the file inside it replaces the rest.
std::vector<uint8_t> with_chunk(std::vector<uint8_t> file, const char* before, const std::vector<uint8_t>& chunk) {
    const size_t at = chunk_offset(file, before);
    const uint32_t stated = (uint32_t(chunk[0]) << 24) | (chunk[1] << 16) | (chunk[2] << 8) | chunk[3];
    if (chunk.size() < 12 + uint64_t{stated}) file.resize(at);
    file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), chunk.begin(), chunk.end());
    return file;
}

// The data of a zTXt or iCCP chunk: its name, the name's terminator, the compression method 0
// and a zlib stream of `bytes` random letters (which compress to about 60 % of that).
std::vector<uint8_t> compressed_chunk_data(const std::string& name, size_t bytes) {
    std::vector<uint8_t> text(bytes);
    std::mt19937 random(11);
    for (uint8_t& c : text) c = static_cast<uint8_t>('a' + random() % 26);
    uLongf packed_size = compressBound(static_cast<uLong>(bytes));
    std::vector<uint8_t> packed(packed_size);
    EXPECT_EQ(compress(packed.data(), &packed_size, text.data(), static_cast<uLong>(bytes)), Z_OK);
    std::vector<uint8_t> data(name.begin(), name.end());
    data.push_back(0);
    data.push_back(0);
    data.insert(data.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed_size));
    return data;
}

// A chunk of `type` whose data is `data`.
std::vector<uint8_t> chunk_holding(const char* type, const std::vector<uint8_t>& data) {
    return chunk_of(type, static_cast<uint32_t>(data.size()), data);
}

// The decoder uses IHDR, PLTE, tRNS, IDAT and IEND alone. Every other chunk is stepped over by
// its length, wherever it stands and however long it is, without being read: the file decodes
// to the pixels of the same file without it, and its need is that file's. What the decoder
// would refuse of a chunk's frame is refused by that frame, alike by the decoder, the need
// reader and the file readers: a PLTE longer than 768 bytes or a tRNS longer than 256, a
// chunk running past the end of the file (named as that), a length no chunk may state, and a
// critical chunk the decoder does not know. The longest valid colour chunks, and a colour key
// after the image data (which the decoder reads), still decode.
TEST(PngChunks, AreSteppedOverOrRefusedByTheirFrame) {
    const kr::test::TempFolder dir("korrin_png_chunks");
    const std::vector<uint8_t> rgb = kr::png::encode(ImageData(1, 1, 3, ComponentType::u8).view());
    std::vector<PaletteEntry> full(256);
    for (size_t k = 0; k < full.size(); ++k) full[k] = {uint8_t(k), uint8_t(255 - k), 7, uint8_t(k == 3 ? 128 : 255)};
    const std::vector<uint8_t> palette = libpng_encode(2, 1, PNG_COLOR_TYPE_PALETTE, 8, {3, 200}, full);
    ASSERT_EQ(chunk_list(palette)[1].type, "PLTE");
    ASSERT_EQ(chunk_list(palette)[1].length, 768u);
    ASSERT_EQ(chunk_list(palette)[2].type, "tRNS");
    ASSERT_EQ(chunk_list(palette)[2].length, 256u);
    const std::vector<uint8_t> texture = kr::png::encode(random_image(64, 64, 3, ComponentType::u8, 9).view());
    ASSERT_EQ(chunk_list(texture)[1].type, "IDAT");
    const uint32_t idat_length = chunk_list(texture)[1].length;
    std::vector<uint8_t> text(1 << 20, 'x');
    std::memcpy(text.data(), "Comment", 8);
    std::vector<uint8_t> bad_crc = chunk_holding("tEXt", text);
    bad_crc.back() ^= 1;
    std::vector<uint8_t> signature_again = texture;
    signature_again.insert(signature_again.begin() + 33, texture.begin(), texture.begin() + 8);
    const std::string long_plte = "PNG: the PLTE chunk is 769 bytes long; a palette of 256 colours takes at most 768";
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        std::string want;  // the refusal; empty: decodes to `channels`
        int channels;
        std::vector<uint8_t> plain;  // the file without the chunks stepped over, when it has any
    };
    const Case cases[] = {
        {"tRNS of 300 bytes in an RGB file", with_chunk(rgb, nullptr, chunk_of("tRNS", 300, std::vector<uint8_t>(300))),
         "PNG: the tRNS chunk is 300 bytes long; it takes at most 256", 0, {}},
        {"PLTE of 769 bytes", with_chunk(palette, nullptr, chunk_of("PLTE", 769, std::vector<uint8_t>(769))), long_plte, 0, {}},
        {"PLTE of 769 bytes after the image data", with_chunk(palette, "IEND", chunk_of("PLTE", 769, std::vector<uint8_t>(769))),
         long_plte, 0, {}},
        {"tRNS of 257 bytes after a full palette", with_chunk(palette, "IDAT", chunk_of("tRNS", 257, std::vector<uint8_t>(257, 9))),
         "PNG: the tRNS chunk is 257 bytes long; it takes at most 256", 0, {}},
        {"PLTE stating 2 GiB in a file of a hundred bytes", with_chunk(rgb, nullptr, chunk_of("PLTE", 0x7FFFFFFFu, {1, 2, 3, 4})),
         "PNG: the PLTE chunk is 2147483647 bytes long; a palette of 256 colours takes at most 768", 0, {}},
        {"tRNS stating 4 GiB at the end of the file", with_chunk(rgb, "IEND", chunk_of("tRNS", 0xFFFFFFFFu, {1, 2, 3, 4})),
         "PNG: the tRNS chunk is 4294967295 bytes long; it takes at most 256", 0, {}},
        {"a full palette and alpha table", palette, "", 4, {}},
        {"a colour key after the image data", with_chunk(rgb, "IEND", chunk_of("tRNS", 6, {0, 1, 0, 2, 0, 3})), "", 4, {}},
        {"tEXt of 1 MiB before the image data", with_chunk(texture, "IDAT", chunk_holding("tEXt", text)), "", 3, texture},
        {"tEXt of 1 MiB after the image data", with_chunk(texture, "IEND", chunk_holding("tEXt", text)), "", 3, texture},
        {"zTXt of 1 MiB", with_chunk(texture, "IDAT", chunk_holding("zTXt", compressed_chunk_data("Comment", 1 << 20))),
         "", 3, texture},
        {"iCCP of 1 MiB", with_chunk(texture, "IDAT", chunk_holding("iCCP", compressed_chunk_data("profile", 1 << 20))),
         "", 3, texture},
        {"private chunk of 1 MiB after the image data", with_chunk(texture, "IEND", chunk_holding("prVt", text)), "", 3,
         texture},
        {"tEXt whose CRC is wrong", with_chunk(texture, "IDAT", bad_crc), "", 3, texture},
        {"tEXt stating 1 MiB with 100 bytes there", with_chunk(texture, "IDAT", chunk_of("tEXt", 1 << 20, std::vector<uint8_t>(100))),
         "PNG: the tEXt chunk is 1048576 bytes long, past the end of the file", 0, {}},
        {"image data cut short", std::vector<uint8_t>(texture.begin(), texture.begin() + 33 + 8 + idat_length / 2),
         "PNG: the IDAT chunk is " + std::to_string(idat_length) + " bytes long, past the end of the file", 0, {}},
        {"IEND stating 5 bytes", with_chunk(texture, "IEND", chunk_of("IEND", 5, {0, 0, 0, 0})),
         "PNG: the IEND chunk is 5 bytes long, past the end of the file", 0, {}},
        {"a frame of no letters past the end", with_chunk(rgb, "IEND", chunk_of("\x01\x02\x7F{", 5000, {1, 2, 3, 4})),
         "PNG: a chunk is 5000 bytes long, past the end of the file", 0, {}},
        {"tEXt stating 3 GiB", with_chunk(texture, "IDAT", chunk_of("tEXt", 0xC0000000u, {1, 2, 3, 4})),
         std::string("PNG: ") + lodepng_error_text(63), 0, {}},
        {"a copy of the signature after the header", signature_again, std::string("PNG: ") + lodepng_error_text(63), 0, {}},
        {"critical chunk the decoder does not know", with_chunk(texture, "IDAT", chunk_holding("KRat", text)),
         std::string("PNG: ") + lodepng_error_text(69), 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / "t.png";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(c.file.data()),
                                                    static_cast<std::streamsize>(c.file.size()));
        if (!c.want.empty()) {
            EXPECT_EQ(message_of([&] { kr::png::decode(c.file.data(), c.file.size()); }), c.want);
            EXPECT_EQ(message_of([&] { kr::png::decode_need(c.file.data(), c.file.size(), c.file.size()); }), c.want);
            EXPECT_EQ(message_of([&] { kr::png::read_decode_need(path); }), path.string() + ": " + c.want);
            EXPECT_EQ(message_of([&] { kr::png::read_file(path); }), path.string() + ": " + c.want);
            continue;
        }
        const ImageData image = kr::png::read_file(path);
        EXPECT_EQ(image.channels, c.channels);
        const kr::tex::DecodeNeed need = kr::png::read_decode_need(path);
        EXPECT_EQ(need.shape.channels, c.channels);
        EXPECT_EQ(need.held_bytes, image.bytes.size());
        EXPECT_EQ(kr::png::decode_need(c.file.data(), c.file.size(), c.file.size()).shape.channels, c.channels);
        if (c.plain.empty()) continue;
        ASSERT_EQ(used_bytes(c.file), c.plain.size());
        const ImageData want = kr::png::decode(c.plain.data(), c.plain.size());
        EXPECT_EQ(image.bytes, want.bytes);
        EXPECT_EQ(kr::png::decode(c.file.data(), c.file.size()).bytes, want.bytes);
        EXPECT_EQ(need.peak_bytes, kr::png::decode_need(c.plain.data(), c.plain.size(), c.plain.size()).peak_bytes);
    }
}

// Writes `file` with a chunk of `type` stating `length` bytes put in front of its first chunk
// of type `before`. The chunk's data is a hole of a sparse file, so the test writes none of
// it, and its CRC is wrong: a reader that stepped over it would never see either.
void write_with_sparse_chunk(const fs::path& path, const std::vector<uint8_t>& file, const char* before,
                             const char* type, uint32_t length) {
    const size_t at = chunk_offset(file, before);
    const std::vector<uint8_t> frame = chunk_of(type, length, {});
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(at));
    out.write(reinterpret_cast<const char*>(frame.data()), 8);
    out.seekp(static_cast<std::streamoff>(at + 8 + uint64_t{length}));
    const uint8_t crc[4] = {1, 2, 3, 4};
    out.write(reinterpret_cast<const char*>(crc), 4);
    out.write(reinterpret_cast<const char*>(file.data() + at), static_cast<std::streamsize>(file.size() - at));
}

[[noreturn]] void exit_removing(const fs::path& folder, int code) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    std::_Exit(code);
}

// Reads the file's need, then the file, under an address-space limit 64 MiB above what the
// process holds, removes `folder` (this process's own) and exits 0 when both are refused with
// `want` after the path, or, with `want` empty, when the need counts less than `chunk` bytes
// and the file decodes to `image`; else with a code naming what happened instead. For a child
// process only.
[[noreturn]] void read_under_address_limit(const fs::path& folder, const fs::path& path, const std::string& want,
                                           const ImageData& image, uint64_t chunk) {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    unsigned long long vm_kib = 0;
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmSize: %llu kB", &vm_kib) == 1) break;
    }
    if (status != nullptr) std::fclose(status);
    const rlimit limit{(vm_kib << 10) + (64ull << 20), RLIM_INFINITY};
    if (vm_kib == 0 || setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
    const auto finish = [&](int code) { exit_removing(folder, code); };
    const std::string expected = path.string() + ": " + want;
    try {
        const kr::tex::DecodeNeed need = kr::png::read_decode_need(path);
        if (!want.empty()) finish(3);
        if (need.peak_bytes >= chunk) finish(6);
        if (kr::png::read_file(path).bytes != image.bytes) finish(7);
        finish(0);
    } catch (const kr::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        if (e.what() != expected) finish(4);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        finish(5);
    }
    try {
        kr::png::read_file(path);
        finish(3);
    } catch (const kr::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        finish(e.what() == expected ? 0 : 4);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        finish(5);
    }
    exit_removing(folder, 8);
}

// A 64 x 64 RGB file with a chunk of 300 MB, before or after its image data (a sparse file,
// so the test writes none of it): the readers step over it, or refuse it by its frame, without
// taking its bytes, so they stay far below the limit the chunk alone would pass, and the need
// does not count it.
TEST(PngChunks, AHugeChunkIsNeverRead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const kr::test::TempFolder dir("korrin_png_huge");
    const uint32_t length = 300'000'000;
    const ImageData image = random_image(64, 64, 3, ComponentType::u8, 12);
    const std::vector<uint8_t> file = kr::png::encode(image.view());
    struct Case {
        const char* type;
        const char* before;
        std::string want;  // the refusal; empty: decodes
    };
    const Case cases[] = {
        {"tRNS", "IDAT", "PNG: the tRNS chunk is 300000000 bytes long; it takes at most 256"},
        {"tEXt", "IDAT", ""},
        {"tEXt", "IEND", ""},
        {"zTXt", "IDAT", ""},
        {"iCCP", "IDAT", ""},
        {"prVt", "IEND", ""},
        {"KRat", "IDAT", std::string("PNG: ") + lodepng_error_text(69)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " before " + c.before);
        const fs::path path = dir / (std::string(c.type) + "-" + c.before + ".png");
        write_with_sparse_chunk(path, file, c.before, c.type, length);
        ASSERT_EQ(fs::file_size(path), file.size() + 12 + length);
        EXPECT_EXIT(read_under_address_limit(dir.path(), path, c.want, image, length), ::testing::ExitedWithCode(0),
                    "");
    }
}

// The largest file the encoder can make, against the files it makes: noise, which does not
// deflate (its worst case, a little more than an eighth below the bound's nine bits a byte), a
// flat image, images across chunk boundaries, and files split into IDAT chunks of a few hundred
// bytes.
TEST(Png, TheFileBoundHoldsEveryFileTheEncoderMakes) {
    struct Case {
        const char* name;
        unsigned width, height;
        int channels;
        unsigned depth;
        bool noise;
        size_t max_chunk_data;
    };
    const Case cases[] = {
        {"RGB16 noise over two chunks", 1000, 1400, 3, 16, true, kr::png::kMaxChunkDataBytes},
        {"grey8 noise", 640, 480, 1, 8, true, kr::png::kMaxChunkDataBytes},
        {"RGBA8 noise in IDAT chunks of 700 bytes", 300, 200, 4, 8, true, 700},
        {"one texel", 1, 1, 1, 16, true, kr::png::kMaxChunkDataBytes},
        {"a flat RGB16 image over two chunks", 1000, 1400, 3, 16, false, kr::png::kMaxChunkDataBytes},
        {"exactly one chunk of filtered bytes", 1023, 1024, 4, 8, true, kr::png::kMaxChunkDataBytes},
    };
    std::mt19937 random(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> samples(size_t(c.width) * c.height * size_t(c.channels) * (c.depth / 8), 0);
        if (c.noise)
            for (uint8_t& b : samples) b = static_cast<uint8_t>(random());
        const uint64_t file =
            kr::png::encode_parallel(samples.data(), c.width, c.height, c.channels, c.depth, 2, c.max_chunk_data)
                .size();
        const uint64_t bound =
            kr::png::encode_streamed_file_bound(c.width, c.height, c.channels, c.depth, c.max_chunk_data);
        EXPECT_GE(bound, file);
        const uint64_t filtered = uint64_t(c.height) * (uint64_t(c.width) * c.channels * (c.depth / 8) + 1);
        if (c.noise && filtered > 100000) {
            EXPECT_LE(bound, file + file / 8 + file / 100) << file;
        }
    }
}

// A PNG written on a tmpfs keeps its pages in the writer's group: in a group that cannot hold a
// file of noise (16 MiB of samples, which do not deflate) beside what the writer holds, the
// write is refused with its message and nothing is made, where the kernel ended the writer
// as the file grew; a flat image of the same shape, whose largest file would not fit either,
// is deflated once for its own size, a few kilobytes, and written. Run by child processes in a
// group of their own, on a tmpfs of the test's own or in /dev/shm.
TEST(Png, AFileOnATmpfsIsAdmittedBeforeItIsMade) {
    const kr::test::TempFolder dir("korrin_png_tmpfs");
    const kr::test::MemoryFolder tmpfs(dir / "tmpfs", 64);
    if (!tmpfs.made()) GTEST_SKIP() << tmpfs.reason();
    ImageData noise(2048, 2048, 4, ComponentType::u8);
    std::mt19937 random(11);
    for (uint8_t& b : noise.bytes) b = static_cast<uint8_t>(random());
    const ImageData flat(2048, 2048, 4, ComponentType::u8);
    struct Case {
        const char* name;
        const ImageData* image;
        bool written;
    };
    const Case cases[] = {{"noise", &noise, false}, {"a flat image", &flat, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = tmpfs / "t.png";
        const kr::test::LimitedCgroup group(uint64_t(12) << 20);
        if (!group.made()) GTEST_SKIP() << group.reason();
        const std::string want = "Not enough memory for writing " + path.string() +
                                 ": its file, kept in memory by its file system, and its encoder need about ";
        const kr::test::ChildEnd end = kr::test::run_refusable_in(group, want, [&] {
            kr::png::stage_file(path, c.image->view(), kr::OutputFolders::must_exist, nullptr, 1).commit();
        });
        ASSERT_TRUE(end.exited) << "ended by signal " << end.signal;
        EXPECT_EQ(end.code, c.written ? 0 : 10);
        EXPECT_EQ(fs::exists(path), c.written);
        if (c.written) {
            EXPECT_EQ(kr::png::read_file(path).bytes, c.image->bytes);
        }
        fs::remove(path);
        EXPECT_TRUE(fs::is_empty(tmpfs.path())) << "a temporary file is left";
    }
}

}  // namespace
