/*
 * Checks reads at given offsets of a read-only file, and the calls that hint, prefault and discard
 * memory pages. The read test compares pieces of a file with the same slices of the string it was
 * written from. The page tests fill a buffer with 'x' and count bytes afterwards, so a changed
 * byte shows as a wrong count.
 */
#include "platform/bulk_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/memory.h"

namespace kr::platform {
namespace {

TEST(BulkRead, ReadsAtOffsetsAndStopsAtTheEnd) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("korrin_bulk_read_" + std::to_string(::getpid()));
    std::string bytes;
    // The pattern repeats after 256 bytes, so a read from the page start at 12288 instead of from
    // 12293 would give different bytes.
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
    // open(2) accepts a folder for reading, so refusing one takes a check beyond the open itself.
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

// Only the pages wholly within the range go: they read as zeros and leave the process's private
// memory, while the bytes that share a page with what lies outside keep their values.
TEST(BulkRead, DiscardedPagesGoBackAndTheEdgesStay) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<char> buffer(size_t{16} << 20, 'x');
    const uint64_t before = private_bytes();
    const size_t from = 100, to = buffer.size() - 100;
    discard_pages(buffer.data() + from, to - from);
    // Measured before the counts below, since reading discarded pages can map them again.
    const uint64_t after = private_bytes();
    const uintptr_t start = reinterpret_cast<uintptr_t>(buffer.data());
    // Rounds the address, not the index, up to a page. With 4096-byte pages and a buffer 16 bytes
    // past a page start, index 100 gives 4096 - 16 = 4080.
    const size_t first = static_cast<size_t>((start + from + page - 1) / page * page - start);
    const size_t last = static_cast<size_t>((start + to) / page * page - start);
    EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(first), 'x'),
              static_cast<std::ptrdiff_t>(first));
    EXPECT_EQ(std::count(buffer.begin() + static_cast<std::ptrdiff_t>(first),
                         buffer.begin() + static_cast<std::ptrdiff_t>(last), '\0'),
              static_cast<std::ptrdiff_t>(last - first));
    EXPECT_EQ(std::count(buffer.begin() + static_cast<std::ptrdiff_t>(last), buffer.end(), 'x'),
              static_cast<std::ptrdiff_t>(buffer.size() - last));
    // The spare MiB covers the edge pages and unrelated allocations; adding on this side avoids
    // unsigned wrap if memory grew.
    EXPECT_GE(before, after + (uint64_t{15} << 20)) << "private bytes before " << before << ", after " << after;
}

}  // namespace
}  // namespace kr::platform
