#include "core/checksum.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os.h"

namespace fs = std::filesystem;

namespace {

// Published xxHash64 values (seed 0): the empty input, one byte, and 39 bytes, which run the
// 32-byte stripes and every tail length (4 bytes, then single bytes).
TEST(Checksum, MatchesPublishedXxHash64Values) {
    struct Case {
        std::string text;
        uint64_t expected;
    };
    const std::vector<Case> cases = {
        {"", 0xEF46DB3751D8E999ull},
        {"a", 0xD24EC4F1A98C6E5Bull},
        {"Nobody inspects the spammish repetition", 0xFBCEA83C8A378BF1ull},
    };
    for (const Case& c : cases) EXPECT_EQ(kr::checksum64(c.text.data(), c.text.size(), 0), c.expected) << c.text;
    EXPECT_NE(kr::checksum64("a", 1, 1), kr::checksum64("a", 1, 0));
}

struct ScratchFile {
    fs::path path = fs::temp_directory_path() / ("korrin_checksum_" + std::to_string(kr::platform::process_id()));
    ~ScratchFile() { fs::remove(path); }
    void write(const std::vector<char>& bytes) const {
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
};

// Three and a bit 1 MiB blocks, so the changes below fall in different blocks and across a
// block boundary.
std::vector<char> sample_bytes() {
    std::vector<char> bytes((3u << 20) + 777);
    uint32_t x = 12345;
    for (char& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<char>(x >> 24);
    }
    return bytes;
}

TEST(FileChecksum, SameForEveryThreadCountAndTellsDamagedOrSwappedContent) {
    ScratchFile file;
    const std::vector<char> bytes = sample_bytes();
    file.write(bytes);
    const auto one = kr::file_checksum(file.path, 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(kr::file_checksum(file.path, 3), one);
    EXPECT_EQ(kr::file_checksum(file.path, 0), one);

    struct Case {
        const char* name;
        std::vector<char> bytes;
    };
    std::vector<Case> cases;
    std::vector<char> flipped = bytes;
    for (size_t i = (1u << 20) - 2; i < (1u << 20) + 2; ++i) flipped[i] ^= 0x10;  // 4 bytes across a block edge
    cases.push_back({"4 bytes changed", flipped});
    std::vector<char> swapped = bytes;
    std::swap_ranges(swapped.begin(), swapped.begin() + (1 << 20), swapped.begin() + (1 << 20));
    cases.push_back({"two blocks swapped", swapped});
    cases.push_back({"one byte longer", bytes});
    cases.back().bytes.push_back(0);
    cases.push_back({"last byte dropped", std::vector<char>(bytes.begin(), bytes.end() - 1)});
    for (const Case& c : cases) {
        file.write(c.bytes);
        EXPECT_NE(kr::file_checksum(file.path, 0), one) << c.name;
    }
    file.write({});
    EXPECT_TRUE(kr::file_checksum(file.path, 0));
    EXPECT_FALSE(kr::file_checksum(file.path.string() + ".missing", 0));
}

}  // namespace
