/*
 * Opens a path once and takes type, size and owner from the descriptor, which then passes through
 * a CheckedFile to whoever closes it; a negative fd marks the empty state.
 */
#include "platform/file_open_check.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::platform {

int open_checked_for_reading(const std::filesystem::path& path, CheckedFile& file, bool follow_link) {
    // Overwrites without closing, so `file` must not still hold an open descriptor.
    file = CheckedFile{};
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow_link ? 0 : O_NOFOLLOW));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        // Saved first, since close may change errno.
        const int error = errno;
        ::close(fd);
        return error;
    }
    file.fd = fd;
    file.regular = S_ISREG(status.st_mode);
    file.size = status.st_size < 0 ? 0 : static_cast<uint64_t>(status.st_size);
    file.owner = static_cast<uint32_t>(status.st_uid);
    return 0;
}

std::filesystem::path path_of_open_file(const std::filesystem::path& path, int fd) {
    if (fd < 0) return path;
    return std::filesystem::path("/proc/self/fd") / std::to_string(fd);
}

void close_checked(CheckedFile& file) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
}

CheckedFileHandle& CheckedFileHandle::operator=(CheckedFileHandle&& other) noexcept {
    if (this != &other) {
        close_checked(file_);
        file_ = other.file_;
        // Leaves the source with fd -1, so that its destructor closes nothing and the descriptor
        // keeps a single owner.
        other.file_ = {};
    }
    return *this;
}

}  // namespace kr::platform
