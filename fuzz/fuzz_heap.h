#pragma once
// The heap a reader holds at its peak, for the harnesses that hold a need figure to what a read
// really took: the sanitizer's allocation hooks count the live bytes while a count runs.
#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstdint>

namespace kr::fuzz {
namespace heap_detail {

inline std::atomic<bool> counting{false};
inline std::atomic<int64_t> held{0};
inline std::atomic<int64_t> peak{0};

inline void on_malloc(const volatile void*, size_t size) {
    if (!counting.load(std::memory_order_relaxed)) return;
    const int64_t now = held.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
    int64_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}

inline void on_free(const volatile void* p) {
    if (!counting.load(std::memory_order_relaxed)) return;
    held.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(p))));
}

}  // namespace heap_detail

// Whether the hooks are in place; without them no peak is measured.
inline const bool heap_hooks_installed =
    __sanitizer_install_malloc_and_free_hooks(heap_detail::on_malloc, heap_detail::on_free) != 0;

// Starts a count from zero.
inline void start_heap_count() {
    heap_detail::held = 0;
    heap_detail::peak = 0;
    heap_detail::counting = heap_hooks_installed;
}

// Ends the count; the most it held at once.
inline int64_t stop_heap_count() {
    heap_detail::counting = false;
    return heap_detail::peak.load();
}

}  // namespace kr::fuzz
