#include "platform/shared_memory.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_write.h"

namespace kr::platform {

bool is_valid_shared_memory_name(const std::string& name) {
    // NAME_MAX is 255 and glibc prepends nothing but the slash we add, so 254 bytes leaves room
    // for the terminating byte on every file system that backs /dev/shm.
    if (name.empty() || name.size() > 254) return false;
    if (name == "." || name == "..") return false;
    for (const char c : name) {
        if (c == '/' || c == '\0') return false;
    }
    return true;
}

int open_shared_memory(const std::string& name, int& fd, bool read_only) {
    fd = -1;
    if (!is_valid_shared_memory_name(name)) return EINVAL;
    const std::string object = "/" + name;
    // O_NOFOLLOW: /dev/shm is writable by every user, so a symbolic link planted there must
    // not redirect korrin's writes into a file of the link's choosing. O_NONBLOCK keeps a FIFO
    // planted under the name from stalling the open; the caller refuses it after fstat.
    const int access = read_only ? O_RDONLY : O_RDWR;
    const int opened = ::shm_open(object.c_str(), access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
    if (opened < 0) return errno;
    fd = opened;
    return 0;
}

int shared_memory_info(int fd, SharedMemoryInfo& info) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return errno;
    info.regular = S_ISREG(status.st_mode);
    info.owned = status.st_uid == ::geteuid();
    info.size = status.st_size < 0 ? 0 : static_cast<uint64_t>(status.st_size);
    return 0;
}

int read_shared_memory(int fd, uint64_t offset, void* out, uint64_t count) {
    auto* cursor = static_cast<unsigned char*>(out);
    while (count > 0) {
        // One call moves at most about 2 GiB on Linux; ask for no more than 1 GiB at a time.
        const size_t piece = count > (1u << 30) ? (1u << 30) : static_cast<size_t>(count);
        const ssize_t got = ::pread(fd, cursor, piece, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) return ERANGE;
        cursor += got;
        offset += static_cast<uint64_t>(got);
        count -= static_cast<uint64_t>(got);
    }
    return 0;
}

int write_shared_memory(int fd, uint64_t offset, const void* bytes, uint64_t count) {
    // The bytes are in this process's memory, so their count fits a size_t. A write the system
    // took nothing of reports no errno; the section's callers want one.
    const int error = write_all_at(fd, offset, bytes, static_cast<size_t>(count));
    return error == kWroteNothing ? EIO : error;
}

int map_shared_memory(int fd, uint64_t length, void*& view) {
    view = nullptr;
    if (length == 0) return EINVAL;
    void* mapped = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) return errno;
    view = mapped;
    return 0;
}

void unmap_shared_memory(void* view, uint64_t length) {
    if (view) ::munmap(view, static_cast<size_t>(length));
}

void close_shared_memory(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace kr::platform
