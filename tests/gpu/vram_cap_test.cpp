#include <gtest/gtest.h>

#include <string>

#include "core/error.h"
#include "gpu/vk_context.h"
#include "vulkan_fixture.h"

// Run by ctest with KR_MESHMAPS_GPU_VRAM_CAP_MB=64.
namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;

TEST(VramCapOnTheDevice, AllocationsPastTheCapFailAsAFullCard) {
    const auto c = kr::test::vulkan_context();
    ASSERT_TRUE(c);
    const auto allocate = [&](uint64_t bytes) {
        return c->create_buffer(bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kr::vk::MemoryKind::device_local);
    };
    // Nothing is refused before a bake marks its start.
    kr::vk::Buffer before = allocate(100 * MiB);
    kr::vk::mark_vram_cap_baseline();
    kr::vk::Buffer within = allocate(40 * MiB);
    for (const char* expected_line :
         {"korrin vk: KR_MESHMAPS_GPU_VRAM_CAP_MB refused 40 MiB (40 MiB above the bake start)\n", ""}) {
        testing::internal::CaptureStderr();
        try {
            allocate(40 * MiB);
            ADD_FAILURE() << "an allocation past the cap was made";
        } catch (const kr::OutOfMemory& e) {
            EXPECT_EQ(e.where, 1);
            EXPECT_STREQ(e.what(), "Vulkan: vkAllocateMemory failed (VkResult -2)");
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expected_line);
    }
    EXPECT_FALSE(c->lost.load()) << "a refusal is no device loss";
    // Freeing makes room again, and freeing what was there before the mark counts as well.
    within.reset();
    before.reset();
    kr::vk::Buffer again = allocate(64 * MiB + 40 * MiB);
    EXPECT_EQ(again.size, 104 * MiB);
}

}  // namespace
