/*
 * Builds flat JSON objects as growing text. The typed adders turn their value into JSON text and
 * pass it to json_add_raw, which alone places braces and commas, and json_object ends the text
 * once the last member is in. Keys are not compared, so adding one twice writes it twice.
 */
#include "core/json.h"

#include <cmath>
#include <locale>
#include <sstream>

#include "core/utf8.h"

namespace kr {

// Emptiness alone picks the separator: a=1 and then b=2 added to "" give {"a":1 and then
// {"a":1,"b":2. The value goes in unchecked, so it must already be JSON.
std::string& json_add_raw(std::string& object, std::string_view key, std::string_view value) {
    object += object.empty() ? "{" : ",";
    object += json_quote(key);
    object += ':';
    object += value;
    return object;
}

std::string& json_add_bool(std::string& object, std::string_view key, bool value) {
    return json_add_raw(object, key, value ? "true" : "false");
}

std::string& json_add_uint(std::string& object, std::string_view key, uint64_t value) {
    return json_add_raw(object, key, std::to_string(value));
}

std::string& json_add_double(std::string& object, std::string_view key, double value) {
    return json_add_raw(object, key, json_number(value));
}

std::string& json_add_string(std::string& object, std::string_view key, std::string_view value) {
    return json_add_raw(object, key, json_quote(value));
}

std::string json_object(const std::string& object) {
    return object.empty() ? "{}" : object + "}";
}

std::string json_number(double value) {
    if (!std::isfinite(value)) return "null";
    // An imbued classic locale: a process whose global locale groups digits or uses a decimal
    // comma must still write JSON numbers.
    std::ostringstream out;
    out.imbue(std::locale::classic());
    // Large values lose digits here: 1234567890 becomes 1.23456789e+09. Exact counts go through
    // json_add_uint.
    out.precision(9);
    out << value;
    return out.str();
}

std::string json_quote(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            // A bad byte moves the scan on by one only, so a valid sequence right behind it is
            // still copied whole.
            const size_t n = utf8_sequence_length(text, i);
            if (n == 0) {
                out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no valid sequence
                ++i;
            } else {
                out.append(text.substr(i, n));
                i += n;
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace kr
