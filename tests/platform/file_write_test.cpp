/*
 * Checks the write, sync and close helpers, which answer 0 on success and an errno value on
 * failure. The success tests write to a scratch file and read it back through a separate stream,
 * so they see what reached the file. The failure test uses descriptors that the kernel is known to
 * refuse.
 */
#include "platform/file_write.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace kr::platform {
namespace {

std::filesystem::path scratch(const std::string& name) {
    return std::filesystem::temp_directory_path() / ("korrin_file_write_" + std::to_string(::getpid()) + "_" + name);
}

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileWrite, WritesSyncsAndClosesADescriptor) {
    const std::filesystem::path path = scratch("fd");
    std::string bytes;
    for (int i = 0; i < 3000000; ++i) bytes += static_cast<char>(i * 31 + 7);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write_all(fd, bytes.data(), bytes.size()), 0);
    // A zero length succeeds and adds nothing, which the comparison of the contents below
    // confirms.
    EXPECT_EQ(write_all(fd, bytes.data(), 0), 0);
    EXPECT_EQ(sync_to_disk(fd), 0);
    EXPECT_EQ(close_file(fd), 0);
    EXPECT_EQ(contents(path), bytes);
    std::filesystem::remove(path);
}

TEST(FileWrite, SyncsAStreamWithItsBufferedBytes) {
    const std::filesystem::path path = scratch("stream");
    std::FILE* stream = std::fopen(path.c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    // Eight bytes stay in the stream's own buffer, so syncing the descriptor without flushing the
    // stream first would miss them.
    std::fputs("buffered", stream);
    EXPECT_EQ(sync_to_disk(stream), 0);
    EXPECT_EQ(contents(path), "buffered");  // on the file before the stream is closed
    std::fclose(stream);
    std::filesystem::remove(path);
}

TEST(FileWrite, FailuresReportTheirErrno) {
    // A full device, a descriptor open only for reading, one that is not open, and a pipe,
    // which cannot be synced.
    const int full = ::open("/dev/full", O_WRONLY);
    if (full >= 0) {
        EXPECT_EQ(write_all(full, "x", 1), ENOSPC);
        EXPECT_EQ(close_file(full), 0);
    }
    const int read_only = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(read_only, 0);
    EXPECT_EQ(write_all(read_only, "x", 1), EBADF);
    EXPECT_EQ(close_file(read_only), 0);
    // Nothing may open a descriptor between these two closes: it could take the same number, and
    // the second close would then succeed.
    EXPECT_EQ(close_file(read_only), EBADF);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    // The kernel's refusal is passed on, not taken as success.
    EXPECT_EQ(sync_to_disk(pipe_ends[1]), EINVAL);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

}  // namespace
}  // namespace kr::platform
