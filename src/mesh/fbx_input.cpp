#include "mesh/fbx_input.h"

#include <cstring>

namespace kr::fbx {
namespace {

constexpr size_t kBufferBytes = 1u << 16;

}  // namespace

void fail_truncated() { fail("the file is truncated"); }

Input::Input(std::FILE* file, uint64_t total, const ProgressCallback& progress, loader::CountingAllocator& pool)
    : file_(file), total_(total), progress_(progress), buffer_(Counted<char>(pool)) {
    buffer_.resize(kBufferBytes);
    begin_ = pos_ = end_ = buffer_.data();
    if (progress_.interval_bytes == 0) progress_.interval_bytes = 1;
}

void Input::report() {
    if (progress_.fn == nullptr) return;
    // Bytes taken from the file so far, whether or not the parser has looked at them yet.
    const uint64_t done = consumed_ + static_cast<uint64_t>(end_ - begin_);
    if (done + worked_ < next_report_) return;
    next_report_ = done + worked_ + progress_.interval_bytes;
    if (!progress_.fn(progress_.user, done, total_ > done ? total_ : done)) {
        throw LoadFailure{ErrorType::kCancelled, "cancelled"};
    }
}

bool Input::refill() {
    if (eof_) return false;
    consumed_ += static_cast<uint64_t>(end_ - begin_);
    const size_t got = std::fread(buffer_.data(), 1, buffer_.size(), file_);
    begin_ = pos_ = buffer_.data();
    end_ = begin_ + got;
    if (got == 0) {
        if (std::ferror(file_)) fail("the file cannot be read");
        eof_ = true;
        return false;
    }
    // Reported after each refill so that the first report comes with the first bytes and a
    // cancel is honoured before much work is done on a large file.
    report();
    return true;
}

uint64_t Input::read(void* dst, uint64_t n) {
    auto* out = static_cast<char*>(dst);
    uint64_t done = 0;
    while (done < n) {
        if (pos_ == end_) {
            // Large reads go straight to the destination once the buffer is drained.
            if (n - done >= buffer_.size() && !eof_) {
                consumed_ += static_cast<uint64_t>(end_ - begin_);
                begin_ = pos_ = end_ = buffer_.data();
                const uint64_t chunk = n - done < (uint64_t{1} << 30) ? n - done : (uint64_t{1} << 30);
                const size_t got = std::fread(out + done, 1, static_cast<size_t>(chunk), file_);
                consumed_ += got;
                done += got;
                if (got < chunk) {
                    if (std::ferror(file_)) fail("the file cannot be read");
                    eof_ = true;
                    return done;
                }
                report();
                continue;
            }
            if (!refill()) return done;
        }
        const uint64_t avail = static_cast<uint64_t>(end_ - pos_);
        const uint64_t take = avail < n - done ? avail : n - done;
        std::memcpy(out + done, pos_, static_cast<size_t>(take));
        pos_ += take;
        done += take;
    }
    return done;
}

void Input::read_exact(void* dst, uint64_t n) {
    if (read(dst, n) != n) fail_truncated();
}

void Input::worked(uint64_t bytes) {
    worked_ += bytes;
    report();
}

void Input::skip(uint64_t n) {
    while (n > 0) {
        if (pos_ == end_ && !refill()) fail_truncated();
        const uint64_t avail = static_cast<uint64_t>(end_ - pos_);
        const uint64_t take = avail < n ? avail : n;
        pos_ += take;
        n -= take;
    }
}

}  // namespace kr::fbx
