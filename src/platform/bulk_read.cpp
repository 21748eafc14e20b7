/*
 * Opens a file read-only, reads ranges of it into the caller's buffer, and steers how the kernel
 * backs such memory with pages. The constructor leaves either a descriptor or an errno value in
 * open_error_, and the reads depend on that descriptor. Reads carry their own offset, so they
 * share no file position. The page functions ignore what madvise returns, so a refused request
 * goes unnoticed.
 */
#include "platform/bulk_read.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os.h"

namespace kr::platform {

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        open_error_ = errno;
        return;
    }
    struct stat st {};
    // Linux opens a folder for reading and then reports a size near 2^63 for it.
    const int status_error = ::fstat(fd, &st) != 0 ? errno : 0;
    if (status_error != 0 || S_ISDIR(st.st_mode)) {
        open_error_ = status_error != 0 ? status_error : EISDIR;
        ::close(fd);
        return;
    }
    fd_ = fd;
}

ReadOnlyFile::~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
}

int64_t ReadOnlyFile::size() const {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    return end < 0 ? -1 : static_cast<int64_t>(end);
}

// Returns the bytes read, which may be fewer than count. A short result with *error at 0 means the
// file ended first, the case read_error_text words for 0.
uint64_t ReadOnlyFile::read_at(uint64_t offset, void* buffer, uint64_t count, int* error) const {
    char* out = static_cast<char*>(buffer);
    uint64_t done = 0;
    if (error) *error = 0;
    while (done < count) {
        // Linux moves at most about 2 GiB per call.
        const size_t step = static_cast<size_t>(std::min<uint64_t>(count - done, uint64_t{1} << 30));
        const ssize_t n = ::pread(fd_, out + done, step, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && error) *error = errno;
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
    }
    return done;
}

std::string read_error_text(int error) {
    return error != 0 ? os_error_text(error)
                      : std::string("the file is shorter than it was when its size was taken (it changed while it was read)");
}

void advise_huge_pages(void* data, size_t bytes) {
#ifdef MADV_HUGEPAGE
    // Rounds inward to whole huge pages: were kHugePageBytes 2 MiB, 5 MiB starting at address 1
    // MiB would give 2 to 6 MiB.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePageBytes - 1) & ~(uintptr_t{kHugePageBytes} - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(uintptr_t{kHugePageBytes} - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

void prefault_pages(void* data, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(data) + bytes;
    // The start is rounded down because madvise needs a page-aligned address; without the test,
    // zero bytes at an unaligned address would still fault in a page.
    if (bytes > 0) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)bytes;
#endif
}

void discard_pages(void* data, size_t bytes) {
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Rounds inward, unlike prefault_pages, because dropping a partly covered page would also lose
    // its neighbours' bytes.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace kr::platform
