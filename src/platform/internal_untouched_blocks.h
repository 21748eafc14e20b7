#pragma once
// The large heap blocks whose pages may not all be in memory yet, for the allocation guard. A
// block the heap maps afresh takes its pages only as they are first written, so the memory room
// measured just after it was given does not show what it will take; the guard takes off the room
// what these blocks have yet to touch. Every call is allocation-free: the guard calls them from
// inside the allocator.
#include <cstdint>

namespace kr::platform::untouched_blocks {

// A block of `bytes` was given at `block`.
void track(const void* block, uint64_t bytes);
// The block at `block` is about to go back to the heap.
void forget(const void* block);
// The bytes of the tracked blocks' pages that are not in memory yet (mincore); blocks wholly in
// memory are no longer tracked.
uint64_t unbacked_bytes();
// Memory taken outside the heap at `now` (monotonic nanoseconds), and what was taken so in the
// `settle` nanoseconds before `now`: the pages of what a library maps only come as it writes
// them, and a measurement so soon after may not show them yet.
void note_outside(uint64_t bytes, int64_t now);
uint64_t recent_outside_bytes(int64_t now, int64_t settle);
// Around a fork: the lock is held across it, then free in both processes.
void before_fork();
void after_fork();

}  // namespace kr::platform::untouched_blocks
