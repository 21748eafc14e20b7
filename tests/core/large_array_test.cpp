#include "core/large_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kr {
namespace {

// A default member value shows whether resize really constructed every new element: memory
// fresh from the system is zero, and would pass a check for zero without construction.
struct Tagged {
    uint32_t value = 0xA5A5A5A5u;
};

bool all_tagged(const std::vector<Tagged>& v, size_t from) {
    return std::all_of(v.begin() + static_cast<std::ptrdiff_t>(from), v.end(),
                       [](const Tagged& t) { return t.value == 0xA5A5A5A5u; });
}

TEST(LargeArray, SizeLargeKeepsElementsAndInitialisesTheRest) {
    const size_t large = 3 * kLargeArrayBytes / sizeof(Tagged) + 5;  // not a whole number of pieces
    for (const size_t count : {size_t{0}, size_t{1000}, large}) {
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(::testing::Message() << count << " elements, " << threads << " threads");
            std::vector<Tagged> v(3, Tagged{7});
            size_large(v, count, threads);
            ASSERT_EQ(v.size(), count);
            for (size_t i = 0; i < std::min<size_t>(count, 3); ++i) EXPECT_EQ(v[i].value, 7u);
            EXPECT_TRUE(all_tagged(v, std::min<size_t>(count, 3)));
        }
    }
}

TEST(LargeArray, SizerSizesEveryArrayItWasGiven) {
    std::vector<Tagged> big, small, empty;
    std::vector<double> doubles{1.5};
    LargeArraySizer sizer;
    sizer.add(big, 2 * kLargeArrayBytes / sizeof(Tagged) + 1);
    sizer.add(small, 10);
    sizer.add(empty, 0);
    sizer.add(doubles, kLargeArrayBytes / sizeof(double));
    sizer.run(4);
    ASSERT_EQ(big.size(), 2 * kLargeArrayBytes / sizeof(Tagged) + 1);
    EXPECT_TRUE(all_tagged(big, 0));
    ASSERT_EQ(small.size(), 10u);
    EXPECT_TRUE(all_tagged(small, 0));
    EXPECT_TRUE(empty.empty());
    ASSERT_EQ(doubles.size(), kLargeArrayBytes / sizeof(double));
    EXPECT_EQ(doubles[0], 1.5);
    EXPECT_TRUE(std::all_of(doubles.begin() + 1, doubles.end(), [](double d) { return d == 0.0; }));
}

TEST(LargeArray, UninitVectorResizeWritesNothingButStillConstructs) {
    UninitVector<uint8_t> bytes;
    reserve_large(bytes, 64);
    bytes.resize(64, 7);
    bytes.resize(16);
    bytes.resize(64);  // within capacity: the old bytes are still there to be seen
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 7; }));

    // Records with a constructor get it, and a value given to resize or push_back is kept.
    std::vector<Tagged, DefaultInitAllocator<Tagged>> records(4);
    records.push_back(Tagged{3});
    EXPECT_EQ(records[0].value, 0xA5A5A5A5u);
    EXPECT_EQ(records[4].value, 3u);
    const UninitVector<uint8_t> copy = bytes;
    EXPECT_EQ(copy, bytes);
}

TEST(LargeArray, UninitArrayKeepsItsAllocationAndAlignsLargeOnes) {
    UninitArray<uint32_t> a(100);
    ASSERT_EQ(a.size(), 100u);
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint32_t>(i);
    const uint32_t* first = a.data();
    a.reset(50);
    EXPECT_EQ(a.size(), 50u);
    EXPECT_EQ(a.data(), first);
    EXPECT_EQ(a[49], 49u);
    a.reset(0);
    EXPECT_TRUE(a.empty());

    a.reset(platform::kHugePageBytes / sizeof(uint32_t));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % platform::kHugePageBytes, 0u);
    a[a.size() - 1] = 9;

    UninitArray<uint32_t> b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(b.size(), platform::kHugePageBytes / sizeof(uint32_t));
    EXPECT_EQ(b[b.size() - 1], 9u);
    a = std::move(b);
    EXPECT_EQ(a[a.size() - 1], 9u);
}

}  // namespace
}  // namespace kr
