/*
 * Compares the text the JSON helpers produce with exact expected strings, for numbers, quoted
 * strings and whole objects. The object test passes one string from call to call, and that string
 * holds the unfinished object between additions. The locale test changes process-wide state and
 * restores it before checking its results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <locale>

#include "core/json.h"

namespace {

TEST(JsonNumber, NineSignificantDigitsAndNull) {
    // A decimal exponent of 9 or more switches to scientific form, so 2.5e9 gives 2.5e+09.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.5, "0.5"},
        {8, "8"},
        {1e-10, "1e-10"},
        {1e12, "1e+12"},
        {2.5e9, "2.5e+09"},
        {-0.0, "-0"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.333333333"},
        {9007199254740992.0, "9.00719925e+15"},
        {double(0.01f), "0.00999999978"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(kr::json_number(c.value), c.text) << c.value;
}

// A process whose global locale writes a decimal comma must still write JSON numbers.
struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // With groups of three, 1234567.5 written through this locale would read 1.234.567,5.
    std::string do_grouping() const override { return "\3"; }
};

TEST(JsonNumber, IgnoresTheGlobalLocale) {
    // The locale owns the facet and deletes it, so the bare new needs no matching delete.
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    const std::string a = kr::json_number(1234567.5);
    const std::string b = kr::json_number(0.25);
    std::locale::global(saved);
    EXPECT_EQ(a, "1234567.5");
    EXPECT_EQ(b, "0.25");
}

TEST(JsonQuote, EscapesAndUtf8) {
    // Tab and newline take the long u-escape, not a short form, and 0x7f passes unchanged.
    // Truncated, overlong and surrogate sequences give one replacement per byte, so ed a0 80
    // yields three.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\tb\"c\\d", "\"a\\u0009b\\\"c\\\\d\""},
        {"line\n", "\"line\\u000a\""},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        // Each byte that starts no valid sequence becomes U+FFFD; the valid text around stays.
        {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
        {"\xc3", "\"\xef\xbf\xbd\""},
        {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {std::string("\0x", 2), "\"\\u0000x\""},
    };
    for (const auto& c : cases) EXPECT_EQ(kr::json_quote(c.in), c.out);
}

TEST(JsonObject, MembersInCallOrder) {
    std::string o;
    EXPECT_EQ(kr::json_object(o), "{}");
    kr::json_add_raw(o, "a", "1");
    // The object stays open here; the closing brace appears only in what json_object returns.
    EXPECT_EQ(o, "{\"a\":1");
    kr::json_add_bool(o, "b", false);
    kr::json_add_uint(o, "c", 18446744073709551615ull);
    kr::json_add_double(o, "d", 0.5);
    kr::json_add_string(o, "e", "x\"y");
    // A repeated key is appended, not merged with the first.
    kr::json_add_uint(o, "a", 0);
    EXPECT_EQ(kr::json_object(o), "{\"a\":1,\"b\":false,\"c\":18446744073709551615,\"d\":0.5,\"e\":\"x\\\"y\",\"a\":0}");
}

}  // namespace
