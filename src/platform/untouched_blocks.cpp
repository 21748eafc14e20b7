#include "platform/internal_untouched_blocks.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace kr::platform::untouched_blocks {
namespace {

// Blocks followed at once; past this, the ones already in memory go first, then the oldest,
// which a run has had the longest to write.
constexpr int kSlots = 512;
// mincore's answer for this many pages at a time: 256 MiB of 4 KiB pages a call.
constexpr size_t kPagesPerLook = 65536;

struct Slot {
    uintptr_t begin;
    uint64_t bytes;
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
Slot g_slots[kSlots];
int g_count = 0;

// The outside takes, oldest first, in a ring; a take past its room goes with the oldest.
constexpr int kTakes = 4096;
struct Take {
    int64_t at;
    uint64_t bytes;
};
Take g_takes[kTakes];
int g_take_first = 0;
int g_take_count = 0;
unsigned char g_resident[kPagesPerLook];

uintptr_t page_bytes() {
    static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

// The bytes of [begin, begin + bytes) in pages not yet in memory; 0 for a range no longer mapped.
uint64_t unbacked(uintptr_t begin, uint64_t bytes) {
    const uintptr_t page = page_bytes();
    const uintptr_t first = begin & ~(page - 1);
    const uintptr_t end = (begin + bytes + page - 1) & ~(page - 1);
    uint64_t missing = 0;
    for (uintptr_t at = first; at < end;) {
        const size_t pages = static_cast<size_t>((end - at) / page) < kPagesPerLook ? (end - at) / page : kPagesPerLook;
        if (::mincore(reinterpret_cast<void*>(at), pages * page, g_resident) != 0) return missing;
        for (size_t i = 0; i < pages; ++i) missing += (g_resident[i] & 1) == 0 ? page : 0;
        at += pages * page;
    }
    return missing;
}

// Drops the blocks wholly in memory, keeping the others in order of age; the bytes they have yet
// to take.
uint64_t prune() {
    uint64_t missing = 0;
    int kept = 0;
    for (int i = 0; i < g_count; ++i) {
        const uint64_t m = unbacked(g_slots[i].begin, g_slots[i].bytes);
        if (m == 0) continue;
        missing += m;
        g_slots[kept++] = g_slots[i];
    }
    g_count = kept;
    return missing;
}

}  // namespace

void track(const void* block, uint64_t bytes) {
    ::pthread_mutex_lock(&g_lock);
    if (g_count == kSlots) prune();
    if (g_count == kSlots) {
        // The oldest at the front: shift them down by one.
        for (int i = 1; i < g_count; ++i) g_slots[i - 1] = g_slots[i];
        --g_count;
    }
    g_slots[g_count++] = {reinterpret_cast<uintptr_t>(block), bytes};
    ::pthread_mutex_unlock(&g_lock);
}

void forget(const void* block) {
    const auto begin = reinterpret_cast<uintptr_t>(block);
    ::pthread_mutex_lock(&g_lock);
    for (int i = g_count - 1; i >= 0; --i) {
        if (g_slots[i].begin == begin) {
            // Kept in order of age, so that the oldest stays first.
            for (int k = i + 1; k < g_count; ++k) g_slots[k - 1] = g_slots[k];
            --g_count;
            break;
        }
    }
    ::pthread_mutex_unlock(&g_lock);
}

uint64_t unbacked_bytes() {
    ::pthread_mutex_lock(&g_lock);
    const uint64_t missing = prune();
    ::pthread_mutex_unlock(&g_lock);
    return missing;
}

void note_outside(uint64_t bytes, int64_t now) {
    ::pthread_mutex_lock(&g_lock);
    if (g_take_count == kTakes) {
        g_take_first = (g_take_first + 1) % kTakes;
        --g_take_count;
    }
    g_takes[(g_take_first + g_take_count) % kTakes] = {now, bytes};
    ++g_take_count;
    ::pthread_mutex_unlock(&g_lock);
}

uint64_t recent_outside_bytes(int64_t now, int64_t settle) {
    ::pthread_mutex_lock(&g_lock);
    while (g_take_count > 0 && now - g_takes[g_take_first].at >= settle) {
        g_take_first = (g_take_first + 1) % kTakes;
        --g_take_count;
    }
    uint64_t bytes = 0;
    for (int i = 0; i < g_take_count; ++i) bytes += g_takes[(g_take_first + i) % kTakes].bytes;
    ::pthread_mutex_unlock(&g_lock);
    return bytes;
}

void before_fork() { ::pthread_mutex_lock(&g_lock); }
void after_fork() { ::pthread_mutex_unlock(&g_lock); }

}  // namespace kr::platform::untouched_blocks
