// operator new and delete counting the blocks they give (support/counted_heap.h). Linked only into
// the tests that read the count: outside the support library, which every test links.
#include "support/counted_heap.h"

#include <cstdlib>
#include <malloc.h>
#include <new>

namespace kr::test {

std::atomic<uint64_t> g_heap_in_use{0};
std::atomic<uint64_t> g_heap_peak{0};

}  // namespace kr::test

namespace {

void* counted_new(size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    const uint64_t now = kr::test::g_heap_in_use += ::malloc_usable_size(p) + 8;
    uint64_t peak = kr::test::g_heap_peak.load();
    while (now > peak && !kr::test::g_heap_peak.compare_exchange_weak(peak, now)) {
    }
    return p;
}

void counted_delete(void* p) noexcept {
    if (p == nullptr) return;
    kr::test::g_heap_in_use -= ::malloc_usable_size(p) + 8;
    std::free(p);
}

}  // namespace

void* operator new(size_t size) { return counted_new(size); }
void* operator new[](size_t size) { return counted_new(size); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, size_t) noexcept { counted_delete(p); }
