#pragma once
// A test that links tests/support/heap/counted_heap.cpp counts every block its code takes through
// operator new as glibc's block (what it gives plus its 8-byte header): what is held now, and the
// most held at once since the peak was last set, so a step's peak can be compared with what it
// states even where everything it built is freed before any look after the fact could see it.
#include <atomic>
#include <cstdint>

namespace kr::test {

extern std::atomic<uint64_t> g_heap_in_use;
extern std::atomic<uint64_t> g_heap_peak;

}  // namespace kr::test
