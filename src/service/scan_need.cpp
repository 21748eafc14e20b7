// What the counting scan of a request line takes while it runs, found from the line's raw bytes
// without allocating, so the line can be refused before the scan rather than the scan ending
// the service. The scan holds little of its own, but the JSON library's lexer copies the text
// (a raw copy of every byte since the last string or number began, and the decoded token), and
// on a syntax error it writes that raw copy into its message several times over, each control
// character (blanks included) as the eight characters "<U+0009>".
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "service/heap_block.h"
#include "service/requests.h"

namespace kr::service {
namespace {

// A buffer grown by doubling to n bytes: its last growth holds the old block beside a new one of
// up to twice n, each with its header and page rounding.
constexpr uint64_t grown(uint64_t n) { return 3 * n + 2 * (4096 + 16); }

// Copies of the op's text while the envelope is read: the scan's own, the envelope's, the
// reader's, and the unknown-op message grown by appending (twice its size beside the old block)
// with the error's copy of it.
constexpr uint64_t kOpCopies = 8;
// Copies of the escaped raw text while a syntax error is reported: the two escapes the library
// makes (one of them grown by appending), its message and the exception's copy, our text of it.
constexpr uint64_t kErrorCopies = 8;
// The envelope's nodes, the readers' contexts and paths, the messages' fixed words.
constexpr uint64_t kFixedBytes = 16 << 10;

struct LineShape {
    uint64_t stretch = 0;          // the longest run of raw bytes the lexer keeps
    uint64_t escaped_stretch = 0;  // that run as its error message writes it
    uint64_t token = 0;            // the longest string or number
    uint64_t op = 0;               // the longest string that may be the top-level op's value
    uint64_t containers = 0;
    uint64_t deepest = 0;
};

LineShape shape_of(std::string_view text) {
    LineShape shape;
    uint64_t run = 0, escaped = 0, number = 0, depth = 0;
    bool in_number = false;
    bool op_next = false;       // the next top-level value follows a key that may spell "op"
    bool key_position = false;  // a string here at depth 1 is a key
    const auto take = [&](unsigned char c) {
        ++run;
        escaped += c <= 0x1F ? 8 : 1;
        shape.stretch = std::max(shape.stretch, run);
        shape.escaped_stretch = std::max(shape.escaped_stretch, escaped);
    };
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            const size_t start = i++;
            bool escapes = false;
            while (i < text.size() && text[i] != '"') {
                escapes |= text[i] == '\\';
                i += text[i] == '\\' ? 2 : 1;
            }
            i = std::min(i + 1, text.size());
            const uint64_t length = i - start;
            run = escaped = 0;
            for (size_t k = start; k < i; ++k) take(static_cast<unsigned char>(text[k]));
            shape.token = std::max(shape.token, length);
            if (depth == 1 && key_position) {
                const std::string_view name = text.substr(start + 1, length >= 2 ? length - 2 : 0);
                op_next = escapes || name == "op";
            } else if (depth == 1 && op_next) {
                shape.op = std::max(shape.op, length);
                op_next = false;
            }
            key_position = false;
            in_number = false;
            number = 0;
            continue;
        }
        const bool digit = c >= '0' && c <= '9';
        const bool number_part = digit || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
        if (!in_number && (digit || c == '-')) run = escaped = 0;
        in_number = number_part;
        number = number_part ? number + 1 : 0;
        shape.token = std::max(shape.token, number);
        if (c == '[' || c == '{') {
            ++shape.containers;
            shape.deepest = std::max(shape.deepest, ++depth);
            key_position = c == '{' && depth == 1;
        }
        if ((c == ']' || c == '}') && depth > 0) --depth;
        if (c == ',' && depth == 1) key_position = true;
        if (c == ':' && depth == 1) key_position = false;
        take(c);
        ++i;
    }
    return shape;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The integer at `at` when the value there is one written whole within 64 bits, else nothing.
std::optional<int64_t> integer_at(std::string_view text, size_t at) {
    while (at < text.size() && blank(text[at])) ++at;
    int64_t value = 0;
    const char* first = text.data() + at;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end == first || *first == '+') return std::nullopt;
    if (end != last && (*end == '.' || *end == 'e' || *end == 'E')) return std::nullopt;
    return value;
}

}  // namespace

std::optional<int64_t> raw_request_id(std::string_view line) {
    std::optional<int64_t> id;
    uint64_t depth = 0;
    bool key_position = false;
    size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == '"') {
            const size_t start = ++i;
            bool escapes = false;
            while (i < line.size() && line[i] != '"') {
                escapes |= line[i] == '\\';
                i += line[i] == '\\' ? 2 : 1;
            }
            const std::string_view name = line.substr(start, std::min(i, line.size()) - start);
            ++i;
            if (depth != 1 || !key_position) continue;
            key_position = false;
            // The last member named id wins, as the parse keeps it; a name written with escapes
            // may spell it.
            if (escapes) id.reset();
            if (escapes || name != "id") continue;
            while (i < line.size() && blank(line[i])) ++i;
            if (i < line.size() && line[i] == ':') id = integer_at(line, i + 1);
            continue;
        }
        if (c == '{' || c == '[') {
            key_position = c == '{' && depth == 0;
            if (depth == 0 && c == '[') return std::nullopt;
            ++depth;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        } else if (c == ',' && depth == 1) {
            key_position = true;
        }
        ++i;
    }
    return id;
}

uint64_t scan_need_bytes(std::string_view line) {
    const LineShape shape = shape_of(line);
    // The lexer's raw copy and decoded token, the parser's bit per open container, the scan's
    // element count per container.
    const uint64_t lexer = grown(shape.stretch) + grown(shape.token) + grown(shape.deepest / 8 + 8);
    const uint64_t counter = grown(shape.containers * sizeof(uint32_t)) + kOpCopies * detail::heap_block(shape.op);
    return lexer + counter + kErrorCopies * detail::heap_block(shape.escaped_stretch) + kFixedBytes;
}

}  // namespace kr::service
