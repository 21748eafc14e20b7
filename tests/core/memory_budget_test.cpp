/*
 * Exercises how a memory limit is derived, spent and reported. Most tests feed fixed figures into
 * the budget, or replace its usage callback, so their results do not depend on the machine; a
 * budget turns limit minus current usage into room, and work sizes are cut to fit that room. The
 * remaining tests query the live process, and the one that lowers a real limit does so in a forked
 * child.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/memory_budget.h"

namespace {

constexpr uint64_t GiB = uint64_t(1) << 30;
constexpr uint64_t MiB = uint64_t(1) << 20;

TEST(MemoryBudget, AutomaticLimitFromTheSmallestRoom) {
    // Each candidate is the private bytes in use plus a share of one room, and the smallest wins.
    // The system gives half its available memory: 2 + 16 / 2 = 10 GiB. The process room counts in
    // full: 2 + 3 = 5 GiB. The group room gives half under policy 1, and under policy 2 the larger
    // of that half and the room less a reserve.
    const struct {
        const char* name;
        uint64_t private_now, avail;
        // In order: process room, group room, process cap, group cap, source. A room of kNoLimit
        // or a cap of 0 means there is none.
        kr::JobLimits limits;
        int policy;
        uint64_t limit;
        const char* limited_by;
        uint64_t reserve;
    } cases[] = {
        {"system", 2 * GiB, 16 * GiB, {}, 1, 10 * GiB, "system", 0},
        {"process room", 2 * GiB, 16 * GiB, {3 * GiB, kr::kNoLimit, 8 * GiB, 0, "job"}, 1, 5 * GiB, "job_process", 0},
        {"group policy 1", 0, 64 * GiB, {kr::kNoLimit, 10 * GiB, 0, 16 * GiB, "cgroup"}, 1, 5 * GiB, "cgroup", 0},
        // Reserve 16 GiB / 8 = 2 GiB clamped to 1 GiB: max(10 - 1, 5) = 9 GiB.
        {"group policy 2", 0, 64 * GiB, {kr::kNoLimit, 10 * GiB, 0, 16 * GiB, "cgroup"}, 2, 9 * GiB, "cgroup", GiB},
        // 1 GiB / 8 = 128 MiB is raised to the 256 MiB floor; the half wins over room - reserve.
        {"small group", 0, 64 * GiB, {kr::kNoLimit, 400 * MiB, 0, GiB, "cgroup"}, 2, 200 * MiB, "cgroup", 256 * MiB},
        // A tie keeps the earlier candidate.
        {"tie", 0, 8 * GiB, {4 * GiB, kr::kNoLimit, 8 * GiB, 0, "job"}, 1, 4 * GiB, "system", 0},
    };
    for (const auto& c : cases) {
        const kr::MemoryBudget b = kr::MemoryBudget::from_limits(c.private_now, c.avail, c.limits, c.policy);
        EXPECT_TRUE(b.automatic) << c.name;
        EXPECT_EQ(b.limit_bytes, c.limit) << c.name;
        EXPECT_EQ(b.limited_by, c.limited_by) << c.name;
        EXPECT_EQ(b.cap_reserve, c.reserve) << c.name;
    }
    // Nothing known: no limit at all.
    EXPECT_EQ(kr::MemoryBudget::from_limits(GiB, 0, {}, 1).limit_bytes, kr::kNoLimit);
}

TEST(MemoryBudget, FitCountHalvesUntilItFits) {
    kr::MemoryBudget b = kr::MemoryBudget::create(0, 1);
    // The limit and the usage callback are both replaced, which fixes the room at 100,005,000 -
    // 5,000 = 100,000,000 bytes. The first call below then halves 1,000,000 twice, to 250,000;
    // with a floor of 900,000 the first halving would already go below it.
    b.limit_bytes = 100000000 + 5000;
    b.current_private_bytes = [] { return uint64_t(5000); };
    EXPECT_EQ(b.fit_count(1000000, 1000, 100, 2, 0.5), 250000u);
    EXPECT_EQ(b.fit_count(1000000, 900000, 100, 2, 0.5), 900000u);  // never below the floor
    EXPECT_EQ(b.fit_count(500, 1000, 100, 2, 0.5), 500u);           // want <= floor: unchanged
    EXPECT_EQ(b.room_bytes(), 100000000u);
    b.current_private_bytes = [] { return uint64_t(200000000); };
    // Usage above the limit gives a room of zero; a plain unsigned subtraction would wrap to a
    // huge number.
    EXPECT_EQ(b.room_bytes(), 0u);
    b.current_private_bytes = [] { return uint64_t(0); };
    // With a usage of 0 the limit becomes 1, not 0.
    b.limit_to_current_usage();
    EXPECT_EQ(b.limit_bytes, 1u);

    // A default-constructed budget has no limit, so the wanted count comes back whole whatever
    // each item costs.
    kr::MemoryBudget unlimited;
    EXPECT_EQ(unlimited.fit_count(1000000, 1, 1000000, 4, 0.1), 1000000u);
    EXPECT_EQ(unlimited.room_bytes(), kr::kNoLimit);
}

TEST(MemoryBudget, Json) {
    kr::MemoryBudget none;
    EXPECT_EQ(none.to_json(), "{\"mode\":\"none\",\"policy\":0,\"limit_bytes\":\"none\"}");
    // The size is given in MiB: 512 * 1048576 = 536870912. The policy passed here is not kept for
    // a fixed budget, which reports 0.
    const kr::MemoryBudget fixed = kr::MemoryBudget::create(512, 2);
    EXPECT_EQ(fixed.to_json(), "{\"mode\":\"fixed\",\"policy\":0,\"limit_bytes\":536870912}");
    EXPECT_EQ(fixed.policy(), 0);

    // The system allows 8 / 2 = 4 GiB and the group max(6 - 1, 3) = 5 GiB, so the system sets the
    // limit; the group's 1 GiB reserve is reported all the same. A private figure of 0 is written
    // as unknown.
    const kr::MemoryBudget a = kr::MemoryBudget::from_limits(0, 8 * GiB, {kr::kNoLimit, 6 * GiB, 0, 16 * GiB, "cgroup"}, 2);
    EXPECT_EQ(a.policy(), 2);
    EXPECT_EQ(a.to_json(),
              "{\"mode\":\"auto\",\"policy\":2,\"limit_bytes\":4294967296,\"private_bytes\":\"unknown\","
              "\"available_commit\":8589934592,\"process_cap\":\"none\",\"process_room\":\"none\","
              "\"group_cap\":17179869184,\"group_room\":6442450944,\"limits_source\":\"cgroup\","
              "\"limits_query_failed\":false,\"group_used_from_peak\":false,\"cap_reserve\":1073741824,"
              "\"limited_by\":\"system\"}");
    // A failed query must not read as an absence of limits: the caps and rooms become unknown, not
    // none.
    kr::JobLimits failed;
    failed.query_failed = true;
    const std::string f = kr::MemoryBudget::from_limits(GiB, 2 * GiB, failed, 1).to_json();
    EXPECT_NE(f.find("\"process_cap\":\"unknown\",\"process_room\":\"unknown\",\"group_cap\":\"unknown\""), std::string::npos);
}

TEST(MemoryBudget, NoticesSurviveAMoveAndReachTheHook) {
    kr::MemoryBudget b;
    int hooked = 0;
    // Only a notice whose target is 32 raises the counter, so the second notice, which goes to 4,
    // leaves it at 1.
    b.hook = [&](const kr::MemoryNotice& n) { hooked += n.to == 32 ? 1 : 0; };
    b.notice({"band", "budget", 64, 32});
    kr::MemoryBudget moved = std::move(b);
    moved.notice({"tile", "memory_pressure", 8, 4});
    EXPECT_EQ(hooked, 1);
    ASSERT_TRUE(moved.has_notices());
    EXPECT_EQ(kr::notices_to_json(moved.notices()),
              "[{\"stage\":\"band\",\"reason\":\"budget\",\"from\":64,\"to\":32},"
              "{\"stage\":\"tile\",\"reason\":\"memory_pressure\",\"from\":8,\"to\":4}]");
    EXPECT_EQ(kr::notices_to_json({}), "[]");
}

TEST(MemoryBudget, RoomWithinJobLimits) {
    // An available figure of 0 counts as unknown, so without job limits the result is kNoLimit,
    // not zero room.
    EXPECT_EQ(kr::room_within_job_limits(0, {}), kr::kNoLimit);
    EXPECT_EQ(kr::room_within_job_limits(5, {}), 5u);
    // The group room is taken whole here, not halved as in the automatic limit.
    EXPECT_EQ(kr::room_within_job_limits(5 * GiB, {kr::kNoLimit, GiB, 0, 2 * GiB, "cgroup"}), GiB);
}

TEST(MemoryFigures, LiveQueriesAnswer) {
    EXPECT_GT(kr::private_bytes(), 0u);
    EXPECT_GE(kr::peak_private_bytes(), 1u);
    EXPECT_GT(kr::available_commit_bytes(), 0u);
    // Both figures depend on the allocator and the machine, so they are checked for being nonzero
    // and not against each other.
    const auto [before, after] = kr::release_heap_memory();
    EXPECT_GT(before, 0u);
    EXPECT_GT(after, 0u);
}

}  // namespace

// The address-space limit (ulimit -v) is the per-process limit: set in a child process, it shows
// as the process cap and room, limits the automatic budget and is named by the memory texts.
TEST(MemoryBudget, AddressSpaceLimitIsThePerProcessLimit) {
    // The child lowers its hard limit too, which an unprivileged process cannot raise again; in
    // the test process it would bind every later test.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr uint64_t kCap = uint64_t(64) << 30;
        const rlimit limit{kCap, kCap};
        // The child reports through its exit code, a different one for each failed step, because a
        // failed expectation there would not reach the parent's results. std::_Exit skips the exit
        // handlers inherited from the parent.
        if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
        kr::JobLimits limits = kr::query_job_limits();
        // The room must be below the cap, as the running process already occupies some address
        // space.
        if (limits.process_cap != kCap || limits.process_room == 0 || limits.process_room >= kCap) std::_Exit(3);
        // Whatever group limit the machine has is set aside: the per-process room alone.
        limits.group_room = kr::kNoLimit;
        // Half of 2^50 bytes is far above the 64 GiB cap, so the system cannot be the smallest;
        // the limit is the process room plus the 1 private byte passed in.
        const kr::MemoryBudget budget = kr::MemoryBudget::from_limits(1, 1ull << 50, limits, 1);
        if (budget.limited_by != "job_process" || budget.limit_bytes != limits.process_room + 1) std::_Exit(4);
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code has a meaning only if the child ended normally and was not killed by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(kr::memory_limit_note("job_process"), " (the process's address-space limit, ulimit -v)");
    EXPECT_EQ(kr::memory_limit_note("cgroup2"), " (a cgroup memory limit)");
    EXPECT_EQ(kr::memory_limit_note("system"), " (the system's free memory)");
    EXPECT_EQ(kr::memory_limit_note(""), "");
}
