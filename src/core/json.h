#pragma once
// The small JSON writer behind progress lines, summaries and reports: flat objects built by
// appending members to a text in call order. An object under construction is "" or "{" plus
// members without the closing brace; json_object closes it.
#include <cstdint>
#include <string>
#include <string_view>

namespace kr {

std::string& json_add_raw(std::string& object, std::string_view key, std::string_view value);
std::string& json_add_bool(std::string& object, std::string_view key, bool value);
std::string& json_add_uint(std::string& object, std::string_view key, uint64_t value);
std::string& json_add_double(std::string& object, std::string_view key, double value);
std::string& json_add_string(std::string& object, std::string_view key, std::string_view value);

// "{}" for an empty text, else the text followed by "}".
std::string json_object(const std::string& object);

// Nine significant digits in the %g style, independent of the global locale; "null" when the
// value is not finite.
std::string json_number(double value);

// The JSON string literal of the text. Bytes that are not part of valid UTF-8 become U+FFFD,
// so every line korrin writes is valid JSON whatever bytes a path or name holds.
std::string json_quote(std::string_view text);

}  // namespace kr
