/*
 * Checks that path_from_utf8 keeps valid UTF-8 unchanged and refuses other text with a UsageError
 * naming the reason, that is_valid_utf8 draws its limits at the edges of the encoding, and that a
 * Stopwatch's readings do not decrease.
 */
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/paths.h"
#include "core/stopwatch.h"
#include "core/utf8.h"

namespace {

TEST(PathFromUtf8, AcceptsAndRefuses) {
    EXPECT_EQ(kr::path_from_utf8("").string(), "");
    EXPECT_EQ(kr::path_from_utf8("maps/n\xc3\xb6rmal \xf0\x9f\x98\x80.exr").string(),
              "maps/n\xc3\xb6rmal \xf0\x9f\x98\x80.exr");

    const struct {
        // Texts with a NUL are built with a length, since a bare literal would end at the NUL.
        std::string text;
        const char* message;
    } bad[] = {
        {std::string("a\0b.exr", 7), "a path holds a NUL character"},
        // NUL wins even when the rest is also invalid.
        {std::string("\xff\0", 2), "a path holds a NUL character"},
        {"\x80", "a path is not valid UTF-8"},               // lone continuation byte
        {"\xc0\xaf", "a path is not valid UTF-8"},           // overlong "/"
        {"\xe0\x80\xaf", "a path is not valid UTF-8"},       // overlong, three bytes
        {"\xe2\x82", "a path is not valid UTF-8"},           // truncated
        {"\xed\xa0\x80", "a path is not valid UTF-8"},       // UTF-16 surrogate
        {"\xf4\x90\x80\x80", "a path is not valid UTF-8"},   // above U+10FFFF
        {"\xf8\x88\x80\x80\x80", "a path is not valid UTF-8"},
    };
    for (const auto& c : bad) {
        try {
            kr::path_from_utf8(c.text);
            // Not fatal, so the remaining cases still run.
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const kr::pipeline::UsageError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(Utf8, BoundariesOfTheValidRanges) {
    // First and last code points around each change of length and the surrogate gap: U+007F,
    // U+0080, U+07FF, U+0800, U+D7FF, U+E000, U+10000, U+10FFFF.
    EXPECT_TRUE(kr::is_valid_utf8("\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"));
    // Overlong: the bits give 0x7F, which fits one byte.
    EXPECT_FALSE(kr::is_valid_utf8("\xc1\xbf"));
    // Overlong: U+FFFF fits three bytes.
    EXPECT_FALSE(kr::is_valid_utf8("\xf0\x8f\xbf\xbf"));
    EXPECT_FALSE(kr::is_valid_utf8("\xe1\x80"));
}

TEST(Stopwatch, NeverGoesBack) {
    kr::Stopwatch w;
    const double a = w.seconds();
    const double b = w.seconds();
    EXPECT_GE(a, 0.0);
    // Equal readings pass, as the clock may not tick between two calls.
    EXPECT_LE(a, b);
}

}  // namespace
