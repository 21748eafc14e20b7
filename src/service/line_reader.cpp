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

LineReader::Next LineReader::next(std::string& line) {
    line.clear();
    bool any = false;
    bool too_long = false;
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
        if (!too_long) {
            if (line.size() + take > limit_) {
                // The rest of the line is dropped as it arrives: a runaway client costs no
                // memory beyond the limit.
                too_long = true;
                std::string().swap(line);
            } else {
                line.append(start, take);
            }
        }
        if (feed) break;
    }
    if (too_long) return Next::too_long;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return Next::line;
}

bool is_blank_line(const std::string& line) {
    return line.find_first_not_of(" \t") == std::string::npos;
}

}  // namespace kr::service
