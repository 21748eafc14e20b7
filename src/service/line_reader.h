#pragma once
// The input framing of the service: one request per line, lines end at a line feed, one
// carriage return before it is dropped, and a line longer than the limit is skipped to its end
// without keeping its bytes.
#include <cstddef>
#include <streambuf>
#include <string>

namespace kr::service {

inline constexpr size_t kMaxRequestLine = 67108864;  // 64 MiB

class LineReader {
public:
    explicit LineReader(std::streambuf& in, size_t limit = kMaxRequestLine) : in_(in), limit_(limit) {}

    enum class Next { line, too_long, end };
    // The next line into `line` (without its line feed and a carriage return before it). A last
    // line without a line feed counts; `end` only when no byte of a new line was read.
    Next next(std::string& line);

private:
    std::streambuf& in_;
    size_t limit_;
};

// A line of nothing but blanks and tabs (or nothing at all) gets no reply.
bool is_blank_line(const std::string& line);

}  // namespace kr::service
