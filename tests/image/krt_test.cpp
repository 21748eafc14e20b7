/*
 * Checks the .krt texel format from three sides: the exact bytes written, the headers refused, and
 * what happens on disk when a read or write fails. Malformed input is assembled byte by byte with
 * header() and with_texels(), so it does not depend on the writer under test. Memory-only cases go
 * through parse_error(), which turns an exception into its text; cases that need files use the
 * fixture's own directory. Several tests count the entries of that directory, so a test must not
 * leave helper files there before such a count.
 */
#include "image/krt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

#include "core/error.h"
#include "decode_need_check.h"

namespace {

using kr::tex::ComponentType;
using kr::tex::ImageData;

// Gives each test a private directory. The process id separates test processes running at the same
// time and the test name separates tests within one process, so entry counts and file names cannot
// collide.
class KrtFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("korrin-krt-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

// Builds the 32 header bytes: an 8-byte magic, then six 32-bit fields. No field is checked, so a
// test can pass values the parser must refuse.
std::vector<uint8_t> header(uint32_t version, uint32_t type, uint32_t w, uint32_t h, uint32_t c, uint32_t reserved) {
    std::vector<uint8_t> bytes = {'K', 'R', 'T', 'E', 'X', '1', 0, 0};
    for (uint32_t v : {version, type, w, h, c, reserved}) {
        // Shifting writes the low byte first whatever the host's byte order: 16385 is 0x4001 and
        // becomes 01 40 00 00.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    return bytes;
}

// Takes the vector by value, so the caller's header stays as it was. The filler is not zero, which
// keeps it distinct from cleared memory.
std::vector<uint8_t> with_texels(std::vector<uint8_t> bytes, size_t n) {
    bytes.resize(bytes.size() + n, 0x5a);
    return bytes;
}

// An empty result means the bytes were accepted. Exceptions of other types are not caught and fail
// the running test.
std::string parse_error(const std::vector<uint8_t>& bytes) {
    try {
        kr::parse_krt(bytes.data(), bytes.size());
    } catch (const kr::Error& e) {
        return e.what();
    }
    return "";
}

// A file that cannot be opened gives an empty vector, because the iterator is then at its end from
// the start.
std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so it is flushed and closed before the function returns and the file
// can be read at once. Opening it truncates an existing file.
void put_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST_F(KrtFiles, OneTexelFileBytes) {
    ImageData image(1, 1, 1, ComponentType::u8);
    image.bytes[0] = 0xc3;
    const auto path = dir_ / "one.krt";
    kr::write_krt(path, image.view());
    // 33 bytes in all: 8 of magic, then version, type, width, height and channels, each 1, then
    // reserved 0, and the texel 0xc3 at offset 32.
    const std::vector<uint8_t> expected = {'K', 'R', 'T', 'E', 'X', '1', 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1,
                                           0,   0,   0,   1,   0,   0,   0, 1, 0, 0, 0, 0, 0, 0, 0, 0xc3};
    EXPECT_EQ(file_bytes(path), expected);
    // Only the target is left: no temporary beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);

    std::vector<uint8_t> section(33, 0);
    kr::write_krt_into(section.data(), section.size(), image.view());
    EXPECT_EQ(section, expected);
    const kr::tex::ImageView view = kr::parse_krt(section.data(), section.size());
    // The view points into the section and nothing is copied, so the buffer must outlive the view.
    EXPECT_EQ(view.data, section.data() + 32);
    EXPECT_EQ(view.width, 1);
    EXPECT_EQ(view.type, ComponentType::u8);
}

TEST_F(KrtFiles, RoundTripKeepsEveryBit) {
    std::mt19937 random(3);
    const auto path = dir_ / "round.krt";
    for (uint32_t type = 1; type <= 4; ++type) {
        for (int channels = 1; channels <= 4; ++channels) {
            // Odd sides with 1 to 4 channels give rows of many byte lengths, such as 7 x 1 x 1 =
            // 7, so padding added to rows would show up as a difference.
            ImageData image(7, 5, channels, static_cast<ComponentType>(type));
            for (uint8_t& b : image.bytes) b = static_cast<uint8_t>(random());
            if (type == 3) {  // f16 NaN with payload and negative zero
                // Stored low byte first, the two codes are 0xfe01 (exponent all ones, mantissa
                // 0x201) and 0x8000. Converting through another float type could alter such a
                // payload; copying bytes cannot.
                image.bytes[0] = 0x01, image.bytes[1] = 0xfe;
                image.bytes[2] = 0x00, image.bytes[3] = 0x80;
            }
            kr::write_krt(path, image.view());  // also replaces the previous file
            const ImageData back = kr::read_krt(path);
            EXPECT_EQ(back.width, 7);
            EXPECT_EQ(back.height, 5);
            EXPECT_EQ(back.channels, channels);
            EXPECT_EQ(back.type, image.type);
            // Bytes are compared rather than texel values, since a NaN is unequal even to itself.
            EXPECT_EQ(back.bytes, image.bytes) << type << " " << channels;
        }
    }
}

// Where several fields are wrong, the message shows which check ran first. The header with version
// 2 also has a bad type, width, height, channel count and reserved field, yet the version must be
// the one reported.
TEST(Krt, HeaderChecksInOrder) {
    const std::string size_mismatch = ".krt: data size does not match the header";
    std::vector<uint8_t> bad_magic = with_texels(header(1, 1, 1, 1, 1, 0), 1);
    // Index 6 is the first of the two zeros after "KRTEX1", so this shows that the zeros belong to
    // the magic.
    bad_magic[6] = '2';
    std::vector<uint8_t> short_header = header(1, 1, 1, 1, 1, 0);
    // 31 bytes, one short of a whole header, although the magic itself is intact.
    short_header.pop_back();
    // The two cases of 2 x 2 x 3 floats need 48 data bytes and offer 49 and 47: the length must
    // match exactly, so trailing bytes are refused like missing ones.
    const struct {
        std::vector<uint8_t> bytes;
        std::string message;
    } cases[] = {
        {{}, ".krt: not a korrin texel file"},
        {short_header, ".krt: not a korrin texel file"},
        {bad_magic, ".krt: not a korrin texel file"},
        {header(2, 9, 0, 99999, 7, 5), ".krt: unsupported version"},
        {header(1, 0, 1, 1, 1, 0), ".krt: unknown component type"},
        {header(1, 5, 1, 1, 1, 0), ".krt: unknown component type"},
        {header(1, 1, 1, 1, 1, 3), ".krt: reserved header field is not 0"},
        {header(1, 1, 16385, 1, 1, 0), ".krt: size or channel count out of range"},
        {header(1, 1, 1, 16385, 1, 0), ".krt: size or channel count out of range"},
        {header(1, 1, 1, 1, 5, 0), ".krt: size or channel count out of range"},
        {header(1, 1, 0, 1, 1, 0), "texture: each side must be 1 to 16384 texels"},
        {header(1, 1, 1, 1, 0, 0), "texture: 1 to 4 channels"},
        {with_texels(header(1, 4, 2, 2, 3, 0), 2 * 2 * 3 * 4 + 1), size_mismatch},
        {with_texels(header(1, 4, 2, 2, 3, 0), 2 * 2 * 3 * 4 - 1), size_mismatch},
        // A 40-byte buffer claiming 16384 x 16384 x 4 floats: refused by length, nothing allocated.
        {with_texels(header(1, 4, 16384, 16384, 4, 0), 8), size_mismatch},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.bytes), c.message) << c.message;
    // The accepted case: 2 x 2 texels of 3 channels at 2 bytes need 24 bytes and get 24. Without
    // it, a parser that refused everything could pass part of the table.
    EXPECT_EQ(parse_error(with_texels(header(1, 2, 2, 2, 3, 0), 2 * 2 * 3 * 2)), "");
    EXPECT_THROW(kr::parse_krt(nullptr, 100), kr::Error);
}

TEST_F(KrtFiles, ReadErrorsNameTheFile) {
    // Both returns spell out std::string because a lambda without a declared return type must
    // deduce the same type from each.
    auto read_error = [](const std::filesystem::path& path) {
        try {
            kr::read_krt(path);
        } catch (const kr::Error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    const auto missing = dir_ / "missing.krt";
    EXPECT_EQ(read_error(missing), "cannot open " + missing.string() + ": No such file or directory (errno 2)");
    const auto empty = dir_ / "empty.krt";
    put_file(empty, {});
    EXPECT_EQ(read_error(empty), empty.string() + ": .krt: not a korrin texel file");
    const auto zero_width = dir_ / "zero.krt";
    put_file(zero_width, header(1, 1, 0, 1, 1, 0));
    EXPECT_EQ(read_error(zero_width), zero_width.string() + ": texture: each side must be 1 to 16384 texels");
    const auto version = dir_ / "version.krt";
    // Type, sides, channels and the reserved field are wrong as well; the version is still
    // reported first, as it is for bytes in memory.
    put_file(version, header(2, 0, 0, 0, 0, 1));
    EXPECT_EQ(read_error(version), version.string() + ": .krt: unsupported version");
}

// The header's figures against the real read: the same shape and texels, the whole file held
// beside the image at the peak; every file read_krt refuses is refused with its message.
TEST_F(KrtFiles, DecodeNeedIsTheReadsShapeAndPeak) {
    const auto path = dir_ / "need.krt";
    const struct { int width, height, channels; ComponentType type; } shapes[] = {
        {1, 1, 1, ComponentType::u8}, {7, 5, 3, ComponentType::u16}, {33, 2, 4, ComponentType::f16},
        {3, 9, 2, ComponentType::f32}};
    for (const auto& c : shapes) {
        ImageData image(c.width, c.height, c.channels, c.type);
        kr::write_krt(path, image.view());
        const ImageData read = kr::read_krt(path);
        const kr::tex::DecodeNeed need = kr::read_krt_decode_need(path);
        expect_need_describes(need, read);
        // For 7 x 5 x 3 u16 the texels take 210 bytes and the file 242, so the expected peak is
        // 452.
        EXPECT_EQ(need.peak_bytes, std::filesystem::file_size(path) + read.bytes.size());
    }
    auto message = [](auto call) {
        try {
            call();
        } catch (const kr::Error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // In order: no bytes, a wrong version, a zero width, 7 data bytes where 48 are due, and 8
    // bytes where the header claims 4 GiB.
    const std::vector<uint8_t> refused[] = {
        {}, header(2, 0, 0, 0, 0, 1), header(1, 1, 0, 1, 1, 0), with_texels(header(1, 4, 2, 2, 3, 0), 7),
        with_texels(header(1, 4, 16384, 16384, 4, 0), 8)};
    for (const std::vector<uint8_t>& bytes : refused) {
        put_file(path, bytes);
        const std::string expected = message([&] { kr::read_krt(path); });
        // Makes sure the full read really refused the file; otherwise two empty strings would
        // count as agreement.
        EXPECT_NE(expected, "");
        EXPECT_EQ(message([&] { kr::read_krt_decode_need(path); }), expected);
    }
    EXPECT_EQ(message([&] { kr::read_krt_decode_need(dir_ / "none.krt"); }),
              "cannot open " + (dir_ / "none.krt").string() + ": No such file or directory (errno 2)");
}

TEST_F(KrtFiles, WriteRefusalsLeaveTargetsAlone) {
    ImageData image(2, 1, 1, ComponentType::u16);
    // Two u16 texels need 32 + 4 = 36 bytes. One byte too many is refused too, so a caller has to
    // size the destination exactly.
    std::vector<uint8_t> section(37, 0x77);
    try {
        kr::write_krt_into(section.data(), 37, image.view());
        // Reached only if nothing was thrown, which would otherwise let the test pass without
        // checking the message.
        ADD_FAILURE();
    } catch (const kr::Error& e) {
        EXPECT_EQ(std::string(e.what()), ".krt: the destination must hold exactly 36 bytes, not 37");
    }
    EXPECT_EQ(section, std::vector<uint8_t>(37, 0x77));

    kr::tex::ImageView no_data = image.view();
    no_data.data = nullptr;
    EXPECT_THROW(kr::write_krt(dir_ / "x.krt", no_data), kr::Error);
    kr::tex::ImageView bad_shape = image.view();
    bad_shape.channels = 5;
    EXPECT_THROW(kr::write_krt_into(section.data(), 37, bad_shape), kr::Error);

    // A directory in the target's place: the rename fails and the temporary is removed.
    const auto target = dir_ / "taken";
    std::filesystem::create_directories(target / "inside");
    try {
        kr::write_krt(target, image.view());
        ADD_FAILURE();
    } catch (const kr::Error& e) {
        // The temporary's name starts with the target's name and a dot and ends in ".tmp". The
        // part between is not fixed, so the message is checked by its start and by its end.
        EXPECT_EQ(std::string(e.what()).rfind("cannot rename " + target.string() + ".", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find(".tmp to " + target.string() + ": "), std::string::npos) << e.what();
    }
    // Only "taken" may remain, which also shows that the refused write to x.krt created no file.
    // The iterator does not descend, so "inside" is not counted.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);

    const auto no_dir = dir_ / "no" / "such.krt";
    try {
        kr::write_krt(no_dir, image.view());
        ADD_FAILURE();
    } catch (const kr::Error& e) {
        // The message names the target the caller asked for, not the temporary.
        EXPECT_EQ(std::string(e.what()), "cannot create " + no_dir.string() + ": No such file or directory (errno 2)");
    }
}

TEST_F(KrtFiles, StaleFixedTemporaryIsNotUsed) {
    // A crashed writer of the old scheme, or another user, may have left target + ".tmp",
    // possibly as a link to a file that must not be touched.
    const auto target = dir_ / "out.krt";
    const auto victim = dir_ / "victim";
    put_file(victim, {1, 2, 3});
    // Opening out.krt.tmp for writing would follow the link and change the victim, so the victim's
    // three bytes reveal whether that fixed name was used.
    std::filesystem::create_symlink(victim, dir_ / "out.krt.tmp");
    ImageData image(1, 1, 1, ComponentType::u8);
    kr::write_krt(target, image.view());
    EXPECT_EQ(file_bytes(victim), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(file_bytes(target).size(), 33u);
}

}  // namespace
