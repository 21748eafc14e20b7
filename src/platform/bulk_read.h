#pragma once
// Reading whole large files fast: a read-only file that several threads read at their own
// offsets at once, and a hint that asks for large buffers to be backed by huge pages. A
// multi-gigabyte mesh file otherwise spends more time in page faults on its buffer than in
// being parsed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kr::platform {

class ReadOnlyFile {
public:
    // Opens for reading, sharing the file with other readers and writers. A folder does not
    // open (is_open() is false, open_error() EISDIR), as on Windows.
    explicit ReadOnlyFile(const std::filesystem::path& path);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    bool is_open() const { return fd_ >= 0; }
    // The errno of the open that failed, else 0.
    int open_error() const { return open_error_; }
    // The size from the end position, or -1 when it cannot be determined (pipes, devices), with
    // errno set.
    int64_t size() const;
    // Reads up to `count` bytes at `offset`; fewer only at the end of the file or on an error,
    // whose errno goes into `error` when given (0 at the end of the file). Safe to call from
    // several threads at once.
    uint64_t read_at(uint64_t offset, void* buffer, uint64_t count, int* error = nullptr) const;

private:
    int fd_ = -1;
    int open_error_ = 0;
};

// The reason a read fell short, for messages: the system's text for the errno (os_error_text),
// or, for 0 (the file ended before the bytes it was found to hold), that the file is shorter than
// it was when its size was taken.
std::string read_error_text(int error);

// The granule of huge pages; buffers aligned to it can be backed by them whole.
constexpr size_t kHugePageBytes = size_t{2} << 20;

// Asks the system to back the pages of [data, data + bytes) with huge pages when it next
// touches them. A hint: failures and unsupported systems are ignored.
void advise_huge_pages(void* data, size_t bytes);

// Makes the pages of [data, data + bytes) resident and writable now, so that the threads that
// call it share the cost of the system's first touch (zeroing) instead of one thread paying it
// later. A hint: failures and unsupported systems are ignored.
void prefault_pages(void* data, size_t bytes);

// Gives the system back the pages that lie wholly within [data, data + bytes), which then read
// as zeros: for a buffer whose contents are done with while it stays allocated (its heap could
// otherwise keep them once it is freed). Failures and unsupported systems are ignored.
void discard_pages(void* data, size_t bytes);

}  // namespace kr::platform
