#pragma once
// ASCII-only case folding. File extensions and name matching fold A-Z alone: bytes of other
// characters (UTF-8 included) are compared as they are, whatever the locale says.
#include <string>
#include <string_view>

namespace kr {

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string text) {
    for (char& c : text) c = ascii_lower(c);
    return text;
}

// True when `text` folded to lower case equals `lower` (which must already be lower case).
inline bool equals_ascii_nocase(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (ascii_lower(text[i]) != lower[i]) return false;
    return true;
}

}  // namespace kr
