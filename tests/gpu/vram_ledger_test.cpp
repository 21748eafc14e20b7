/*
 * Checks the accounting behind the video memory cap on its own, without a device. The ledger adds
 * up allocations by handle, and admit tells whether a request still fits under the cap, measured
 * from the last baseline. admit counts nothing itself: add and release change the total, and
 * refusals start only once mark_baseline has been called.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "gpu/vk_vram_ledger.h"

namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Turns a number into a made-up handle. It works as a key for the ledger and must not reach a
// Vulkan call.
VkDeviceMemory handle(uintptr_t n) { return reinterpret_cast<VkDeviceMemory>(n); }

TEST(VramCap, TheVariableIsReadLikeStrtoullAndSaturates) {
    // The number is in MiB. 17592186044415 is 2^44 - 1, the largest that fits: times 2^20 it gives
    // 2^64 - 2^20. From 2^44 on the result is held at the maximum.
    const struct {
        const char* text;
        uint64_t bytes;
    } cases[] = {
        {nullptr, 0},
        {"", 0},
        {"abc", 0},
        {"512", 512 * MiB},
        {"  64", 64 * MiB},
        {"64MB", 64 * MiB},
        {"0000000000000000000000000000512", 512 * MiB},  // 31 characters
        {"00000000000000000000000000000512", 0},         // 32 characters count as unset
        {"17592186044415", 17592186044415 * MiB},
        {"17592186044416", kMax},  // times 2^20 wraps to exactly 0: the cap would switch off
        {"17592186044417", kMax},  // would wrap to a 1 MiB cap
        {"99999999999999999999", kMax},
    };
    for (const auto& c : cases) EXPECT_EQ(kr::vk::parse_vram_cap_bytes(c.text), c.bytes) << (c.text ? c.text : "unset");
}

TEST(VramCap, ScopeDecidesWhichAllocationsCount) {
    // Host memory counts only for the exact text "all"; other case or a trailing space leaves the
    // default. Without a usable cap nothing counts, whatever the scope.
    const struct {
        const char* cap;
        const char* scope;
        bool device_local_counted;
        bool host_counted;
    } cases[] = {
        {"512", nullptr, true, false},
        {"512", "all", true, true},
        {"512", "ALL", true, false},
        {"512", "all ", true, false},
        {nullptr, "all", false, false},
        {"abc", "all", false, false},
    };
    for (const auto& c : cases) {
        const kr::vk::VramLedger ledger(c.cap, c.scope);
        EXPECT_EQ(ledger.counts(true), c.device_local_counted) << (c.scope ? c.scope : "unset");
        EXPECT_EQ(ledger.counts(false), c.host_counted) << (c.scope ? c.scope : "unset");
    }
}

TEST(VramCap, RefusesPastTheCapAboveTheBaselineAndSaysSoOncePerMarking) {
    kr::vk::VramLedger ledger("512", nullptr);
    std::string line;
    // Before a bake marks its start nothing is refused, however much is counted.
    ledger.add(handle(1), 600 * MiB);
    EXPECT_TRUE(ledger.admit(1024 * MiB, line));
    EXPECT_EQ(line, "");

    ledger.mark_baseline();
    // 600 MiB are in use and form the baseline, so 512 MiB more lands exactly on the cap and is
    // still allowed.
    EXPECT_TRUE(ledger.admit(512 * MiB, line));  // exactly the cap above the baseline
    ledger.add(handle(2), 300 * MiB);
    // 300 + 212 MiB reaches the cap and the extra byte passes it. The message rounds the request
    // up to 213 MiB.
    EXPECT_FALSE(ledger.admit(212 * MiB + 1, line));
    EXPECT_EQ(line, "korrin vk: KR_MESHMAPS_GPU_VRAM_CAP_MB refused 213 MiB (300 MiB above the bake start)\n");
    // A second refusal also empties line, so the earlier text is not reported twice.
    EXPECT_FALSE(ledger.admit(400 * MiB, line));
    EXPECT_EQ(line, "") << "one line per marking";

    ledger.release(handle(2));
    ledger.release(handle(99));  // never counted: nothing changes
    EXPECT_EQ(ledger.used_bytes(), 600 * MiB);
    EXPECT_TRUE(ledger.admit(512 * MiB, line));

    // Freeing below the baseline shows as nothing above it.
    ledger.release(handle(1));
    ledger.add(handle(3), 1000 * MiB);
    ledger.mark_baseline();
    ledger.release(handle(3));
    ledger.add(handle(4), 10 * MiB);
    // The baseline is 1000 MiB but only 10 MiB are in use, so 1000 + 512 - 10 = 1502 MiB still
    // fit. The amount above the baseline is shown as 0, not as a wrapped negative number. The new
    // marking also allows one more message.
    EXPECT_TRUE(ledger.admit(1502 * MiB, line));
    EXPECT_FALSE(ledger.admit(1502 * MiB + 1, line));
    EXPECT_EQ(line, "korrin vk: KR_MESHMAPS_GPU_VRAM_CAP_MB refused 1503 MiB (0 MiB above the bake start)\n");
}

TEST(VramCap, AHugeCapNeverRefusesAndNoCapNeverMarks) {
    kr::vk::VramLedger huge("17592186044417", nullptr);
    std::string line;
    // With a cap at the 64-bit maximum, adding baseline, cap or request could overflow; a wrapped
    // sum would refuse these requests.
    huge.add(handle(1), kMax / 2);
    huge.mark_baseline();
    EXPECT_TRUE(huge.admit(kMax / 2, line));
    EXPECT_TRUE(huge.admit(kMax, line));

    kr::vk::VramLedger off(nullptr, nullptr);
    EXPECT_FALSE(off.on());
    // Marking a ledger without a cap must not start any refusals.
    off.mark_baseline();
    EXPECT_TRUE(off.admit(kMax, line));
}

}  // namespace
