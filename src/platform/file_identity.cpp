/*
 * Turns one stat of a path into the fields a cache compares, with both timestamps passing through
 * the same conversion.
 */
#include "platform/file_identity.h"

#include <sys/stat.h>

namespace kr::platform {
namespace {

// Seconds from 1601-01-01 (the file-time epoch korrin's keys use) to 1970-01-01.
constexpr int64_t kEpochGapSeconds = 11644473600;

int64_t file_time(const struct timespec& t) {
    // Rounds down to whole 100-ns units: 1 s and 250 ns after 1970 gives 11644473601 * 10000000 +
    // 2.
    return (static_cast<int64_t>(t.tv_sec) + kEpochGapSeconds) * 10000000 + t.tv_nsec / 100;
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    FileIdentity id;
    id.size = static_cast<uint64_t>(st.st_size);
    id.write_time = file_time(st.st_mtim);
    id.device = static_cast<uint64_t>(st.st_dev);
    id.inode = static_cast<uint64_t>(st.st_ino);
    id.change_time = file_time(st.st_ctim);
    id.regular = S_ISREG(st.st_mode);
    return id;
}

}  // namespace kr::platform
