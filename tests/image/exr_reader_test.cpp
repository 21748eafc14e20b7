/*
 * Checks kr::read_normal_map_exr and its header-only companion kr::read_normal_map_exr_decode_need
 * on two kinds of input. Files written by the OpenEXR library are compared texel by texel with the
 * planes they were made from. Files assembled byte by byte let a test spoil one field and compare
 * the exact error text. The files go into one folder per process, and names are reused, so a test
 * must finish reading a file before it writes the next one of that name.
 */
#include "image/exr_reader.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfMultiPartOutputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfOutputPart.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfTiledOutputFile.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "core/error.h"
#include "decode_need_check.h"

namespace {

using kr::tex::ImageData;

// Every file of these tests lives in one folder that is removed when the tests end.
class TempFolder : public ::testing::Environment {
public:
    // The folder is made on the first call and its path is kept for later ones. The process id in
    // the name keeps test processes that run side by side out of each other's files.
    static std::filesystem::path path() {
        static const std::filesystem::path folder = [] {
            auto p = std::filesystem::temp_directory_path() / ("korrin-exr-" + std::to_string(::getpid()));
            std::filesystem::create_directories(p);
            return p;
        }();
        return folder;
    }
    void TearDown() override { std::filesystem::remove_all(path()); }
};
// gtest takes ownership of the environment, so nothing here deletes it. Initialising this global
// registers it before main runs the tests.
const auto* const g_temp_folder = ::testing::AddGlobalTestEnvironment(new TempFolder);

// Only builds the path; the file need not exist, which the missing-file case relies on.
std::filesystem::path temp_path(const std::string& name) { return TempFolder::path() / name; }

// Gives the message of a refused read, or an empty string when the read succeeds, so one
// comparison covers both outcomes. An exception of another type is not caught and fails the test.
std::string read_error(const std::filesystem::path& path) {
    try {
        kr::read_normal_map_exr(path);
    } catch (const kr::Error& e) {
        EXPECT_EQ(e.kind, 0);
        return e.what();
    }
    return "";
}

// The same for the header-only call, so a test can demand equal messages from both.
std::string need_error(const std::filesystem::path& path) {
    try {
        kr::read_normal_map_exr_decode_need(path);
    } catch (const kr::Error& e) {
        EXPECT_EQ(e.kind, 0);
        return e.what();
    }
    return "";
}

// What the header tells of a read against the read itself: the decoded shape and bytes, and a
// peak that holds the whole file and the image beside one chunk's decoding (ZIP two chunks'
// bytes, PIZ three, and a megabyte of tables) and never more.
void expect_need_of_read(const std::filesystem::path& path, const ImageData& image, uint64_t chunk_bytes) {
    const kr::tex::DecodeNeed need = kr::read_normal_map_exr_decode_need(path);
    expect_need_describes(need, image);
    const uint64_t file = std::filesystem::file_size(path);
    EXPECT_GE(need.peak_bytes, file + image.bytes.size());
    // The slack over file and image is small. For 131 x 45 RGB halves in PIZ, a full chunk is 32 *
    // 131 * 6 = 25,152 bytes, so the peak may exceed file plus image by 405 + 75,456 bytes and 2
    // MiB.
    EXPECT_LE(need.peak_bytes, file + image.bytes.size() + 9 * uint64_t(image.height) + 3 * chunk_bytes + (2u << 20));
}

// ---- Files written by OpenEXR itself -------------------------------------------------------

struct Plane {
    std::string name;
    Imf::PixelType type;
    std::vector<float> values;  // what the file holds, already rounded to the channel's type
    // Filled only for HALF channels, as uints is only for UINT ones. FLOAT channels are written
    // straight from values.
    std::vector<half> halves;
    std::vector<uint32_t> uints;
};

// Smooth values, compressible so that the encoders really compress. FLOAT channels hold
// integers (low 16 bits zero) with a third of the samples made noisy: compressible still, yet
// with more than 2^14 distinct words in a wide PIZ chunk (the wavelet's 16-bit form).
std::vector<Plane> make_planes(const std::vector<std::pair<std::string, Imf::PixelType>>& channels, int w, int h,
                               unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> noise(-16.0f, 16.0f);
    std::vector<Plane> planes;
    // The index shifts the pattern of each channel, so swapped channels would not compare equal.
    int index = 0;
    for (const auto& [name, type] : channels) {
        Plane plane{name, type, {}, {}, {}};
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const float smooth = std::sin(0.05f * x + index) * std::cos(0.07f * y) * 3.0f;
                const float value = std::round(smooth * 1000.0f) + (random() % 3 == 0 ? noise(random) : 0.0f);
                if (type == Imf::HALF) {
                    plane.halves.push_back(half(smooth));
                    // The sample is rounded to half first and converted back for values, which
                    // lets expect_image compare exactly.
                    plane.values.push_back(float(plane.halves.back()));
                } else if (type == Imf::UINT) {
                    // These integers stay exact as floats: the 64 x 33 image with a UINT B channel
                    // reaches 441 + 32,000 + 2 = 32,443, far below 2^24.
                    plane.uints.push_back(static_cast<uint32_t>(x * 7 + y * 1000 + index));
                    plane.values.push_back(static_cast<float>(plane.uints.back()));
                } else {
                    plane.values.push_back(value);
                }
            }
        }
        planes.push_back(std::move(plane));
        ++index;
    }
    return planes;
}

// Writes the planes as one scanline file whose display and data windows are the same. The frame
// buffer holds pointers into the planes, so they must live until writePixels returns.
void write_with_openexr(const std::filesystem::path& path, const std::vector<Plane>& planes, Imath::Box2i window,
                        Imf::Compression compression) {
    Imf::Header header(window, window);
    header.compression() = compression;
    Imf::FrameBuffer frame;
    const int w = window.max.x - window.min.x + 1;
    // The channels must be in the header before the OutputFile is made, since the file takes its
    // layout from it then.
    for (const Plane& plane : planes) {
        header.channels().insert(plane.name, Imf::Channel(plane.type));
        const void* base = plane.type == Imf::HALF   ? static_cast<const void*>(plane.halves.data())
                           : plane.type == Imf::UINT ? static_cast<const void*>(plane.uints.data())
                                                     : static_cast<const void*>(plane.values.data());
        const size_t bytes = plane.type == Imf::HALF ? 2 : 4;
        // Slice::Make takes the address of the window's first sample and works out the origin
        // itself, so windows that start at -5 or 12 need no pointer arithmetic here.
        frame.insert(plane.name, Imf::Slice::Make(plane.type, base, window, bytes, bytes * w));
    }
    Imf::OutputFile file(path.c_str(), header);
    file.setFrameBuffer(frame);
    file.writePixels(window.max.y - window.min.y + 1);
}

// How many chunks of the file are stored smaller than raw, read from its offset table.
int compressed_chunks(const std::filesystem::path& path, uint64_t line_bytes, int window_y_min, int height,
                      int lines_per_chunk) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    // The header ends at the first empty attribute name; find it by walking the attributes.
    size_t at = 8;
    // Reads a zero-terminated string and moves p past its terminator.
    auto string_at = [&](size_t& p) {
        std::string s(reinterpret_cast<const char*>(&bytes[p]));
        p += s.size() + 1;
        return s;
    };
    // An attribute is a name, a type name, a 4-byte size and that many bytes of value. The empty
    // name is a single zero byte, so the walk leaves `at` on the first entry of the offset table.
    for (;;) {
        if (string_at(at).empty()) break;
        string_at(at);
        uint32_t size;
        std::memcpy(&size, &bytes[at], 4);
        at += 4 + size;
    }
    // Rounds up, so 45 lines at 16 a chunk make 3 chunks.
    const int chunks = (height + lines_per_chunk - 1) / lines_per_chunk;
    int compressed = 0;
    for (int i = 0; i < chunks; ++i) {
        uint64_t offset;
        // Each 8-byte entry is the file position of a chunk, which starts with its first line and
        // its data size, 4 bytes each.
        std::memcpy(&offset, &bytes[at + 8 * i], 8);
        int32_t y;
        uint32_t size;
        std::memcpy(&y, &bytes[offset], 4);
        std::memcpy(&size, &bytes[offset + 4], 4);
        // The last chunk may be short: of 45 lines at 16 a chunk it holds 13. Comparing it with a
        // full chunk's size would wrongly count it as compressed.
        const int n = std::min(lines_per_chunk, window_y_min + height - y);
        compressed += size != n * line_bytes;
    }
    return compressed;
}

void expect_image(const ImageData& image, const std::vector<Plane>& planes, int w, int h) {
    ASSERT_EQ(image.width, w);
    ASSERT_EQ(image.height, h);
    ASSERT_EQ(image.type, kr::tex::ComponentType::f32);
    // Gives the place of each channel in a decoded texel, whatever order the file stores them in.
    // Names not listed here, such as Z and r, are skipped in the comparison.
    const std::map<std::string, int> out = {{"R", 0}, {"G", 1}, {"B", 2}, {"A", 3}};
    int expected_channels = 3;
    // An A plane makes the image four channels wide; without one it has three.
    for (const Plane& plane : planes) expected_channels += plane.name == "A";
    ASSERT_EQ(image.channels, expected_channels);
    for (const Plane& plane : planes) {
        const auto it = out.find(plane.name);
        if (it == out.end()) continue;
        for (int t = 0; t < w * h; ++t) {
            // Texels count from the image's top left corner, row by row, so the window's origin
            // plays no part.
            ASSERT_EQ(kr::tex::read_texel(image.view(), t, it->second), plane.values[t]) << plane.name << " " << t;
        }
    }
}

TEST(ExrReader, DecodesOpenExrFilesOfEveryCompression) {
    using C = std::vector<std::pair<std::string, Imf::PixelType>>;
    const struct {
        C channels;
        int w, h, x0, y0;
    } images[] = {
        // Odd sizes leave partial chunks and odd wavelet rows and columns; Z and the lower-case
        // r are read past. The images are wide enough for PIZ's bitmap to pay off, else the
        // encoder stores chunks raw.
        {C{{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}}, 131, 45, 0, 0},
        {C{{"A", Imf::HALF}, {"B", Imf::HALF}, {"G", Imf::HALF}, {"R", Imf::HALF}, {"Z", Imf::FLOAT}, {"r", Imf::HALF}},
         61, 70, -5, 12},
        {C{{"R", Imf::FLOAT}, {"G", Imf::FLOAT}, {"B", Imf::FLOAT}}, 1000, 40, 3, -7},
        {C{{"R", Imf::FLOAT}, {"G", Imf::HALF}, {"B", Imf::UINT}, {"A", Imf::FLOAT}}, 64, 33, 0, 0},
        {C{{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}}, 1, 1, 0, 0},
    };
    // The second number is how many lines a chunk holds under that compression.
    const struct {
        Imf::Compression compression;
        int lines;
    } compressions[] = {{Imf::NO_COMPRESSION, 1}, {Imf::ZIPS_COMPRESSION, 1}, {Imf::ZIP_COMPRESSION, 16},
                        {Imf::PIZ_COMPRESSION, 32}};
    unsigned seed = 1;
    for (const auto& image : images) {
        const std::vector<Plane> planes = make_planes(image.channels, image.w, image.h, seed++);
        // Counts the channels the reader skips as well, because they take room in each chunk. The
        // 61-wide image has five HALF channels and one FLOAT, so a line is 61 * 14 = 854 bytes.
        uint64_t line_bytes = 0;
        for (const Plane& p : planes) line_bytes += image.w * (p.type == Imf::HALF ? 2 : 4);
        // The window's maximum is inclusive: 61 columns from -5 end at 55.
        const Imath::Box2i window({image.x0, image.y0}, {image.x0 + image.w - 1, image.y0 + image.h - 1});
        for (const auto& c : compressions) {
            const auto path = temp_path("oracle.exr");
            write_with_openexr(path, planes, window, c.compression);
            SCOPED_TRACE(testing::Message() << "compression " << c.compression << ", " << image.w << " x " << image.h);
            // The 1 x 1 image is left out because so few bytes give an encoder nothing to shrink.
            if (c.compression != Imf::NO_COMPRESSION && image.w > 1) {
                ASSERT_GT(compressed_chunks(path, line_bytes, image.y0, image.h, c.lines), 0)
                    << "the encoder stored everything raw; the decoder would go untested";
            }
            const ImageData read = kr::read_normal_map_exr(path);
            expect_image(read, planes, image.w, image.h);
            // The image height caps the chunk, so the 1 x 1 image passes one line even for PIZ.
            expect_need_of_read(path, read, uint64_t(std::min(c.lines, image.h)) * line_bytes);
            std::filesystem::remove(path);
        }
    }
}

TEST(ExrReader, RefusesTiledAndMultiPartFiles) {
    const Imath::Box2i window({0, 0}, {15, 15});
    Imf::Header header(window, window);
    for (const char* name : {"R", "G", "B"}) header.channels().insert(name, Imf::Channel(Imf::HALF));
    // One 16 x 16 buffer serves the three channels. A sample is 2 bytes, so a row is 32.
    std::vector<half> pixels(256, half(0.5f));
    Imf::FrameBuffer frame;
    for (const char* name : {"R", "G", "B"}) {
        frame.insert(name, Imf::Slice::Make(Imf::HALF, pixels.data(), window, 2, 32));
    }

    const auto tiled = temp_path("tiled.exr");
    {
        // The inner scope matters: OpenEXR completes the file when the output object is destroyed,
        // and that must happen before the reader opens it.
        Imf::Header tiled_header = header;
        tiled_header.setTileDescription(Imf::TileDescription(8, 8));
        Imf::TiledOutputFile file(tiled.c_str(), tiled_header);
        file.setFrameBuffer(frame);
        // Tiles of 8 x 8 over 16 x 16 pixels make a 2 x 2 grid, with indexes 0 to 1 in both
        // directions.
        file.writeTiles(0, 1, 0, 1);
    }
    EXPECT_EQ(read_error(tiled), "normal map EXR needs single-part scanlines");

    const auto multi = temp_path("multi.exr");
    {
        std::vector<Imf::Header> headers(2, header);
        // Parts of one file need different names and a stated type, or OpenEXR refuses to write
        // them.
        headers[0].setName("one");
        headers[1].setName("two");
        for (auto& h : headers) h.setType(Imf::SCANLINEIMAGE);
        Imf::MultiPartOutputFile file(multi.c_str(), headers.data(), 2);
        for (int part = 0; part < 2; ++part) {
            Imf::OutputPart out(file, part);
            out.setFrameBuffer(frame);
            out.writePixels(16);
        }
    }
    EXPECT_EQ(read_error(multi), "normal map EXR needs single-part scanlines");
    std::filesystem::remove(tiled);
    std::filesystem::remove(multi);
}

// ---- Files built byte by byte ----------------------------------------------------------------

struct Bytes {
    std::vector<uint8_t> v;
    // The writers return *this so that a record can be written as one chain, in file order.
    Bytes& u8(uint8_t x) {
        v.push_back(x);
        return *this;
    }
    // Low byte first, as EXR stores its numbers, whatever the host's byte order.
    Bytes& u32(uint32_t x) {
        for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
        return *this;
    }
    Bytes& u64(uint64_t x) { return u32(static_cast<uint32_t>(x)).u32(static_cast<uint32_t>(x >> 32)); }
    // Adds the terminating zero, so an empty string becomes the single zero byte that ends a
    // header or a channel list.
    Bytes& str(const std::string& s) {
        v.insert(v.end(), s.begin(), s.end());
        v.push_back(0);
        return *this;
    }
    Bytes& raw(const std::vector<uint8_t>& b) {
        v.insert(v.end(), b.begin(), b.end());
        return *this;
    }
};

struct ChannelSpec {
    std::string name;
    // EXR numbers its sample types UINT 0, HALF 1 and FLOAT 2, so a channel is HALF unless a test
    // changes it.
    uint32_t type = 1;
    int32_t x_sampling = 1, y_sampling = 1;
};

// The data is kept as stored, compressed or raw, and build() writes its size. y is a line number
// in window coordinates.
struct Chunk {
    int32_t y;
    std::vector<uint8_t> data;
};

// A scanline file: header attributes from the fields that are set, an offset table built from
// the chunks (or given outright), then the chunks.
struct Crafted {
    uint32_t version = 2;
    std::vector<ChannelSpec> channels = {{"B"}, {"G"}, {"R"}};
    int compression = 0;  // -1: no attribute
    bool window = true;
    // Both ends are inclusive, so the defaults describe a 2 x 2 image.
    int32_t x_min = 0, y_min = 0, x_max = 1, y_max = 1;
    std::vector<Chunk> chunks;
    std::vector<uint64_t> offsets;  // overrides the computed table when not empty
    // Attributes already encoded as bytes. They follow the regular ones, so a "channels" attribute
    // given here is the second in the file.
    std::vector<uint8_t> extra_attributes;

    // Encodes whatever the fields say without checking them, which is how the tests get
    // inconsistent files.
    std::vector<uint8_t> build() const {
        Bytes b;
        b.u32(20000630).u32(version);
        Bytes list;
        for (const ChannelSpec& c : channels) {
            // A channel entry is its name, type, four bytes left at zero here, and the two
            // sampling steps: 18 bytes for a one-letter name.
            list.str(c.name).u32(c.type).u32(0).u32(static_cast<uint32_t>(c.x_sampling));
            list.u32(static_cast<uint32_t>(c.y_sampling));
        }
        list.u8(0);
        b.str("channels").str("chlist").u32(static_cast<uint32_t>(list.v.size())).raw(list.v);
        if (compression >= 0) b.str("compression").str("compression").u32(1).u8(static_cast<uint8_t>(compression));
        if (window) {
            b.str("dataWindow").str("box2i").u32(16).u32(x_min).u32(y_min).u32(x_max).u32(y_max);
        }
        b.raw(extra_attributes);
        b.u8(0);
        // The first chunk starts right after the table, so the table's length must be known before
        // its entries are written. With two 96-byte chunks the table takes 16 bytes, and the
        // second offset is 8 + 96 = 104 past the first.
        uint64_t at = b.v.size() + 8 * (offsets.empty() ? chunks.size() : offsets.size());
        if (!offsets.empty()) {
            for (uint64_t o : offsets) b.u64(o);
        } else {
            for (const Chunk& c : chunks) {
                b.u64(at);
                at += 8 + c.data.size();
            }
        }
        for (const Chunk& c : chunks) b.u32(static_cast<uint32_t>(c.y)).u32(static_cast<uint32_t>(c.data.size())).raw(c.data);
        return b.v;
    }
};

// The stream is a temporary, so it is flushed and closed before the path is returned. A file of
// the same name is replaced.
std::filesystem::path put(const std::vector<uint8_t>& bytes, const std::string& name = "crafted.exr") {
    const auto path = temp_path(name);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
}

// One line of half samples per channel, each sample `value` (as half bits).
std::vector<uint8_t> half_lines(int lines, int channels, int width, uint16_t bits) {
    // With one value for each sample, the order of channels within a line makes no difference. The
    // tests use 0x3c00 for 1.0, 0x3800 for 0.5 and 0x4000 for 2.0, written low byte first.
    std::vector<uint8_t> data;
    for (int i = 0; i < lines * channels * width; ++i) {
        data.push_back(static_cast<uint8_t>(bits));
        data.push_back(static_cast<uint8_t>(bits >> 8));
    }
    return data;
}

// OpenEXR's ZIP layout: even bytes then odd bytes, byte differences + 128, zlib.
std::vector<uint8_t> zip_chunk(const std::vector<uint8_t>& raw) {
    std::vector<uint8_t> split;
    for (size_t i = 0; i < raw.size(); i += 2) split.push_back(raw[i]);
    for (size_t i = 1; i < raw.size(); i += 2) split.push_back(raw[i]);
    // Runs from the end so that each difference is taken from a neighbour that has not changed
    // yet. The first byte stays as it is, and equal neighbours give 128.
    for (size_t i = split.size(); i-- > 1;) split[i] = static_cast<uint8_t>(split[i] - split[i - 1] + 128);
    // compressBound gives room for the worst case; compress then sets size to the length really
    // used.
    uLongf size = compressBound(split.size());
    std::vector<uint8_t> out(size);
    compress(out.data(), &size, split.data(), split.size());
    out.resize(size);
    return out;
}

// Two 1-line chunks for a 16 x 2 window of three half channels (wide enough for zlib to
// shrink a line).
Crafted two_line_file() {
    // A valid file that the malformed cases start from. Each line is 3 * 16 * 2 = 96 bytes raw,
    // with 1.0 in row 0 and 0.5 in row 1.
    Crafted f;
    f.x_max = 15;
    f.chunks = {{0, half_lines(1, 3, 16, 0x3c00)}, {1, half_lines(1, 3, 16, 0x3800)}};
    return f;
}

TEST(ExrReader, CraftedFilesThatRead) {
    {
        Crafted f = two_line_file();
        f.version = 2 | 0x400;  // long names
        const ImageData image = kr::read_normal_map_exr(put(f.build()));
        EXPECT_EQ(image.channels, 3);
        EXPECT_EQ(kr::tex::read_texel(image.view(), 0, 0), 1.0);
        // Texel 16 + 3 is column 3 of row 1, so it must show the second chunk's value.
        EXPECT_EQ(kr::tex::read_texel(image.view(), 16 + 3, 2), 0.5);
    }
    {
        // UINT samples are their integer value; chunks may come in any order.
        Crafted f;
        // A line is now two HALF samples and one 4-byte UINT, 8 bytes for the single column.
        f.channels = {{"B"}, {"G"}, {"R", 0}};
        f.x_max = 0;
        std::vector<uint8_t> line0 = half_lines(1, 2, 1, 0), line1 = half_lines(1, 2, 1, 0);
        for (uint8_t b : {7, 0, 0, 0}) line0.push_back(b);
        // Low byte first, the bytes 0, 1, 0, 0 are 256. The chunk for row 1 is placed ahead of the
        // one for row 0.
        for (uint8_t b : {0, 1, 0, 0}) line1.push_back(b);
        f.chunks = {{1, line1}, {0, line0}};
        const ImageData image = kr::read_normal_map_exr(put(f.build()));
        EXPECT_EQ(kr::tex::read_texel(image.view(), 0, 0), 7.0);
        EXPECT_EQ(kr::tex::read_texel(image.view(), 1, 0), 256.0);
    }
    {
        // A ZIP file of 40 lines has chunks of 16, 16 and 8 lines; a PIZ chunk stored at its raw
        // size is raw data.
        Crafted zip;
        zip.compression = 3;
        zip.x_max = 2;
        zip.y_max = 39;
        for (int y = 0; y < 40; y += 16) {
            zip.chunks.push_back({y, zip_chunk(half_lines(std::min(16, 40 - y), 3, 3, static_cast<uint16_t>(0x3c00 + y)))});
        }
        const ImageData image = kr::read_normal_map_exr(put(zip.build()));
        EXPECT_EQ(kr::tex::read_texel(image.view(), 3 * 39 + 2, 1), kr::tex::half_to_float(0x3c00 + 32));
        Crafted piz = two_line_file();
        piz.compression = 4;
        piz.y_max = 0;
        piz.chunks = {{0, half_lines(1, 3, 16, 0x4000)}};
        // The temporary image lives until the whole expression has been evaluated, so its view
        // stays valid for the read.
        EXPECT_EQ(kr::tex::read_texel(kr::read_normal_map_exr(put(piz.build())).view(), 1, 2), 2.0);
    }
}

TEST(ExrReader, MalformedHeaders) {
    const std::string unsupported = "; supported: NONE, ZIPS, ZIP, PIZ";
    std::vector<std::pair<Crafted, std::string>> cases;
    // Each case edits a fresh copy of the valid file, so the spoiled field is the reason for the
    // message.
    auto add = [&](const std::function<void(Crafted&)>& edit, const std::string& message) {
        Crafted f = two_line_file();
        edit(f);
        cases.emplace_back(f, message);
    };
    add([](Crafted& f) { f.version = 1; }, "normal map EXR needs single-part scanlines");
    // The bits for tiled, deep and multi-part files are refused one by one, while the long-names
    // bit 0x400 is accepted in the test above.
    add([](Crafted& f) { f.version = 2 | 0x200; }, "normal map EXR needs single-part scanlines");
    add([](Crafted& f) { f.version = 2 | 0x800; }, "normal map EXR needs single-part scanlines");
    add([](Crafted& f) { f.version = 2 | 0x1000; }, "normal map EXR needs single-part scanlines");
    // With -1 no compression attribute is written, and the message reports that same -1.
    add([](Crafted& f) { f.compression = -1; }, "unsupported normal map EXR compression UNKNOWN (-1)" + unsupported);
    add([](Crafted& f) { f.compression = 1; }, "unsupported normal map EXR compression RLE (1)" + unsupported);
    add([](Crafted& f) { f.compression = 13; }, "unsupported normal map EXR compression ZSTD (13)" + unsupported);
    add([](Crafted& f) { f.compression = 99; }, "unsupported normal map EXR compression UNKNOWN (99)" + unsupported);
    add([](Crafted& f) { f.window = false; }, "invalid EXR dimensions");
    add([](Crafted& f) { f.x_max = 16384; }, "invalid EXR dimensions");  // 16385 columns
    // The width here is 4,294,967,296, which does not fit in 32 bits; the reader must still answer
    // with the dimension error.
    add([](Crafted& f) { f.x_min = -2147483647 - 1, f.x_max = 2147483647; }, "invalid EXR dimensions");
    add([](Crafted& f) { f.channels = {{"Y"}}; }, "normal map EXR needs RGB channels");
    // Channel names are case-sensitive: a lower-case r does not stand in for R.
    add([](Crafted& f) { f.channels = {{"B"}, {"G"}, {"r"}}; }, "normal map EXR needs RGB channels");
    // Type 3 is one past FLOAT, the last sample type.
    add([](Crafted& f) { f.channels[0].type = 3; }, "unsupported EXR channels");
    add([](Crafted& f) { f.channels[1].x_sampling = 2; }, "unsupported EXR channels");
    add([](Crafted& f) { f.channels[2].y_sampling = 0; }, "unsupported EXR channels");
    add([](Crafted& f) {
        for (int i = 0; i < 62; ++i) f.channels.push_back({std::string("X").append(std::to_string(i))});
    }, "unsupported EXR channels");  // 65 channels
    add([](Crafted& f) { f.extra_attributes = Bytes().str(std::string(257, 'n')).v; }, "long EXR identifier");
    // The attribute claims a value of 1 GiB, far more than the file holds.
    add([](Crafted& f) { f.extra_attributes = Bytes().str("comment").str("string").u32(1u << 30).v; },
        "truncated normal map EXR");
    // A channel list that runs past its declared size.
    add([](Crafted& f) {
        // The declared 4 bytes cover only the name "R", its terminator and half of the type field.
        f.extra_attributes = Bytes().str("channels").str("chlist").u32(4).str("R").u32(1).u32(0).u32(1).u32(1).u8(0).v;
    }, "invalid EXR attribute");
    // The need from the header refuses every one of them alike, before the reader.
    for (const auto& [file, message] : cases) {
        const auto path = put(file.build());
        EXPECT_EQ(read_error(path), message) << message;
        EXPECT_EQ(need_error(path), message) << message;
    }

    // A 256-byte name is still an identifier; 64 channels are allowed.
    Crafted ok = two_line_file();
    ok.extra_attributes = Bytes().str(std::string(256, 'n')).str("int").u32(4).u32(0).v;
    EXPECT_EQ(read_error(put(ok.build())), "");
    EXPECT_EQ(need_error(put(ok.build())), "");

    const std::pair<std::filesystem::path, std::string> files[] = {
        {put({0x76, 0x2f, 0x31}, "short.exr"), "truncated normal map EXR"},
        {put({0x76, 0x2f, 0x31, 0x02, 2, 0, 0, 0}, "magic.exr"), "invalid normal map EXR magic"},
        {temp_path("does-not-exist.exr"),
         "cannot open normal map EXR: " + temp_path("does-not-exist.exr").string() + ": No such file or directory (errno 2)"},
        {TempFolder::path(), "cannot open normal map EXR: " + TempFolder::path().string() + ": not a regular file"},
    };
    for (const auto& [path, message] : files) {
        EXPECT_EQ(read_error(path), message) << path;
        EXPECT_EQ(need_error(path), message) << path;
    }
    std::vector<uint8_t> cut = two_line_file().build();
    // Byte 40 falls inside the first channel entry, which runs from byte 28 to 46, so the header
    // breaks off in the middle of the list.
    cut.resize(40);
    EXPECT_EQ(read_error(put(cut)), "truncated normal map EXR");
    EXPECT_EQ(need_error(put(cut)), "truncated normal map EXR");
}

// The header is read from the file's first bytes, and from more of them where its attributes
// run past those: a long comment before the channels, or a channel list past the first 64 KiB.
TEST(ExrReader, TheNeedReadsAHeaderOfAnyLength) {
    // One comment fits in 64 KiB, one passes it by a little and one is several times as long.
    for (const size_t comment : {size_t(1000), size_t(70000), size_t(300000)}) {
        SCOPED_TRACE(comment);
        Crafted f = two_line_file();
        // Only the name, type and size are encoded here; the resize below appends the value
        // itself.
        f.extra_attributes = Bytes().str("comment").str("string").u32(static_cast<uint32_t>(comment)).v;
        f.extra_attributes.resize(f.extra_attributes.size() + comment, 'c');
        // A short attribute after the comment shows that the parser lands exactly on the byte
        // after the long value.
        f.extra_attributes = Bytes().raw(f.extra_attributes).str("owner").str("string").u32(4).str("abc").v;
        const auto path = put(f.build());
        const ImageData image = kr::read_normal_map_exr(path);
        expect_need_of_read(path, image, 16 * 3 * 2);
    }
    // The channel list itself after 100,000 bytes of other attributes, with a name far in.
    Crafted late = two_line_file();
    // build() still writes a "channels" attribute, now with an empty list. The full list comes
    // later, and the image must have the three channels it names.
    late.channels.clear();
    late.extra_attributes = Bytes().str("comment").str("string").u32(100000).v;
    late.extra_attributes.resize(late.extra_attributes.size() + 100000, 'c');
    Bytes list;
    for (const char* name : {"B", "G", "R"}) list.str(name).u32(1).u32(0).u32(1).u32(1);
    list.u8(0);
    late.extra_attributes =
        Bytes().raw(late.extra_attributes).str("channels").str("chlist").u32(uint32_t(list.v.size())).raw(list.v).v;
    const auto path = put(late.build());
    const ImageData image = kr::read_normal_map_exr(path);
    EXPECT_EQ(image.channels, 3);
    expect_need_of_read(path, image, 16 * 3 * 2);
}

TEST(ExrReader, MalformedChunks) {
    std::vector<std::pair<Crafted, std::string>> cases;
    auto add = [&](const std::function<void(Crafted&)>& edit, const std::string& message) {
        Crafted f = two_line_file();
        edit(f);
        cases.emplace_back(f, message);
    };
    add([](Crafted& f) { f.chunks[1].y = 0; }, "duplicate EXR row");
    add([](Crafted& f) { f.chunks[1].y = 2; }, "invalid EXR scanline");
    add([](Crafted& f) { f.chunks[1].y = -1; }, "invalid EXR scanline");
    // Both offsets point 1 GiB into a file of a few hundred bytes.
    add([](Crafted& f) { f.offsets = {1u << 30, 1u << 30}; }, "invalid EXR chunk offset");
    // One chunk is left but the table has two entries, and both point into the header.
    add([](Crafted& f) { f.chunks.pop_back(); f.offsets = {1, 2}; }, "truncated normal map EXR");
    // An uncompressed line must be exactly 96 bytes; 97 and 95 are both refused.
    add([](Crafted& f) { f.chunks[0].data.push_back(0); }, "invalid EXR chunk size");
    add([](Crafted& f) { f.chunks[0].data.pop_back(); }, "invalid EXR chunk size");
    add([](Crafted& f) {
        f.compression = 2;
        f.chunks[0].data = zip_chunk(f.chunks[0].data);
        f.chunks[1].data = zip_chunk(f.chunks[1].data);
        // Byte 2 is the first after zlib's two-byte header, so the compressed data is damaged
        // while the chunk keeps its size.
        f.chunks[1].data[2] ^= 0xff;
    }, "invalid EXR ZIP stream");
    add([](Crafted& f) {
        f.compression = 2;
        // Eight columns instead of 16 give 48 bytes where the line needs 96. The stream itself is
        // valid, so only the inflated length can give it away.
        f.chunks[0].data = zip_chunk(half_lines(1, 3, 8, 0));  // inflates to half the line
    }, "invalid EXR ZIP stream");
    add([](Crafted& f) {
        f.compression = 3;
        f.chunks = {{0, half_lines(2, 3, 16, 0)}};
        // Two raw lines are 192 bytes. A stored chunk of 193 is larger than its raw form, which
        // the reader refuses before it tries to inflate. PIZ has the same limit below with its own
        // message.
        f.chunks[0].data.push_back(1);
    }, "invalid EXR chunk size");
    add([](Crafted& f) {
        f.compression = 4;
        f.chunks = {{0, half_lines(2, 3, 16, 0)}};
        f.chunks[0].data.push_back(1);
    }, "invalid EXR PIZ chunk size");
    add([](Crafted& f) {
        f.compression = 4;
        // PIZ data starts with the first and last used byte of its 8,192-byte bitmap. Low byte
        // first, 0x00 0x20 is 8,192, one past the last valid index.
        f.chunks = {{0, {0x00, 0x20, 0, 0}}};
    }, "invalid normal map EXR PIZ: invalid PIZ bitmap range");
    for (const auto& [file, message] : cases) EXPECT_EQ(read_error(put(file.build())), message) << message;

}

TEST(ExrReader, MissingRows) {
    // A 20-line ZIP window has two chunks; the second starting at line 18 holds only lines 18
    // and 19, so lines 16 and 17 never arrive.
    Crafted f;
    f.compression = 3;
    f.x_max = 15;
    f.y_max = 19;
    // Both layouts have the two chunks that 20 lines call for, so the count alone does not reveal
    // the gap.
    f.chunks = {{0, zip_chunk(half_lines(16, 3, 16, 0x3c00))}, {18, zip_chunk(half_lines(2, 3, 16, 0x3c00))}};
    EXPECT_EQ(read_error(put(f.build())), "missing EXR rows");
    f.chunks[1] = {16, zip_chunk(half_lines(4, 3, 16, 0x3c00))};
    EXPECT_EQ(read_error(put(f.build())), "");
}

// Reads `path` with the address space capped, as a separate process; exits 0 when the reader
// refused the file with the expected message.
void read_with_capped_memory(const std::filesystem::path& path, const std::string& message) {
    // The cap is 512 MiB. The hard limit is lowered too and an ordinary process cannot raise it
    // again, so this must run in a child process.
    const rlimit limit{512u << 20, 512u << 20};
    setrlimit(RLIMIT_AS, &limit);
    // A failed allocation is not a kr::Error, so it would escape read_error and the child would
    // not exit with 0. _exit ends the child at once, without exit handlers or static destructors.
    _exit(read_error(path) == message ? 0 : 1);
}

TEST(ExrReader, SmallFileClaimingAHugeImageAllocatesNothing) {
    // 1024 ZIP chunks of 9 bytes each for a 16384 x 16384 window of three half channels: the
    // image alone would take 3 GiB.
    Crafted bomb;
    bomb.compression = 3;
    bomb.x_max = 16383;
    bomb.y_max = 16383;
    // The chunks hold a single byte each once inflated. With an 8-byte table entry and an 8-byte
    // chunk header, one costs 25 bytes of file, about 25 KiB for 1,024.
    for (int y = 0; y < 16384; y += 16) bomb.chunks.push_back({y, zip_chunk({0})});
    const auto path = put(bomb.build(), "bomb.exr");
    ASSERT_LT(std::filesystem::file_size(path), 64u * 1024);
    // EXPECT_EXIT runs the call in a child process, so the cap does not reach the other tests.
    EXPECT_EXIT(read_with_capped_memory(path, "truncated normal map EXR"), ::testing::ExitedWithCode(0), "");
    // The header alone tells a caller what the image would take, so it can refuse the read.
    EXPECT_EQ(kr::read_normal_map_exr_decode_need(path).held_bytes, uint64_t(16384) * 16384 * 3 * 4);
}

}  // namespace
