#include "service/line_reader.h"

#include <algorithm>
#include <cstring>

namespace kr::service {

bool LineReader::fill() {
    using Traits = std::streambuf::traits_type;
    if (Traits::eq_int_type(in_.sgetc(), Traits::eof())) return false;
    const std::streamsize held = std::max<std::streamsize>(1, in_.in_avail());
    const std::streamsize got = in_.sgetn(chunk_.data(), std::min<std::streamsize>(held, chunk_.size()));
    if (got <= 0) return false;
    pos_ = 0;
    end_ = static_cast<size_t>(got);
    return true;
}

namespace {

// Below this a line's growth is not weighed: a few such lines fit wherever the service started.
constexpr size_t kWeighedGrowth = size_t(1) << 20;

}  // namespace

void LineReader::append(std::string& line, const char* bytes, size_t count) {
    const size_t size = line.size() + count;
    if (size > line.capacity() && size > kWeighedGrowth) {
        // Grown by doubling, as the string would, but asked first.
        const size_t grown = std::min(limit_, std::max(size, 2 * line.capacity()));
        if (before_growth) before_growth(grown);
        line.reserve(grown);
    }
    line.append(bytes, count);
}

LineReader::Next LineReader::next(std::string& line) {
    line.clear();
    bool any = false;
    bool too_long = false;
    bool dropped = false;
    for (;;) {
        if (pos_ == end_ && !fill()) {
            if (!any) return Next::end;
            break;
        }
        any = true;
        const char* start = chunk_.data() + pos_;
        const size_t avail = end_ - pos_;
        const char* feed = static_cast<const char*>(std::memchr(start, '\n', avail));
        const size_t take = feed ? static_cast<size_t>(feed - start) : avail;
        pos_ += feed ? take + 1 : take;
        if (!too_long && !dropped) {
            if (line.size() + take > limit_) {
                // The rest of the line is dropped as it arrives: a runaway client costs no
                // memory beyond the limit.
                too_long = true;
                std::string().swap(line);
            } else {
                try {
                    append(line, start, take);
                } catch (...) {
                    // The rest goes as it arrives, as a line too long does; its first bytes stay
                    // for the answer's id.
                    dropped = true;
                    dropped_reason_ = std::current_exception();
                    dropped_start_bytes_ = std::min(line.size(), dropped_start_.size());
                    std::copy_n(line.data(), dropped_start_bytes_, dropped_start_.data());
                    std::string().swap(line);
                }
            }
        }
        if (feed) break;
    }
    if (too_long) return Next::too_long;
    if (dropped) return Next::dropped;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return Next::line;
}

bool is_blank_line(const std::string& line) {
    return line.find_first_not_of(" \t") == std::string::npos;
}

}  // namespace kr::service
