/*
 * These tests write small EXR files through korrin's writer and check the results from several
 * sides: raw bytes at fixed offsets, pixels read back by OpenEXR, exact error messages and the
 * listing of the target folder. Every test goes through one fixture that supplies a private
 * scratch folder and small little-endian readers. The listing matters as much as the file, because
 * a leftover temporary file shows up there as an extra name. Expected offsets build on the
 * smallest file: a 277-byte header, an 8-byte table entry per line, then each line's 8-byte prefix
 * and its samples.
 */
#include "image/exr_writer.h"

#include <gtest/gtest.h>

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "core/error.h"

namespace fs = std::filesystem;

namespace {

// The fixture's helpers work on finished files. A test writes into dir_, then reads the bytes back
// or lists the folder, so a failure points at what reached the disk and not at the writer's
// internal state.
class ExrWriter : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name both go into the folder name, so tests that run in
        // parallel processes do not share files. A process id can be reused, which is why
        // leftovers are removed before the folder is made.
        dir_ = fs::temp_directory_path() /
               ("korrin-exr-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        // A test without readonly.exr gets an error here. It lands in the error code and is
        // dropped, as are failures of the removal below, so cleanup does not throw out of
        // TearDown.
        fs::permissions(dir_ / "readonly.exr", fs::perms::owner_all, ignored);
        fs::remove_all(dir_, ignored);
    }

    // A file that cannot be opened gives an empty vector and no exception. Tests therefore check
    // the size with ASSERT before they index into the bytes, or compare the size alone when that
    // is enough.
    static std::vector<uint8_t> read_bytes(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        // The walk goes into subfolders and keeps just the last part of each path, so folders
        // count as entries too. Directory order is unspecified, hence the sort before a test
        // compares the list.
        for (const auto& entry : fs::recursive_directory_iterator(dir_)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Returns the message of a kr::Error, or an empty string when the call went through, so
    // comparing with "" asserts success. Exceptions of other types pass through and fail the test.
    static std::string message_of(const std::function<void()>& call) {
        try {
            call();
        } catch (const kr::Error& e) {
            EXPECT_EQ(e.kind, 0);
            return e.what();
        }
        return "";
    }
    static uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
        // The top byte is widened before its shift: as a promoted int, a value of 128 or more
        // moved up by 24 bits would not fit. The lower three bytes stay within int range.
        return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
    }
    static uint64_t u64_at(const std::vector<uint8_t>& b, size_t at) {
        return u32_at(b, at) | (uint64_t(u32_at(b, at + 4)) << 32);
    }
    static float f32_at(const std::vector<uint8_t>& b, size_t at) {
        float f;
        // Copying avoids a misaligned read, since samples can start at odd offsets such as 293.
        // The bytes are taken in host order, so the result matches the file on a little-endian
        // machine.
        std::memcpy(&f, b.data() + at, 4);
        return f;
    }

    fs::path dir_;
};

TEST_F(ExrWriter, OneTexelFileHasTheExactLayout) {
    const fs::path path = dir_ / "one.exr";
    const float value = 0.25f;
    kr::write_exr_floats(path, 1, 1, 1, &value, kr::kExrFloat);
    const std::vector<uint8_t> b = read_bytes(path);
    // The total is 277 bytes of header, 8 for one table entry, 4 for the line number, 4 for the
    // data size and 4 for one float: 297.
    ASSERT_EQ(b.size(), 297u);
    EXPECT_EQ(u32_at(b, 0), 20000630u);
    EXPECT_EQ(u32_at(b, 4), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[8])), "channels");
    EXPECT_EQ(b[276], 0);  // end of header
    // The table entry holds an absolute file position: the table starts at 277 and takes 8 bytes,
    // so the first chunk is at 285.
    EXPECT_EQ(u64_at(b, 277), 285u);
    EXPECT_EQ(u32_at(b, 285), 0u);  // line 0
    EXPECT_EQ(u32_at(b, 289), 4u);  // one float
    EXPECT_EQ(f32_at(b, 293), 0.25f);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"one.exr"});
}

// exr_file_bytes, which a run counts before it writes a file a tmpfs keeps in memory, against
// the files written, and 0 for shapes the writer refuses.
TEST_F(ExrWriter, TheFileSizeIsKnownFromTheShape) {
    struct Case {
        int width, height, channels, type;
    };
    // The shapes vary width, height, channel count and sample size independently. For 300 x 2 with
    // one half channel the sum is 277 + 2 * 8 + 2 * (8 + 600) = 1509 bytes.
    const Case written[] = {{1, 1, 1, kr::kExrFloat}, {37, 5, 3, kr::kExrFloat}, {5, 37, 4, kr::kExrHalf},
                            {300, 2, 1, kr::kExrHalf}, {64, 64, 3, kr::kExrHalf}};
    for (const Case& c : written) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " x " + std::to_string(c.channels));
        const std::vector<float> samples(size_t(c.width) * c.height * c.channels, 0.5f);
        // The same name serves every shape, so each write replaces the file before it and
        // file_size measures the newest one.
        const fs::path path = dir_ / "s.exr";
        kr::write_exr_floats(path, c.width, c.height, c.channels, samples.data(), c.type);
        EXPECT_EQ(kr::exr_file_bytes(c.width, c.height, c.channels, c.type), fs::file_size(path));
    }
    // Each entry breaks one rule: zero width, zero height, two channels, pixel type 2, and a line
    // that is too long. The last needs 2^30 * 4 = 2^32 bytes, which would wrap to 0 in 32-bit
    // arithmetic and slip under a size limit.
    const Case refused[] = {{0, 4, 1, kr::kExrFloat}, {4, 0, 1, kr::kExrFloat}, {4, 4, 2, kr::kExrFloat},
                            {4, 4, 1, 2}, {1 << 30, 1, 1, kr::kExrFloat}};
    for (const Case& c : refused) EXPECT_EQ(kr::exr_file_bytes(c.width, c.height, c.channels, c.type), 0u);
}

TEST_F(ExrWriter, FourChannelChunksHoldABGRPlanes) {
    const fs::path path = dir_ / "rgba.exr";
    std::vector<float> samples(2 * 2 * 4);
    // Each sample equals its own index, so a swapped channel, column or row gives a wrong number
    // and not an accidental match.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
    kr::write_exr_floats(path, 2, 2, 4, samples.data(), kr::kExrFloat);
    const std::vector<uint8_t> b = read_bytes(path);
    // Three more channels add 18 bytes each to the header: a one-letter name, its terminator and
    // 16 bytes of description. That gives 277 + 54 = 331, followed by two table entries and two
    // chunks of 8 + 32 bytes.
    ASSERT_EQ(b.size(), 331u + 16 + 2 * 40);
    EXPECT_EQ(u64_at(b, 331), 347u);
    EXPECT_EQ(u64_at(b, 339), 387u);
    for (int y = 0; y < 2; ++y) {
        const size_t chunk = 347 + 40 * y;
        EXPECT_EQ(u32_at(b, chunk), uint32_t(y));
        EXPECT_EQ(u32_at(b, chunk + 4), 32u);
        // EXR stores channels in alphabetical order, while the input interleaves R, G, B, A. Each
        // entry gives the input position for one file position. For y 1, file channel 0 and x 1,
        // the float at 387 + 8 + 4 = 399 must be samples[15], the alpha of the last texel.
        const int source_of_file_channel[4] = {3, 2, 1, 0};  // A, B, G, R
        for (int c = 0; c < 4; ++c)
            for (int x = 0; x < 2; ++x)
                EXPECT_EQ(f32_at(b, chunk + 8 + (c * 2 + x) * 4), samples[(y * 2 + x) * 4 + source_of_file_channel[c]]);
    }
}

// OpenEXR must read every layout korrin writes, with the header korrin promises.
TEST_F(ExrWriter, OpenExrReadsMapsOfEveryLayout) {
    // A fixed seed makes every run use the same codes, so a failing texel can be reproduced.
    std::mt19937 random(7);
    for (int channels : {1, 3, 4}) {
        for (int pixel_type : {kr::kExrHalf, kr::kExrFloat}) {
            const int width = 37, height = 1000;  // several write batches for 4-channel float lines
            kr::MapU16 map(width, height, channels);
            for (uint16_t& code : map.codes) code = static_cast<uint16_t>(random());
            // Both ends of the code range are forced in, as random codes need not hit them. The
            // modulo keeps the index valid even for a map with a single code.
            map.codes[0] = 0;
            map.codes[1 % map.codes.size()] = 65535;
            const fs::path path = dir_ / ("map" + std::to_string(channels) + std::to_string(pixel_type) + ".exr");
            kr::write_exr(path, map, pixel_type);

            Imf::InputFile file(path.c_str());
            const Imf::Header& header = file.header();
            EXPECT_EQ(header.compression(), Imf::NO_COMPRESSION);
            EXPECT_EQ(header.lineOrder(), Imf::INCREASING_Y);
            EXPECT_EQ(header.dataWindow().max.x, width - 1);
            EXPECT_EQ(header.dataWindow().max.y, height - 1);
            EXPECT_EQ(header.displayWindow(), header.dataWindow());
            const char* names[4] = {"R", "G", "B", "A"};
            std::vector<std::string> expected_names;
            for (int k = 0; k < channels; ++k) expected_names.push_back(channels == 1 ? "Y" : names[k]);
            std::vector<std::vector<float>> planes(channels, std::vector<float>(size_t(width) * height));
            Imf::FrameBuffer frame;
            int listed = 0;
            // The loop counts the channels as it checks their types. Together with the lookup by
            // name below, the count rules out an extra channel in the header.
            for (auto it = header.channels().begin(); it != header.channels().end(); ++it, ++listed) {
                EXPECT_EQ(it.channel().type, pixel_type == kr::kExrHalf ? Imf::HALF : Imf::FLOAT);
            }
            EXPECT_EQ(listed, channels);
            for (int k = 0; k < channels; ++k) {
                // This has to stop the test, because OpenEXR fills a requested channel that the
                // file lacks with a default value, and the fault would then look like wrong
                // texels.
                ASSERT_NE(header.channels().findChannel(expected_names[k]), nullptr) << expected_names[k];
                // The slice asks for floats even from half files. OpenEXR widens half to float
                // without loss, so the comparison below can be exact. One row advances 37 * 4 =
                // 148 bytes within a plane, and the planes must stay alive until readPixels
                // returns.
                frame.insert(expected_names[k], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(planes[k].data()),
                                                           sizeof(float), sizeof(float) * width));
            }
            file.setFrameBuffer(frame);
            file.readPixels(0, height - 1);
            for (size_t t = 0; t < size_t(width) * height; ++t) {
                for (int k = 0; k < channels; ++k) {
                    // The division is done in double and rounded to float once. The half
                    // expectation is then rounded from that float, not straight from the double.
                    const float exact = static_cast<float>(map.codes[t * channels + k] / 65535.0);
                    const float expected = pixel_type == kr::kExrFloat ? exact : static_cast<float>(Imath::half(exact));
                    ASSERT_EQ(planes[k][t], expected) << "texel " << t << " channel " << k;
                }
            }
            EXPECT_EQ(planes[0][0], 0.0f);
        }
    }
}

TEST_F(ExrWriter, CodesBecomeTheNearestFloatOrHalf) {
    kr::MapU16 map(3, 1, 1);
    map.codes = {0, 65535, 32768};
    kr::write_exr(dir_ / "f.exr", map, kr::kExrFloat);
    kr::write_exr(dir_ / "h.exr", map, kr::kExrHalf);
    const std::vector<uint8_t> f = read_bytes(dir_ / "f.exr");
    const std::vector<uint8_t> h = read_bytes(dir_ / "h.exr");
    // The samples start at 293: the 277-byte header, one 8-byte table entry, then the line number
    // and data size of the only chunk.
    const size_t data = 277 + 8 + 8;
    EXPECT_EQ(f32_at(f, data), 0.0f);
    EXPECT_EQ(f32_at(f, data + 4), 1.0f);
    EXPECT_EQ(f32_at(f, data + 8), static_cast<float>(32768.0 / 65535.0));
    // The second half sample comes from code 65535 and must be exactly 1.0, whose bits are 0x3C00.
    EXPECT_EQ(h[data + 2] | (h[data + 3] << 8), 0x3C00);
}

TEST_F(ExrWriter, HalfSamplesRoundToNearestEven) {
    struct Case { float in; uint16_t bits; };
    // Most entries sit on or beside a rounding boundary. Between 65504 and the next step, 65536,
    // the midpoint is 65520, so 65519 still rounds down. 1 + 2^-11 is a tie that goes to the even
    // 0x3C00, and 1 + 3 * 2^-11 one that goes up to 0x3C02. Near the subnormal limit, 0x1.ffcp-15
    // is 1023.5 units of 2^-24 and carries into the smallest normal value, 0x0400.
    const Case cases[] = {
        {65504.0f, 0x7BFF}, {65519.0f, 0x7BFF}, {0x1p-24f, 0x0001}, {0x1p-25f, 0x0000},
        {0x1.8p-24f, 0x0002}, {-0.0f, 0x8000}, {1.0f, 0x3C00}, {1.0f + 0x1p-11f, 0x3C00},
        {1.0f + 0x3p-11f, 0x3C02}, {-2.0f, 0xC000}, {0x1p-14f, 0x0400}, {0x1.ffcp-15f, 0x0400}, {0x1.ff8p-15f, 0x03FF},
        {1e-10f, 0x0000}, {0.1f, 0x2E66},
    };
    std::vector<float> samples;
    for (const Case& c : cases) samples.push_back(c.in);
    const int width = static_cast<int>(samples.size());
    kr::write_exr_floats(dir_ / "h.exr", width, 1, 1, samples.data(), kr::kExrHalf);
    const std::vector<uint8_t> b = read_bytes(dir_ / "h.exr");
    const size_t data = 277 + 8 + 8;
    ASSERT_EQ(b.size(), data + 2 * samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(b[data + 2 * i] | (b[data + 2 * i + 1] << 8), cases[i].bits) << cases[i].in;
    }
}

TEST_F(ExrWriter, RefusedRequestsTouchNothing) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const fs::path target = dir_ / "x.exr";
    const std::string prefix = "Cannot write EXR \"" + target.string() + "\": ";
    // The buffer is 4 wide, 3 high, with 3 channels. Index 23 is texel 7, channel 2, so x 3, y 1,
    // B; index 4 is x 1, y 0, G; index 9 is x 3, y 0, R. The messages below must name these
    // places.
    std::vector<float> samples(4 * 3 * 3, 0.5f);
    std::vector<float> with_inf = samples;
    with_inf[23] = inf;
    std::vector<float> with_nan = samples;
    with_nan[4] = -nan;
    std::vector<float> too_big_for_half = samples;
    // The smallest magnitude that no longer rounds to 65504 as a half. The negative sign shows
    // that the limit applies to the absolute value.
    too_big_for_half[9] = -65520.0f;
    kr::MapU16 short_map(3, 2, 3);
    short_map.codes.pop_back();

    struct Case { std::string name; std::function<void()> call; std::string message; };
    // The huge scanline passes a buffer of just 36 floats, so the refusal has to come from the
    // shape, before samples are read. Its size is 200000000 * 3 * 4 = 2400000000 bytes.
    const Case cases[] = {
        {"empty path", [&] { kr::write_exr_floats("", 1, 1, 1, samples.data(), 1); },
         "Cannot write EXR \"\": the output path is empty"},
        {"folder path", [&] { kr::write_exr_floats(dir_.string() + "/", 1, 1, 1, samples.data(), 1); },
         "Cannot write EXR \"" + dir_.string() + "/\": the output path has no file name"},
        {"zero width", [&] { kr::write_exr_floats(target, 0, 3, 1, samples.data(), 1); },
         prefix + "width and height must be positive, got 0 x 3"},
        {"two channels", [&] { kr::write_exr_floats(target, 1, 1, 2, samples.data(), 1); },
         prefix + "the channel count must be 1 (Y), 3 (R, G, B) or 4 (R, G, B, A), got 2"},
        {"pixel type", [&] { kr::write_exr_floats(target, 1, 1, 1, samples.data(), 2); },
         prefix + "unknown pixel type 2"},
        {"huge scanline", [&] { kr::write_exr_floats(target, 200000000, 1, 3, samples.data(), 1); },
         prefix + "one scanline would need 2400000000 bytes, more than an EXR chunk can hold (2147483647)"},
        {"short map", [&] { kr::write_exr(target, short_map, 1); },
         prefix + "the map holds 17 codes, but 3 x 2 x 3 needs 18"},
        {"null samples", [&] { kr::write_exr_floats(target, 1, 1, 1, nullptr, 1); },
         prefix + "the sample pointer is null"},
        {"infinity", [&] { kr::write_exr_floats(target, 4, 3, 3, with_inf.data(), 1); },
         prefix + "the sample at x 3, y 1, channel B is infinite; only finite values can be written"},
        {"NaN", [&] { kr::write_exr_floats(target, 4, 3, 3, with_nan.data(), 0); },
         prefix + "the sample at x 1, y 0, channel G is NaN; only finite values can be written"},
        {"half overflow", [&] { kr::write_exr_floats(target, 4, 3, 3, too_big_for_half.data(), 0); },
         prefix + "the sample at x 3, y 0, channel R is -65520, too large for a half sample (largest 65504); "
                  "only finite values can be written"},
    };
    for (const Case& c : cases) EXPECT_EQ(message_of(c.call), c.message) << c.name;
    // One listing after all the cases is enough, as a target or temporary file left by any of them
    // would still be there.
    EXPECT_TRUE(folder_entries().empty());
    // The same samples fit float files.
    kr::write_exr_floats(target, 4, 3, 3, too_big_for_half.data(), kr::kExrFloat);
    EXPECT_TRUE(fs::exists(target));
}

TEST_F(ExrWriter, UnusableTargetsAreRefusedBeforeAnyTemporaryFile) {
    const float value = 1.0f;
    fs::create_directory(dir_ / "folder.exr");
    EXPECT_EQ(message_of([&] { kr::write_exr_floats(dir_ / "folder.exr", 1, 1, 1, &value, 1); }),
              "Cannot write EXR \"" + (dir_ / "folder.exr").string() + "\": a folder with this name exists");
    { std::ofstream(dir_ / "readonly.exr") << "old"; }
    fs::permissions(dir_ / "readonly.exr", fs::perms::owner_read | fs::perms::group_read);
    EXPECT_EQ(message_of([&] { kr::write_exr_floats(dir_ / "readonly.exr", 1, 1, 1, &value, 1); }),
              "Cannot write EXR \"" + (dir_ / "readonly.exr").string() + "\": the existing file is read-only");
    { std::ofstream(dir_ / "file") << "x"; }
    // A regular file stands where a parent folder is needed, so creating "sub" beneath it must
    // fail.
    const std::string folder_failure =
        message_of([&] { kr::write_exr_floats(dir_ / "file" / "sub" / "a.exr", 1, 1, 1, &value, 1); });
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The text after the last colon is left out, as its wording is not fixed here.
    EXPECT_EQ(folder_failure.rfind("Cannot write EXR \"" + (dir_ / "file/sub/a.exr").string() +
                                       "\": could not create the folder \"" + (dir_ / "file/sub").string() + "\": ",
                                   0),
              0u)
        << folder_failure;
    EXPECT_EQ(folder_entries(), (std::vector<std::string>{"file", "folder.exr", "readonly.exr"}));
    EXPECT_EQ(read_bytes(dir_ / "readonly.exr").size(), 3u);
}

// A valid file name of 254 bytes leaves no room for the temporary file's suffix: the temporary
// name is shortened instead of failing with "File name too long".
TEST_F(ExrWriter, TheLongestValidNamesWrite) {
    const float value = 0.5f;
    // The name is 254 bytes long. Even the shortest suffix of the form ".1-0.tmp" would bring it
    // to 262, past the usual limit of 255.
    const fs::path target = dir_ / (std::string(250, 'n') + ".exr");
    EXPECT_EQ(message_of([&] { kr::write_exr_floats(target, 1, 1, 1, &value, 1); }), "");
    EXPECT_EQ(read_bytes(target).size(), 297u);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{target.filename().string()});
}

// A staged map replaces nothing until its commit; a cancellation seen during the write
// removes the temporary file and keeps the old target.
TEST_F(ExrWriter, StagedMapsWaitForTheCommitAndACancelLeavesNothing) {
    const fs::path target = dir_ / "map.exr";
    { std::ofstream(target) << "old map"; }
    kr::MapU16 map(512, 512, 3);  // 3 MiB of samples: several write batches
    std::atomic<bool> cancel{false};
    {
        // The block ends the staged file's life right after the commit, so the checks that follow
        // see the final state. Until then the folder holds two entries: the old 7-byte target and
        // the temporary file.
        kr::StagedFile staged = kr::stage_exr(target, map, kr::kExrFloat, &cancel);
        EXPECT_EQ(read_bytes(target).size(), 7u);
        EXPECT_EQ(folder_entries().size(), 2u);
        staged.commit();
    }
    // The samples alone take 512 * 512 * 3 * 4 = 3 << 20 bytes, so the complete file must be
    // larger.
    EXPECT_GT(read_bytes(target).size(), 3u << 20);
    { std::ofstream(target) << "old map"; }
    // The flag is raised before the call, so the writer finds it set at its first look.
    cancel = true;
    EXPECT_THROW(kr::stage_exr(target, map, kr::kExrFloat, &cancel), kr::Cancelled);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"map.exr"});
    EXPECT_EQ(read_bytes(target).size(), 7u);
}

TEST_F(ExrWriter, CreatesMissingFoldersAndReplacesTheTarget) {
    const fs::path target = dir_ / "a" / "b" / "c.exr";
    const float first = 1.0f, second = 2.0f;
    kr::write_exr_floats(target, 1, 1, 1, &first, 1);
    kr::write_exr_floats(target, 1, 1, 1, &second, 1);
    // The second value at offset 293 shows that the target was replaced. The recursive listing
    // below names both new folders and would reveal a leftover from either write.
    EXPECT_EQ(f32_at(read_bytes(target), 293), 2.0f);
    EXPECT_EQ(folder_entries(), (std::vector<std::string>{"a", "b", "c.exr"}));
}

// A disk that fills up mid-write: the file-size limit makes write() fail the same way.
TEST_F(ExrWriter, AFailedWriteKeepsTheOldTargetAndLeavesNoTemporaryFile) {
    const fs::path target = dir_ / "map.exr";
    { std::ofstream(target) << "old map"; }
    std::vector<float> samples(256 * 256 * 4, 0.5f);  // a 1 MiB file
    ::signal(SIGXFSZ, SIG_IGN);
    // The signal is ignored above because its default action ends the process. With it ignored, a
    // write past the limit returns an error that the writer can report.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit is lowered. An unprivileged process can raise it again up to the hard
    // limit, but could not undo a lowered hard limit.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The message is kept and judged after the limit is restored, since the limit covers the whole
    // process, including a log that the test program may be writing.
    const std::string message = message_of([&] { kr::write_exr_floats(target, 256, 256, 4, samples.data(), 1); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The match stops at the dot after the target name, because the rest of the temporary name
    // changes with process and counter. Error 27 is EFBIG, file too large, on Linux.
    EXPECT_NE(message.find("could not write the temporary file \"" + target.string() + "."), std::string::npos) << message;
    EXPECT_NE(message.find("(errno 27)"), std::string::npos) << message;
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"map.exr"});
    EXPECT_EQ(read_bytes(target).size(), 7u);
}

}  // namespace
