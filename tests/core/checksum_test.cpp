#include "core/checksum.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Published xxHash64 values (seed 0): the empty input, one byte, and 39 bytes, which run the
// 32-byte stripes and every tail length (4 bytes, then single bytes).
TEST(Checksum, MatchesPublishedXxHash64Values) {
    struct Case {
        std::string text;
        uint64_t expected;
    };
    const std::vector<Case> cases = {
        {"", 0xEF46DB3751D8E999ull},
        {"a", 0xD24EC4F1A98C6E5Bull},
        {"Nobody inspects the spammish repetition", 0xFBCEA83C8A378BF1ull},
    };
    for (const Case& c : cases) EXPECT_EQ(kr::checksum64(c.text.data(), c.text.size(), 0), c.expected) << c.text;
    EXPECT_NE(kr::checksum64("a", 1, 1), kr::checksum64("a", 1, 0));
}

}  // namespace
