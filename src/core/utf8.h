#pragma once
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequences.
#include <cstddef>
#include <string_view>

namespace kr {

// The length of the valid UTF-8 sequence starting at text[i], or 0 when the byte there does
// not begin one.
size_t utf8_sequence_length(std::string_view text, size_t i);

bool is_valid_utf8(std::string_view text);

}  // namespace kr
