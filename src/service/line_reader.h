#pragma once
// The input framing of the service: one request per line, lines end at a line feed, one
// carriage return before it is dropped, and a line longer than the limit is skipped to its end
// without keeping its bytes. So is a line whose buffer the memory does not hold: a long line
// is held whole before any request is read from it, so its growth is weighed as it comes.
#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace kr::service {

inline constexpr size_t kMaxRequestLine = 67108864;  // 64 MiB

class LineReader {
public:
    explicit LineReader(std::streambuf& in, size_t limit = kMaxRequestLine)
        : in_(in), limit_(limit), chunk_(size_t(1) << 16) {}

    enum class Next { line, too_long, dropped, end };
    // The next line into `line` (without its line feed and a carriage return before it). A last
    // line without a line feed counts; `end` only when no byte of a new line was read. `dropped`
    // when the line's buffer could not grow: `before_growth` refused it or the allocation failed.
    Next next(std::string& line);

    // Asked before the buffer of a line grows to `bytes` (never below 1 MiB); what it throws
    // drops the line. Unset, only a failed allocation does.
    std::function<void(size_t)> before_growth;
    // Of the last dropped line: why (the exception), and its first bytes, where its id may be.
    std::exception_ptr dropped_reason() const { return dropped_reason_; }
    std::string_view dropped_start() const { return {dropped_start_.data(), dropped_start_bytes_}; }

private:
    // Takes what the stream holds already (at least one byte, waiting only when it holds
    // none); false at the end of input. Never waits for more than is there, so a client that
    // waits for a reply is never waited for in turn.
    bool fill();

    // Appends `bytes` to `line`, growing its buffer only as far as before_growth allows.
    void append(std::string& line, const char* bytes, size_t count);

    std::streambuf& in_;
    size_t limit_;
    std::vector<char> chunk_;
    size_t pos_ = 0;
    size_t end_ = 0;
    std::exception_ptr dropped_reason_;
    std::array<char, 4096> dropped_start_{};
    size_t dropped_start_bytes_ = 0;
};

// A line of nothing but blanks and tabs (or nothing at all) gets no reply.
bool is_blank_line(const std::string& line);

}  // namespace kr::service
