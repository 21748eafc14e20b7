#pragma once
// A file on a disk-backed file system whose pages the test takes out of the page cache or reads
// back in, so that which of them the cache holds is known apart from the code under test. A
// memory-backed file system (tmpfs) cannot let its pages go: `evictable` is false there.
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <string>

namespace kr::test {

class PageCacheFile {
public:
    // `bytes` of data at `path`, written through to the disk.
    PageCacheFile(const std::filesystem::path& path, uint64_t bytes) : path_(path) {
        {
            std::ofstream out(path, std::ios::binary);
            const std::string block(4096, 'k');
            for (uint64_t done = 0; done < bytes; done += block.size())
                out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), bytes - done)));
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ::fsync(fd);
        struct statfs fs {};
        evictable_ = ::fstatfs(fd, &fs) == 0 && fs.f_type != 0x01021994;  // TMPFS_MAGIC
        ::close(fd);
    }

    bool evictable() const { return evictable_; }

    // Lets every page go: the file is clean, and nothing maps it.
    void evict() const {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }

    // Reads bytes [from, from + bytes) back into the page cache, and no page around them: the
    // kernel reads ahead of plain reads unless told the reads are random.
    void read(uint64_t from, uint64_t bytes) const {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
        std::string data(4096, '\0');
        for (uint64_t at = from; at < from + bytes; at += data.size())
            if (::pread(fd, data.data(), std::min<uint64_t>(data.size(), from + bytes - at), static_cast<off_t>(at)) <= 0)
                break;
        ::close(fd);
    }

private:
    std::filesystem::path path_;
    bool evictable_ = false;
};

}  // namespace kr::test
