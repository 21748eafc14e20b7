// The allocation guard in a memory-limited cgroup: a child of the test joins the group, runs the
// test program afresh (so that no page it shares with its parent is copied into the group while
// it runs), starts the guard and takes memory until an allocation fails; the parent checks that
// the child was refused rather than ended by the kernel, and that it got the room the group left
// it, less no more than the guard's margin and the kernel's own charges. Skipped where the
// machine does not let the test make a cgroup, and in sanitizer builds, whose allocator the
// guard leaves alone.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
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
constexpr uint64_t kLimit = 24 * kMiB;

constexpr bool kInterposed = kr::platform::kGuardInterposes;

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

// The rows that take memory until an allocation fails.
const std::vector<Case>& taking_rows() {
    static const std::vector<Case> cases = {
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
        {"realloc of a heap block that must move, its growth within the room and its copy not",
         kr::platform::kGuardMargin,
         [](Outcome& o) {
             // A 4 MiB block of the heap with a block after it, so that growing it to 8 MiB copies
             // it into a new block while it is still held: 12 MiB at once, which a room of 6 MiB
             // does not hold though the 4 MiB of growth would.
             ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
             constexpr size_t kBlock = 4 * kMiB;
             char* block = static_cast<char*>(written(std::malloc(kBlock), kBlock));
             if (block == nullptr || written(std::malloc(kMiB / 2), kMiB / 2) == nullptr) return;
             o.taken = kBlock + kMiB / 2;
             std::vector<char> scratch(kr::platform::kRoomScratchBytes);
             const auto room = [&] {
                 return kr::platform::read_room(kr::platform::find_cgroup_folders(), scratch.data(), scratch.size())
                     .room;
             };
             while (room() > 6 * kMiB + kMiB / 2) {
                 if (written(::mmap(nullptr, kMiB / 4, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0),
                             kMiB / 4) == MAP_FAILED)
                     return;
                 o.taken += kMiB / 4;
             }
             char* grown = static_cast<char*>(std::realloc(block, 2 * kBlock));
             if (grown != nullptr) std::memset(grown + kBlock, 0x6B, kBlock);
             o.asked = 2 * kBlock;
             o.refused = grown == nullptr ? 1 : 0;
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
        {"a block given untouched and written after others were taken", kr::platform::kGuardMargin,
         [](Outcome& o) {
             constexpr size_t kLate = 16 * kMiB;
             char* late = static_cast<char*>(std::malloc(kLate));
             if (late == nullptr) return;
             for (;;) {
                 if (written(std::malloc(kMiB), kMiB) == nullptr) break;
                 o.taken += kMiB;
             }
             std::memset(late, 0x6B, kLate);  // its pages come only now
             o.taken += kLate;
             o.asked = kMiB;
             o.refused = 1;
         }},
        {"memory taken outside the heap, reported first", kr::platform::kGuardMargin,
         [](Outcome& o) {
             for (;;) {
                 if (!kr::platform::guard_take_outside(kMiB)) break;
                 void* p = ::mmap(nullptr, kMiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                 if (p == MAP_FAILED) break;
                 written(p, kMiB);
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
    return cases;
}

// The rows of what is counted but never failed: a block larger than the room, left untouched so
// the group is not charged for it, taken on a thread inside an UnguardedScope and on a thread
// that does not take part; `refused` says whether the block was refused.
constexpr size_t kBeyond = 2 * kLimit;

bool beyond_given() {
    void* p = std::malloc(kBeyond);
    std::free(p);
    return p != nullptr;
}

struct LibraryRow {
    const char* name;
    std::function<bool()> given;
    bool expected;
};

const std::vector<LibraryRow>& library_rows() {
    static const std::vector<LibraryRow> rows = {
        {"a guarded thread", beyond_given, false},
        {"inside an UnguardedScope",
         [] {
             const kr::platform::UnguardedScope library;
             return beyond_given();
         },
         true},
        {"a thread that does not take part",
         [] {
             bool given = false;
             std::thread([&] { given = beyond_given(); }).join();
             return given;
         },
         true},
        {"a guarded thread again, after the others", beyond_given, false},
    };
    return rows;
}

constexpr const char* kRowVariable = "KORRIN_GUARD_TEST_ROW";
constexpr const char* kFdVariable = "KORRIN_GUARD_TEST_FD";

// Runs the row named `name` in a child inside `group`, the test program run afresh there, and
// gives its outcome and how it ended (the wait status).
Outcome in_child(const kr::test::LimitedCgroup& group, const std::string& name, int& status) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (!group.join(::getpid())) ::_exit(3);
        ::setenv(kRowVariable, name.c_str(), 1);
        ::setenv(kFdVariable, std::to_string(fds[1]).c_str(), 1);
        ::execl("/proc/self/exe", "allocation_guard_test", "--gtest_filter=AllocationGuardChild.Row", nullptr);
        ::_exit(5);
    }
    ::close(fds[1]);
    Outcome outcome;
    const ssize_t got = ::read(fds[0], &outcome, sizeof outcome);
    ::close(fds[0]);
    ::waitpid(pid, &status, 0);
    if (got != static_cast<ssize_t>(sizeof outcome)) outcome = Outcome{};
    return outcome;
}

// The child's side: the row its parent named, with the guard started and the room measured.
TEST(AllocationGuardChild, Row) {
    const char* row = std::getenv(kRowVariable);
    const char* fd = std::getenv(kFdVariable);
    if (row == nullptr || fd == nullptr) GTEST_SKIP() << "run by the tests below, in a group of their own";
    // Found before anything is taken: nothing may allocate once the room is gone.
    const Case* taking = nullptr;
    const LibraryRow* library = nullptr;
    for (const Case& c : taking_rows())
        if (std::strcmp(c.name, row) == 0) taking = &c;
    for (const LibraryRow& r : library_rows())
        if (std::strcmp(r.name, row) == 0) library = &r;
    const int out = std::atoi(fd);
    kr::platform::start_allocation_guard();
    Outcome outcome;
    std::vector<char> scratch(kr::platform::kRoomScratchBytes);
    outcome.room_at_start =
        kr::platform::read_room(kr::platform::find_cgroup_folders(), scratch.data(), scratch.size()).room;
    if (taking != nullptr) taking->take(outcome);
    if (library != nullptr) outcome.refused = library->given() ? 0 : 1;
    send(out, outcome);
    ::_exit(0);
}

TEST(AllocationGuard, AllocationsPastTheRoomFailInsteadOfEndingTheProcess) {
    if (!kInterposed) GTEST_SKIP() << "a sanitizer's allocator is in place";
    kr::test::LimitedCgroup group(kLimit);
    if (!group.made()) GTEST_SKIP() << group.reason();
    for (const Case& c : taking_rows()) {
        SCOPED_TRACE(c.name);
        int status = 0;
        const Outcome o = in_child(group, c.name, status);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(o.refused, 1);
        ASSERT_GT(o.room_at_start, 0u);
        ASSERT_LT(o.room_at_start, kLimit);
        // Refused where the step would have left less than the margin, give or take the kernel's
        // own charges for what was taken (its page tables, the heap's headers), and never past the
        // room, but for the pages the group charged each CPU ahead, which it read as used.
        EXPECT_LE(o.taken, o.room_at_start + 2 * kMiB);
        EXPECT_GE(o.taken + o.asked + c.margin + 4 * kMiB, o.room_at_start)
            << "taken " << o.taken / kMiB << " MiB of " << o.room_at_start / kMiB << " MiB";
    }
}

// What is counted but never failed (library_rows).
TEST(AllocationGuard, LibraryFramesAndThreadsOfOthersAreNeverFailed) {
    if (!kInterposed) GTEST_SKIP() << "a sanitizer's allocator is in place";
    kr::test::LimitedCgroup group(kLimit);
    if (!group.made()) GTEST_SKIP() << group.reason();
    for (const LibraryRow& r : library_rows()) {
        SCOPED_TRACE(r.name);
        int status = 0;
        const Outcome o = in_child(group, r.name, status);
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
