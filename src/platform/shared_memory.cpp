#include "platform/shared_memory.h"

#include <algorithm>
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

namespace {

// The holes of [begin, end) as SEEK_DATA and SEEK_HOLE find them. Pages allocated ahead but not
// yet written are holes to them, so this is at most what writing takes, never less.
int seek_hole_bytes(int fd, uint64_t begin, uint64_t end, uint64_t& bytes) {
    bytes = 0;
    uint64_t at = begin;
    while (at < end) {
        const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
        if (data < 0) {
            // ENXIO: no data at or after `at`; the rest is a hole (or lies past the end, where
            // a write fails before it takes anything).
            if (errno != ENXIO) return errno;
            bytes += end - at;
            return 0;
        }
        const uint64_t data_at = std::min<uint64_t>(static_cast<uint64_t>(data), end);
        bytes += data_at - at;
        if (data_at == end) return 0;
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) return errno;
        at = std::max<uint64_t>(static_cast<uint64_t>(hole), data_at + 1);
    }
    return 0;
}

}  // namespace

int shared_memory_hole_bytes(int fd, uint64_t offset, uint64_t count, uint64_t& bytes) {
    bytes = 0;
    if (count == 0) return 0;
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const uint64_t page = page_size > 0 ? static_cast<uint64_t>(page_size) : 4096;
    const uint64_t begin = offset / page * page;
    const uint64_t end = (offset + count + page - 1) / page * page;
    if (const int error = seek_hole_bytes(fd, begin, end, bytes); error != 0) return error;
    // The object's allocated blocks, pages allocated ahead among them: at least those beyond
    // what lies outside the range are inside it, and a write takes none of them.
    struct stat status {};
    if (::fstat(fd, &status) != 0) return errno;
    const uint64_t object = (static_cast<uint64_t>(std::max<off_t>(status.st_size, 0)) + page - 1) / page * page;
    const uint64_t outside = object > end - begin ? object - (end - begin) : 0;
    const uint64_t allocated = static_cast<uint64_t>(std::max<blkcnt_t>(status.st_blocks, 0)) * 512;
    const uint64_t inside = allocated > outside ? allocated - outside : 0;
    bytes = std::min(bytes, end - begin > inside ? end - begin - inside : 0);
    return 0;
}

int allocate_shared_memory(int fd, uint64_t offset, uint64_t count) {
    if (count == 0) return 0;
    // Keeping the size: a client that shrank the object meanwhile does not get it grown back.
    while (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(count)) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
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
