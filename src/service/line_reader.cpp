#include "service/line_reader.h"

namespace kr::service {

LineReader::Next LineReader::next(std::string& line) {
    line.clear();
    using Traits = std::streambuf::traits_type;
    bool any = false;
    bool too_long = false;
    for (;;) {
        const Traits::int_type c = in_.sbumpc();
        if (Traits::eq_int_type(c, Traits::eof())) {
            if (!any) return Next::end;
            break;
        }
        any = true;
        if (c == '\n') break;
        if (too_long) continue;
        if (line.size() >= limit_) {
            // The rest of the line is dropped as it arrives: a runaway client costs no memory
            // beyond the limit.
            too_long = true;
            std::string().swap(line);
            continue;
        }
        line.push_back(Traits::to_char_type(c));
    }
    if (too_long) return Next::too_long;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return Next::line;
}

bool is_blank_line(const std::string& line) {
    return line.find_first_not_of(" \t") == std::string::npos;
}

}  // namespace kr::service
