#include "core/json_scratch.h"

#include <algorithm>
#include <cstddef>

namespace kr {
namespace {

// What a buffer grown by doubling to hold n bytes may take at once: its last growth holds the
// old block beside a new one of up to twice n, each with the allocator's header and, when
// mapped, its rounding up to whole pages.
constexpr uint64_t grown_buffer_bytes(uint64_t n) { return 3 * n + 2 * (4096 + 16); }

}  // namespace

uint64_t json_lexer_scratch_bytes(std::string_view text, JsonTokenBuffer token_buffer) {
    uint64_t longest = 0;
    uint64_t run = 0;
    uint64_t longest_token = 0;  // the longest string or number
    uint64_t number = 0;         // the stretch of characters a number may be made of
    uint64_t depth = 0;
    uint64_t deepest = 0;
    bool in_number = false;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            const size_t start = i++;
            while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
            run = std::min(i, text.size()) - start + 1;
            longest = std::max(longest, run);
            longest_token = std::max(longest_token, run);
            in_number = false;
            number = 0;
            ++i;
            continue;
        }
        const bool digit = c >= '0' && c <= '9';
        const bool number_part = digit || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
        if (!in_number && (digit || c == '-')) run = 0;
        in_number = number_part;
        number = number_part ? number + 1 : 0;
        longest_token = std::max(longest_token, number);
        if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
        if ((c == ']' || c == '}') && depth > 0) --depth;
        longest = std::max(longest, ++run);
        ++i;
    }
    const uint64_t raw = grown_buffer_bytes(longest) + grown_buffer_bytes(deepest / 8 + 8);
    return token_buffer == JsonTokenBuffer::counted ? raw : raw + grown_buffer_bytes(longest_token);
}

}  // namespace kr
