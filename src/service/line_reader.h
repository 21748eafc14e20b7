#pragma once
// The input framing of the service: one request per line, lines end at a line feed, one
// carriage return before it is dropped, and a line longer than the limit is skipped to its end
// without keeping its bytes.
#include <cstddef>
#include <streambuf>
#include <string>
#include <vector>

namespace kr::service {

inline constexpr size_t kMaxRequestLine = 67108864;  // 64 MiB

class LineReader {
public:
    explicit LineReader(std::streambuf& in, size_t limit = kMaxRequestLine)
        : in_(in), limit_(limit), chunk_(size_t(1) << 16) {}

    enum class Next { line, too_long, end };
    // The next line into `line` (without its line feed and a carriage return before it). A last
    // line without a line feed counts; `end` only when no byte of a new line was read.
    Next next(std::string& line);

private:
    // Takes what the stream holds already (at least one byte, waiting only when it holds
    // none); false at the end of input. Never waits for more than is there, so a client that
    // waits for a reply is never waited for in turn.
    bool fill();

    std::streambuf& in_;
    size_t limit_;
    std::vector<char> chunk_;
    size_t pos_ = 0;
    size_t end_ = 0;
};

// A line of nothing but blanks and tabs (or nothing at all) gets no reply.
bool is_blank_line(const std::string& line);

}  // namespace kr::service
