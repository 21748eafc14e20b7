#include "platform/bulk_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace kr::platform {
namespace {

TEST(BulkRead, ReadsAtOffsetsAndStopsAtTheEnd) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("korrin_bulk_read_" + std::to_string(::getpid()));
    std::string bytes;
    for (int i = 0; i < 100000; ++i) bytes += static_cast<char>(i * 7);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    const ReadOnlyFile file(path);
    ASSERT_TRUE(file.is_open());
    EXPECT_EQ(file.size(), 100000);
    std::string part(1000, '\0');
    EXPECT_EQ(file.read_at(4096 * 3 + 5, part.data(), part.size()), 1000u);
    EXPECT_EQ(part, bytes.substr(4096 * 3 + 5, 1000));
    EXPECT_EQ(file.read_at(99500, part.data(), part.size()), 500u);
    EXPECT_EQ(part.substr(0, 500), bytes.substr(99500));
    EXPECT_EQ(file.read_at(200000, part.data(), part.size()), 0u);
    std::filesystem::remove(path);
}

TEST(BulkRead, FoldersAndMissingFilesDoNotOpen) {
    EXPECT_FALSE(ReadOnlyFile(std::filesystem::temp_directory_path()).is_open());
    EXPECT_FALSE(ReadOnlyFile("/nonexistent/korrin/file").is_open());
}

TEST(BulkRead, PageHintsKeepTheContents) {
    // Unaligned ranges on purpose: the hints round inwards and outwards without touching data.
    std::vector<char> buffer((size_t{9} << 20) + 123, 'x');
    advise_huge_pages(buffer.data() + 1, buffer.size() - 1);
    prefault_pages(buffer.data() + 3, buffer.size() - 7);
    prefault_pages(buffer.data(), 0);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 'x'), static_cast<std::ptrdiff_t>(buffer.size()));
}

}  // namespace
}  // namespace kr::platform
