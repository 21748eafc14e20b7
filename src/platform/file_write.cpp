#include "platform/file_write.h"

#include <cerrno>
#include <unistd.h>

#include "platform/os.h"

namespace kr::platform {
namespace {

// Linux moves at most about 2 GiB in one write; 1 GiB pieces stay clear of that limit.
constexpr size_t kMaxWritePiece = size_t{1} << 30;

// The errno of a call that reported failure; never 0, which would read as success.
int last_error() { return errno != 0 ? errno : EIO; }

}  // namespace

std::string write_error_text(int error) {
    return error == kWroteNothing ? std::string("the system accepted no data") : os_error_text(error);
}

int write_all(int fd, const void* bytes, size_t size) {
    const char* at = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size < kMaxWritePiece ? size : kMaxWritePiece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        if (n == 0) return kWroteNothing;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int write_all_at(int fd, uint64_t offset, const void* bytes, size_t size) {
    const char* at = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, at, size < kMaxWritePiece ? size : kMaxWritePiece, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        if (n == 0) return kWroteNothing;
        at += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int sync_to_disk(int fd) { return ::fsync(fd) == 0 ? 0 : last_error(); }

int sync_to_disk(std::FILE* stream) {
    if (std::fflush(stream) != 0) return last_error();
    return sync_to_disk(::fileno(stream));
}

int close_file(int fd) {
    // Retrying after EINTR could close a descriptor another thread has just been given.
    return ::close(fd) == 0 ? 0 : last_error();
}

}  // namespace kr::platform
