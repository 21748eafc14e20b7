// The allocation guard in a memory-limited cgroup: a forked child of the test joins the group,
// starts the guard and takes memory until an allocation fails; the parent checks that the child
// was refused rather than ended by the kernel, and that it got the room the group left it, less
// no more than the guard's margin and the kernel's own charges. Skipped where the machine does
// not let the test make a cgroup, and in sanitizer builds, whose allocator the guard leaves alone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/allocation_guard.h"
#include "platform/memory.h"
#include "support/limited_cgroup.h"

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kLimit = 32 * kMiB;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kInterposed = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kInterposed = false;
#else
constexpr bool kInterposed = true;
#endif
#else
constexpr bool kInterposed = true;
#endif

// What the child reports through its pipe.
struct Outcome {
    uint64_t room_at_start = 0;  // the room as the guard measures it once the child is in the group
    uint64_t taken = 0;          // what it wrote before the refusal
    uint64_t asked = 0;          // what the refused step would have added
    int refused = 0;             // an allocation failed
};

// Writes the whole record or ends the child.
void send(int fd, const Outcome& outcome) {
    if (::write(fd, &outcome, sizeof outcome) != static_cast<ssize_t>(sizeof outcome)) ::_exit(4);
}

// Runs `take` in a forked child inside `group`, after the guard is started there, and gives its
// outcome and how it ended (the wait status).
Outcome in_child(const kr::test::LimitedCgroup& group, const std::function<void(Outcome&)>& take, int& status) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (!group.join(::getpid())) ::_exit(3);
        kr::platform::start_allocation_guard();
        Outcome outcome;
        std::vector<char> scratch(kr::platform::kRoomScratchBytes);
        outcome.room_at_start =
            kr::platform::read_room(kr::platform::find_cgroup_folders(), scratch.data(), scratch.size()).room;
        take(outcome);
        send(fds[1], outcome);
        ::_exit(0);
    }
    ::close(fds[1]);
    Outcome outcome;
    const ssize_t got = ::read(fds[0], &outcome, sizeof outcome);
    ::close(fds[0]);
    ::waitpid(pid, &status, 0);
    if (got != static_cast<ssize_t>(sizeof outcome)) outcome = Outcome{};
    return outcome;
}

// Blocks written as they come, so the group is charged for each.
void* written(void* p, size_t bytes) {
    if (p != nullptr) std::memset(p, 0x6B, bytes);
    return p;
}

struct Case {
    const char* name;
    uint64_t margin;  // the guard's margin for the allocations of the row
    std::function<void(Outcome&)> take;
};

TEST(AllocationGuard, AllocationsPastTheRoomFailInsteadOfEndingTheProcess) {
    if (!kInterposed) GTEST_SKIP() << "a sanitizer's allocator is in place";
    const std::vector<Case> cases = {
        {"malloc of 1 MiB blocks", kr::platform::kGuardMargin,
         [](Outcome& o) {
             for (;;) {
                 if (written(std::malloc(kMiB), kMiB) == nullptr) break;
                 o.taken += kMiB;
             }
             o.asked = kMiB;
             o.refused = errno == ENOMEM;
         }},
        {"operator new of 512-byte blocks", kr::platform::kGuardSmallMargin,
         [](Outcome& o) {
             try {
                 for (;;) {
                     written(new char[512], 512);
                     o.taken += 512;
                 }
             } catch (const std::bad_alloc&) {
                 o.asked = 512;
                 o.refused = 1;
             }
         }},
        {"a vector that grows", kr::platform::kGuardMargin,
         [](Outcome& o) {
             std::vector<uint64_t>* grown = new std::vector<uint64_t>;
             try {
                 for (;;) {
                     grown->push_back(o.taken);
                     o.taken = grown->size() * sizeof(uint64_t);
                 }
             } catch (const std::bad_alloc&) {
                 // The refused growth takes a block twice the one it still holds.
                 o.asked = 2 * grown->capacity() * sizeof(uint64_t);
                 o.refused = 1;
             }
         }},
        {"realloc by 1 MiB at a time", kr::platform::kGuardMargin,
         [](Outcome& o) {
             char* block = nullptr;
             for (;;) {
                 char* more = static_cast<char*>(std::realloc(block, o.taken + kMiB));
                 if (more == nullptr) break;
                 block = more;
                 std::memset(block + o.taken, 0x6B, kMiB);
                 o.taken += kMiB;
             }
             o.asked = kMiB;
             o.refused = 1;
         }},
        {"calloc and posix_memalign in turn", kr::platform::kGuardMargin,
         [](Outcome& o) {
             for (int i = 0;; ++i) {
                 void* p = nullptr;
                 if (i % 2 == 0) p = written(std::calloc(256, 4096), kMiB);
                 else if (::posix_memalign(&p, 4096, kMiB) == 0) written(p, kMiB);
                 else p = nullptr;
                 if (p == nullptr) break;
                 o.taken += kMiB;
             }
             o.asked = kMiB;
             o.refused = 1;
         }},
        {"eight guarded threads at once, blocks of 1 MiB and 600 bytes", kr::platform::kGuardMargin,
         [](Outcome& o) {
             std::atomic<uint64_t> taken{0};
             std::atomic<int> refused{0};
             std::vector<std::thread> threads;
             for (int k = 0; k < 8; ++k) {
                 threads.emplace_back([&, k] {
                     const kr::platform::GuardedThread guarded;
                     const size_t size = k % 2 == 0 ? kMiB : 600;
                     for (;;) {
                         if (written(std::malloc(size), size) == nullptr) break;
                         taken += size;
                     }
                     ++refused;
                 });
             }
             for (std::thread& t : threads) t.join();
             o.taken = taken;
             o.asked = 8 * kMiB;  // each thread may stop one block short
             o.refused = refused == 8;
         }},
    };
    kr::test::LimitedCgroup group(kLimit);
    if (!group.made()) GTEST_SKIP() << group.reason();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int status = 0;
        const Outcome o = in_child(group, c.take, status);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(o.refused, 1);
        ASSERT_GT(o.room_at_start, 0u);
        ASSERT_LT(o.room_at_start, kLimit);
        // Refused where the step would have left less than the margin, give or take the kernel's
        // own charges for what was taken (its page tables, the heap's headers), and never past the room.
        EXPECT_LE(o.taken, o.room_at_start);
        EXPECT_GE(o.taken + o.asked + c.margin + 4 * kMiB, o.room_at_start)
            << "taken " << o.taken / kMiB << " MiB of " << o.room_at_start / kMiB << " MiB";
    }
}

// What is counted but never failed: a block larger than the room, left untouched so the group is
// not charged for it, on a thread inside an UnguardedScope and on a thread that does not take part.
TEST(AllocationGuard, LibraryFramesAndThreadsOfOthersAreNeverFailed) {
    if (!kInterposed) GTEST_SKIP() << "a sanitizer's allocator is in place";
    kr::test::LimitedCgroup group(kLimit);
    if (!group.made()) GTEST_SKIP() << group.reason();
    const size_t beyond = 2 * kLimit;
    struct Row {
        const char* name;
        std::function<bool()> given;  // whether the block was given
        bool expected;
    };
    const std::vector<Row> rows = {
        {"a guarded thread", [&] { void* p = std::malloc(beyond); std::free(p); return p != nullptr; }, false},
        {"inside an UnguardedScope",
         [&] {
             const kr::platform::UnguardedScope library;
             void* p = std::malloc(beyond);
             std::free(p);
             return p != nullptr;
         },
         true},
        {"a thread that does not take part",
         [&] {
             bool given = false;
             std::thread([&] {
                 void* p = std::malloc(beyond);
                 given = p != nullptr;
                 std::free(p);
             }).join();
             return given;
         },
         true},
        {"a guarded thread again, after the others", [&] { void* p = std::malloc(beyond); std::free(p); return p != nullptr; }, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        int status = 0;
        const Outcome o = in_child(group, [&](Outcome& out) { out.refused = r.given() ? 0 : 1; }, status);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(o.refused, r.expected ? 0 : 1);
    }
}

// A thread hands on what it counted when it ends, so the count follows blocks that outlive it.
TEST(AllocationGuard, BlocksOfAThreadThatEndedStayCounted) {
    if (!kInterposed) GTEST_SKIP() << "a sanitizer's allocator is in place";
    constexpr int kBlocks = 200;  // 200 KiB: less than a thread's batch
    std::vector<void*> kept(kBlocks);
    const uint64_t before = kr::platform::counted_heap_bytes();
    std::thread([&] {
        for (void*& p : kept) p = std::malloc(1024);
    }).join();
    const uint64_t with = kr::platform::counted_heap_bytes();
    EXPECT_GE(with, before + kBlocks * 1024);
    EXPECT_LE(with, before + kBlocks * 1024 + 64 * 1024);
    std::thread([&] {
        for (void* p : kept) std::free(p);
    }).join();
    const uint64_t after = kr::platform::counted_heap_bytes();
    EXPECT_LE(after, before + 64 * 1024);
    EXPECT_GE(after + 64 * 1024, before);
}

}  // namespace
