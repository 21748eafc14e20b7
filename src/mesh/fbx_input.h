#pragma once
// The FBX loader's view of its open file: a buffered byte stream that reports how far it has
// read to the progress callback, which may cancel the load.
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "mesh/fbx_dom.h"

namespace kr::fbx {

struct ProgressCallback {
    // bytes_read of bytes_total so far; false cancels the load.
    bool (*fn)(void* user, uint64_t bytes_read, uint64_t bytes_total) = nullptr;
    void* user = nullptr;
    uint64_t interval_bytes = 16u << 20;
};

class Input {
public:
    // `total` is the expected file size, only used in progress reports.
    Input(std::FILE* file, uint64_t total, const ProgressCallback& progress, loader::CountingAllocator& pool);
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // Bytes the file holds beyond the current position, by the expected size (0 when unknown).
    uint64_t remaining_estimate() const { return total_ > offset() ? total_ - offset() : 0; }

    // Bytes consumed so far.
    uint64_t offset() const { return consumed_ + static_cast<uint64_t>(pos_ - begin_); }

    // -1 at the end of the file.
    int peek() {
        if (pos_ == end_ && !refill()) return -1;
        return static_cast<unsigned char>(*pos_);
    }
    int get() {
        if (pos_ == end_ && !refill()) return -1;
        return static_cast<unsigned char>(*pos_++);
    }
    bool at_end() { return pos_ == end_ && !refill(); }
    // Whether the unread bytes begin with `s` (looked at within the current buffer only,
    // which at the start of the file holds far more than a signature).
    bool starts_with(std::string_view s) {
        if (pos_ == end_ && !refill()) return false;
        return static_cast<size_t>(end_ - pos_) >= s.size() && std::string_view(pos_, s.size()) == s;
    }

    // Reads up to n bytes; fewer only at the end of the file.
    uint64_t read(void* dst, uint64_t n);
    // Reads exactly n bytes or fails with the truncation message.
    void read_exact(void* dst, uint64_t n);
    // Skips exactly n bytes or fails with the truncation message.
    void skip(uint64_t n);
    // Work done on bytes already read (inflating a compressed array) counts toward the next
    // progress report as reading does: a few kilobytes of a file may inflate to gigabytes, and
    // a cancel must be seen while they do.
    void worked(uint64_t bytes);

private:
    bool refill();
    void report();

    std::FILE* file_;
    uint64_t total_;
    ProgressCallback progress_;
    CVec<char> buffer_;
    const char* begin_ = nullptr;
    const char* pos_ = nullptr;
    const char* end_ = nullptr;
    uint64_t consumed_ = 0;  // bytes before begin_
    uint64_t worked_ = 0;    // bytes of work besides reading, see worked()
    uint64_t next_report_ = 0;
    bool eof_ = false;
};

[[noreturn]] void fail_truncated();

}  // namespace kr::fbx
