#pragma once
// The allocation guard: the floor under memory admission. On Linux an allocation that the memory
// limits leave no room for does not fail: the kernel ends the process once its pages are touched.
// korrin's recovery paths (a band halved, a tracer rebuilt compact, a job answered
// "out_of_memory") are written for an allocation that fails, so the guard makes it fail: every
// block taken through the C allocator (and so through operator new) is counted, and on a thread
// that takes part an allocation that would leave less than a margin of the memory room gives null
// (operator new throws std::bad_alloc) instead.
//
// The room is the one memory admission weighs work against (the free memory, the address-space
// limit, the binding cgroup limit with its clean page cache counted as room), measured without
// allocating from inside the allocator: again when an allocation would pass it on what was
// measured last, and at least every quarter second, so memory the process takes outside the heap
// (files written to a tmpfs, a driver's mappings) is seen too.
//
// Threads take part only where korrin's own code runs (the main thread of a command or service
// once the guard is started, the worker pool, the service's workers, korrin's tasks), each marked
// by a GuardedThread. A library's own threads (the Vulkan driver's, Embree's) and a library call
// that does not handle a failure (inside the Vulkan driver, which compiles and maps device memory
// of its own; an Embree build, which the guard reaches through Embree's memory monitor) are
// counted but never failed: UnguardedScope.
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KR_GUARD_INTERPOSES 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KR_GUARD_INTERPOSES 0
#endif
#endif
#ifndef KR_GUARD_INTERPOSES
#define KR_GUARD_INTERPOSES 1
#endif

namespace kr::platform {

// Whether this build puts the guard in front of the C allocator: a sanitizer brings an allocator
// of its own, and its builds keep the guard's interface and count nothing.
inline constexpr bool kGuardInterposes = KR_GUARD_INTERPOSES != 0;

// Large allocations are weighed one by one; smaller ones a batch at a time per thread.
inline constexpr uint64_t kGuardWeighedFrom = uint64_t(64) << 10;
// An allocation of kGuardWeighedFrom or more fails when it would leave less than this of the
// room; a smaller one only below kGuardSmallMargin, so that the large one that did not fit finds
// room to unwind and report. The margins cover what the count cannot see in time: the batches
// other threads have yet to add, the pages the kernel charges for the memory it maps (page
// tables), and the heap's own growth between two measurements. Measured with the rows of
// tests/platform/allocation_guard_test.cpp in a 24 MiB cgroup (eight threads taking 1 MiB and
// 600-byte blocks at once, a block written only after others were taken, memory mapped outside
// the heap), 40 runs a margin: none was ended by the kernel at 64, 128, 256 or 512 KiB (before
// large blocks were counted ahead of their allocation, one in 20 was at 512 KiB). A run adds what
// the rows do not (the drivers' threads, the mappings of many files), so 512 KiB is kept. The
// cgroup's own figure reads high by the pages it charges each CPU ahead (up to 256 KiB a CPU),
// which adds to the margin.
inline constexpr uint64_t kGuardMargin = uint64_t(512) << 10;
inline constexpr uint64_t kGuardSmallMargin = uint64_t(256) << 10;

// Starts the guard for the process (the cgroup folders are found once, here) and makes the
// calling thread take part. Without it nothing is refused, although everything is counted.
void start_allocation_guard();
bool allocation_guard_started();

// The calling thread takes part from construction to destruction (the state before comes back).
class GuardedThread {
public:
    GuardedThread();
    ~GuardedThread();
    GuardedThread(const GuardedThread&) = delete;
    GuardedThread& operator=(const GuardedThread&) = delete;

private:
    bool before_;
};

// Allocations of the calling thread are counted but never failed from construction to
// destruction: calls into a library frame that does not expect a failure.
class UnguardedScope {
public:
    UnguardedScope();
    ~UnguardedScope();
    UnguardedScope(const UnguardedScope&) = delete;
    UnguardedScope& operator=(const UnguardedScope&) = delete;
};

// Memory taken outside the C allocator, reported before it is taken (Embree's memory monitor,
// pages of a shared section taken ahead): counted like a heap block, so that allocations weighed
// meanwhile see it, and refused (false, counting nothing) where it would leave less than
// kGuardMargin of the room. Always true before the guard is started. What such a library gives
// back is reported with guard_give_back_outside.
bool guard_take_outside(uint64_t bytes);
void guard_give_back_outside(uint64_t bytes);
// Memory taken outside the C allocator (guard_take_outside) and mapped at `address` for as long as
// it is held, such as a driver's memory file: its pages come as they are first written, so those
// not in memory yet are taken off the room, as a large heap block's are, until
// guard_forget_mapping (before the memory goes back).
void guard_track_mapping(const void* address, uint64_t bytes);
void guard_forget_mapping(const void* address);

// The last allocation the guard refused in the process: its bytes and the room it found then
// (all zero when none was).
struct GuardRefusal {
    uint64_t bytes = 0;
    uint64_t room = 0;
};
GuardRefusal last_guard_refusal();

// The heap's live blocks as counted (what the C allocator holds for the process, the batches
// other threads have yet to add aside), and how many allocations the guard has refused since the
// process started.
uint64_t counted_heap_bytes();
uint64_t guard_refusal_count();

}  // namespace kr::platform
