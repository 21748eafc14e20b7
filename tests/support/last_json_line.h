#pragma once
// The last line of a command's standard output, parsed: the commands end with their one-line JSON
// summary, after any progress lines. Keys keep their order, for the tests that check it. Output
// without a line throws, so a run that printed nothing fails its test saying so rather than
// with a parser's complaint about empty input.
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace kr::test {

inline nlohmann::ordered_json last_json_line(const std::string& out) {
    const size_t end = out.find_last_not_of('\n');
    if (end == std::string::npos) throw std::runtime_error("the command printed no line to read as JSON");
    const size_t start = out.rfind('\n', end);
    const size_t first = start == std::string::npos ? 0 : start + 1;
    return nlohmann::ordered_json::parse(out.substr(first, end + 1 - first));
}

}  // namespace kr::test
