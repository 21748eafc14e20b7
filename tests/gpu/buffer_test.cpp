/*
 * Checks how a Vulkan context creates, fills and releases its hold on buffers. Contents are
 * checked by reading them back through the GPU and comparing bytes, so both the upload and its
 * offsets are covered. Uploads come from a span or from a callback that writes one chunk at a
 * time, and calls that are refused or throw must leave the context usable.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/error.h"
#include "gpu/vk_context.h"
#include "vulkan_fixture.h"

namespace {

using kr::vk::MemoryKind;

// Vulkan requires the transfer-source bit of a buffer that is copied from, as the read-backs do.
constexpr uint32_t kReadable = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;

TEST(VulkanBuffers, KindsDecideMappingAndUsageDecidesTheAddress) {
    const auto c = kr::test::vulkan_context();
    ASSERT_TRUE(c);
    const struct {
        uint64_t size;
        uint32_t usage;
        MemoryKind kind;
        // Sizes have a floor of 16 bytes but are not rounded to a multiple of it: 0 and 15 become
        // 16, while 17 stays 17.
        uint64_t expected_size;
        bool mapped;
        bool address;
    } cases[] = {
        {0, kReadable, MemoryKind::device_local, 16, false, false},
        {15, kReadable, MemoryKind::host, 16, true, false},
        {17, kReadable, MemoryKind::host_prefer_device, 17, true, false},
        {4096, kReadable, MemoryKind::host_prefer_cached, 4096, true, false},
        {64, kReadable | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT, MemoryKind::device_local, 64, false, true},
        {64, kReadable, static_cast<MemoryKind>(9), 64, true, false},  // unknown kinds are host memory
    };
    for (const auto& k : cases) {
        kr::vk::Buffer b = c->create_buffer(k.size, k.usage, k.kind);
        EXPECT_EQ(b.context, c.get());
        EXPECT_EQ(b.size, k.expected_size) << k.size;
        EXPECT_EQ(b.mapped != nullptr, k.mapped) << k.size;
        EXPECT_EQ(b.address != 0, k.address) << k.size;
        if (b.mapped) {
            // Host memory is coherent: what the host writes, a copy on the GPU sees.
            std::memset(b.mapped, 0x5A, b.size);
            const std::vector<std::byte> back = kr::test::read_back(*c, b, 0, b.size);
            EXPECT_EQ(back, std::vector<std::byte>(b.size, std::byte{0x5A}));
        }
        kr::vk::Buffer moved = std::move(b);
        // The moved-from buffer gives up its context and handle, so one object alone owns the
        // Vulkan buffer.
        EXPECT_EQ(b.context, nullptr);
        EXPECT_EQ(b.buffer, VK_NULL_HANDLE);
        EXPECT_NE(moved.buffer, VK_NULL_HANDLE);
    }
}

TEST(VulkanBuffers, BytesRoundTripThroughADeviceBuffer) {
    const auto c = kr::test::vulkan_context();
    ASSERT_TRUE(c);
    std::vector<std::byte> bytes(1001);
    // The cast keeps the low 8 bits; as 7 is odd, the pattern repeats only after 256 bytes, so
    // smaller shifts show.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>(i * 7 + 3);
    kr::vk::Buffer b = c->device_buffer(bytes, kReadable);
    EXPECT_EQ(b.size, bytes.size());
    EXPECT_EQ(b.mapped, nullptr);
    EXPECT_EQ(kr::test::read_back(*c, b, 0, bytes.size()), bytes);

    // An empty upload changes nothing; a larger one is refused before anything is copied.
    c->upload(b, {});
    // One byte more than the buffer's 1001.
    const std::vector<std::byte> more(1002, std::byte{1});
    try {
        c->upload(b, more);
        ADD_FAILURE() << "an upload larger than its buffer was accepted";
    } catch (const kr::Error& e) {
        EXPECT_STREQ(e.what(), "Vulkan: upload larger than its buffer");
    }
    // Neither the empty upload nor the refused one may have touched the first contents.
    EXPECT_EQ(kr::test::read_back(*c, b, 0, bytes.size()), bytes);

    kr::vk::Buffer empty = c->device_buffer(std::span<const std::byte>(), kReadable);
    EXPECT_EQ(empty.size, 16u);
}

TEST(VulkanBuffers, AChunkedFillOfTenMillionElementsTakesThreeSubmissions) {
    const auto c = kr::test::vulkan_context();
    ASSERT_TRUE(c);
    constexpr uint64_t kCount = 10000000;
    constexpr uint64_t kStride = 16;
    // Element i holds i and its complement, twice: any chunk at the wrong offset shows.
    const auto element = [](uint64_t i, std::byte* out) {
        const uint64_t words[2] = {i, ~i};
        std::memcpy(out, words, sizeof words);
    };
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    // first counts from the start of the buffer, but out points at the chunk's own start, so the
    // offset into out uses i alone.
    kr::vk::Buffer b = c->device_buffer(kCount, kStride, kReadable, [&](uint64_t first, uint64_t n, std::byte* out) {
        calls.emplace_back(first, n);
        for (uint64_t i = 0; i < n; ++i) element(first + i, out + i * kStride);
    });
    // A full chunk is 4194304 * 16 bytes = 64 MiB; the last takes the rest, 10000000 - 2 * 4194304
    // = 1611392 elements.
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {
        {0, 4194304}, {4194304, 4194304}, {8388608, 1611392}};
    EXPECT_EQ(calls, expected);
    // Fatal, because the loop below reads kCount * kStride bytes of the copy.
    ASSERT_EQ(b.size, kCount * kStride);
    const std::vector<std::byte> back = kr::test::read_back(*c, b, 0, b.size);
    // Mismatches are counted and reported once, not in up to ten million separate failures.
    uint64_t wrong = 0;
    std::byte want[kStride];
    for (uint64_t i = 0; i < kCount; ++i) {
        element(i, want);
        wrong += std::memcmp(back.data() + i * kStride, want, kStride) != 0;
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(VulkanBuffers, AnEmptyFillCallsNothingAndAFailingFillPassesItsError) {
    const auto c = kr::test::vulkan_context();
    ASSERT_TRUE(c);
    int calls = 0;
    // No elements still gives a buffer of the 16-byte minimum, without a call to the fill.
    kr::vk::Buffer empty = c->device_buffer(0, 16, kReadable, [&](uint64_t, uint64_t, std::byte*) { ++calls; });
    EXPECT_EQ(empty.size, 16u);
    EXPECT_EQ(calls, 0);
    EXPECT_THROW(c->device_buffer(8, 16, kReadable, [](uint64_t, uint64_t, std::byte*) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    // 2^62 * 8 = 2^65 wraps to 0 in 64 bits, so an unchecked product would pass for an empty
    // buffer.
    EXPECT_THROW(c->device_buffer(uint64_t{1} << 62, 8, kReadable, [](uint64_t, uint64_t, std::byte*) {}), kr::Error);
    // The context is still usable afterwards.
    const std::byte one[1] = {std::byte{9}};
    kr::vk::Buffer b = c->device_buffer(one, kReadable);
    EXPECT_EQ(kr::test::read_back(*c, b, 0, 1)[0], std::byte{9});
}

}  // namespace
