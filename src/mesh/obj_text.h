#pragma once
// Text helpers shared by the two passes over an OBJ file (geometry and attributes) and the
// material library: the format's whitespace, trimming, token stepping and the quoting of
// offending text in messages. Header-only because the readers' inner loops call them per byte.
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

#include "core/utf8.h"

namespace kr::obj_text {

// Space, tab, vertical tab, form feed and carriage return. Line feeds end lines before any
// of these helpers sees the text, so treating CR as blank is what makes CR LF files read
// like LF files.
inline bool is_space(char c) {
    return c == ' ' || static_cast<unsigned char>(c - '\t') <= 4;
}

inline std::string_view trim(std::string_view s) {
    size_t b = 0;
    while (b < s.size() && is_space(s[b])) ++b;
    size_t e = s.size();
    while (e > b && is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Steps over blanks and returns the next run of non-blank characters (empty at the end).
inline std::string_view next_token(const char*& p, const char* end) {
    while (p < end && is_space(*p)) ++p;
    const char* start = p;
    while (p < end && !is_space(*p)) ++p;
    return std::string_view(start, static_cast<size_t>(p - start));
}

// Offending text is quoted with its first 32 bytes only, so a corrupt line of megabytes
// cannot blow up a message. Control bytes and bytes that are not UTF-8 are shown as \xNN:
// a message goes to a terminal, which must not receive a corrupt file's escape sequences.
inline std::string cut_for_message(std::string_view text) {
    const std::string_view shown = text.substr(0, 32);
    std::string out;
    for (size_t i = 0; i < shown.size();) {
        const unsigned char c = static_cast<unsigned char>(shown[i]);
        const size_t length = c >= 0x80 ? utf8_sequence_length(shown, i) : (c >= 0x20 && c < 0x7F ? 1 : 0);
        if (length == 0) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
            ++i;
        } else {
            out.append(shown.substr(i, length));
            i += length;
        }
    }
    return text.size() > 32 ? out + "..." : out;
}

// The whole token as a float with the standard conversion's general format, no sign other
// than a leading "-" (the material passes take values exactly as written, infinities too).
inline bool parse_float_exact(std::string_view token, float& value) {
    if (token.empty()) return false;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), value,
                                   std::chars_format::general);
    return r.ec == std::errc() && r.ptr == token.data() + token.size();
}

}  // namespace kr::obj_text
