#include "platform/allocation_guard.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include "platform/internal_untouched_blocks.h"
#include "platform/memory.h"

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace kr::platform {
namespace {

// glibc's header in front of each block, which malloc_usable_size leaves out.
constexpr int64_t kBlockHeader = 8;
// The flag bits glibc keeps in the low bits of a block's size word.
constexpr size_t kSizeFlags = 7;
// What a thread adds up before the process's count hears of it.
constexpr int64_t kBatch = int64_t(32) << 10;
// How old a measurement may be: far from the room's end the count carries it a quarter second,
// near it (less than kNearBytes left) two milliseconds; two threads in doubt within a
// millisecond share one.
constexpr int64_t kFarAgeNs = 250'000'000;
constexpr int64_t kNearAgeNs = 2'000'000;
constexpr int64_t kSharedAgeNs = 1'000'000;
constexpr int64_t kNearBytes = int64_t(64) << 20;
// Memory a library reported taking outside the heap is taken for unwritten, and so left off the
// room, for this long: it maps its blocks and writes them as it builds.
constexpr int64_t kOutsideSettleNs = 10'000'000;
// Freed heap the allocator keeps is handed back before an allocation is refused, at most this often.
constexpr int64_t kTrimAgeNs = 50'000'000;

struct ThreadState {
    int64_t pending;   // counted here, not yet in g_live
    int guarded;       // takes part
    int unguarded;     // depth of UnguardedScope
    int busy;          // inside the guard's own work: nothing is weighed
    int registered;    // the thread-exit hook that hands `pending` on is set
};
// Zero-initialised, and never reached through a call that may allocate (the executable's own TLS).
__thread ThreadState t_state __attribute__((tls_model("initial-exec")));

std::atomic<int64_t> g_live{0};
// Of g_live, what large allocations added before they were given (their blocks not yet followed
// as untouched): a measurement leaves it to the count, not to the room.
std::atomic<int64_t> g_inflight{0};
std::atomic<bool> g_started{false};
std::atomic<uint64_t> g_refusals{0};
std::atomic<uint64_t> g_refused_bytes{0};
std::atomic<uint64_t> g_refused_room{0};
// The last measurement: the live count at which the room is gone, the live count then, and when.
std::atomic<int64_t> g_ceiling{INT64_MAX};
std::atomic<int64_t> g_live_at{0};
std::atomic<int64_t> g_measured_ns{0};
std::atomic<int64_t> g_trimmed_ns{0};

pthread_mutex_t g_measure_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_key_t g_exit_key;
bool g_exit_key_made = false;
CgroupFolders g_folders;
char g_scratch[kRoomScratchBytes];

int64_t now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void hand_on(ThreadState& t) {
    if (t.pending != 0) g_live.fetch_add(t.pending, std::memory_order_relaxed);
    t.pending = 0;
}

// A thread that ends hands on what it counted, so the count does not drift with threads that
// come and go (a driver's, a task's).
void on_thread_exit(void*) { hand_on(t_state); }

void register_exit(ThreadState& t) {
    t.registered = 1;  // before the call: setting a key may itself allocate
    if (g_exit_key_made) ::pthread_setspecific(g_exit_key, &t);
}

__attribute__((noinline, cold)) void hand_on_batch(ThreadState& t) {
    hand_on(t);
    if (!t.registered) register_exit(t);
}

// Counts `bytes` (negative: given back) on the thread, handed on to the process's count a batch
// at a time; a large block goes on at once, so other threads weigh theirs beside it.
inline void count(int64_t bytes) {
    ThreadState& t = t_state;
    t.pending += bytes;
    if (static_cast<uint64_t>(t.pending + kBatch) >= static_cast<uint64_t>(2 * kBatch) ||
        static_cast<uint64_t>(bytes + kBatch) >= static_cast<uint64_t>(2 * kBatch))
        hand_on_batch(t);
}

// Whether the block's size is read from glibc's size word in front of it: the word every block
// carries (the block's whole size, header included, and three flag bits), checked once against
// malloc_usable_size when the process starts; malloc_usable_size, a call, where it disagrees.
bool g_size_word = false;

// The bytes a block takes, its header included.
inline int64_t block_bytes(void* p) {
    if (g_size_word) [[likely]]
        return static_cast<int64_t>(static_cast<const size_t*>(p)[-1] & ~kSizeFlags);
    return static_cast<int64_t>(::malloc_usable_size(p)) + kBlockHeader;
}

// Whether glibc mapped the block apart (the size word's IS_MMAPPED bit): such a block grows by
// mremap, its old pages kept; one of the heap that cannot grow in place is copied to a new block,
// and both are held while the copy runs. Unknown (false) where the size word is not read.
inline bool block_mapped_apart(void* p) { return g_size_word && (static_cast<const size_t*>(p)[-1] & 2) != 0; }

// True when the size word gives malloc_usable_size's answer and the header for blocks of the
// heap (small and large) and for blocks glibc maps apart (whose size word also counts the
// header before it).
bool size_word_agrees() {
    for (const size_t n : {size_t(24), size_t(1000), size_t(100000), size_t(4) << 20}) {
        void* p = __libc_malloc(n);
        if (p == nullptr) return false;
        const size_t word = static_cast<const size_t*>(p)[-1];
        const bool mapped = (word & 2) != 0;
        const size_t usable = ::malloc_usable_size(p);
        const bool agrees = (word & ~kSizeFlags) == usable + (mapped ? 2 : 1) * kBlockHeader;
        __libc_free(p);
        if (!agrees) return false;
    }
    return true;
}

// Measures the room (under g_measure_lock) and sets the ceiling: the count at which it is gone.
// Only the count's growth from one measurement to the next matters (what is given back counts
// once a measurement sees it), so it may hold what a library reported taking outside the heap.
// The room's figures see pages: what the large blocks given have yet to touch, and what is added
// to the count ahead of its allocation, are taken off it.
void measure(int64_t now) {
    const RoomReading reading = read_room(g_folders, g_scratch, sizeof g_scratch);
    const int64_t base = g_live.load(std::memory_order_relaxed) - g_inflight.load(std::memory_order_relaxed) -
                         static_cast<int64_t>(untouched_blocks::recent_outside_bytes(now, kOutsideSettleNs));
    int64_t ceiling = INT64_MAX;
    if (reading.room != ~uint64_t{0}) {
        const int64_t room = static_cast<int64_t>(std::min<uint64_t>(reading.room, uint64_t(INT64_MAX) >> 2));
        const auto untouched = static_cast<int64_t>(untouched_blocks::unbacked_bytes());
        ceiling = base + room - untouched;
    }
    g_ceiling.store(ceiling, std::memory_order_relaxed);
    g_live_at.store(base, std::memory_order_relaxed);
    g_measured_ns.store(now, std::memory_order_release);
}

// What would be left of the room after `bytes` more than the count holds, on the last
// measurement. Memory given back since counts only once a measurement sees it: the heap may keep
// what was freed.
int64_t left_after(int64_t bytes) {
    const int64_t live = g_live.load(std::memory_order_relaxed) + t_state.pending;
    const int64_t base = std::max(live, g_live_at.load(std::memory_order_relaxed));
    const int64_t ceiling = g_ceiling.load(std::memory_order_relaxed);
    return ceiling == INT64_MAX ? INT64_MAX : ceiling - base - bytes;
}

// Whether `bytes` more than the count holds leave `margin` of the room, measured again where the
// last measurement is too old for how little it left; `asked` is what a refusal reports.
__attribute__((noinline)) bool weigh(int64_t bytes, int64_t margin, int64_t asked) {
    ThreadState& t = t_state;
    const int64_t now = now_ns();
    int64_t left = left_after(bytes);
    const int64_t age = now - g_measured_ns.load(std::memory_order_acquire);
    if (left >= margin && age < (left < kNearBytes ? kNearAgeNs : kFarAgeNs)) return true;
    t.busy = 1;
    ::pthread_mutex_lock(&g_measure_lock);
    if (now_ns() - g_measured_ns.load(std::memory_order_relaxed) >= kSharedAgeNs) measure(now_ns());
    left = left_after(bytes);
    if (left < margin && now - g_trimmed_ns.load(std::memory_order_relaxed) >= kTrimAgeNs) {
        // The heap may hold freed pages that the room counts as used.
        ::malloc_trim(0);
        g_trimmed_ns.store(now_ns(), std::memory_order_relaxed);
        measure(now_ns());
        left = left_after(bytes);
    }
    ::pthread_mutex_unlock(&g_measure_lock);
    t.busy = 0;
    if (left >= margin) return true;
    g_refused_bytes.store(static_cast<uint64_t>(asked), std::memory_order_relaxed);
    g_refused_room.store(static_cast<uint64_t>(std::max<int64_t>(0, left + asked)), std::memory_order_relaxed);
    g_refusals.fetch_add(1, std::memory_order_relaxed);
    return false;
}

// Whether an allocation of `bytes` may go ahead on this thread. A large one is added to the count
// before it is weighed (`reserved`), so that threads weighing theirs at the same moment each see
// the others' and are not all admitted into the same room.
__attribute__((noinline)) bool admit_weighed(size_t bytes, int64_t& reserved) {
    if (!g_started.load(std::memory_order_relaxed)) return true;
    const ThreadState& t = t_state;
    if (!t.guarded || t.unguarded != 0 || t.busy != 0) return true;
    const auto n = static_cast<int64_t>(std::min<size_t>(bytes, size_t(INT64_MAX) >> 2));
    if (n >= static_cast<int64_t>(kGuardWeighedFrom)) {
        g_inflight.fetch_add(n, std::memory_order_relaxed);
        g_live.fetch_add(n, std::memory_order_relaxed);
        if (weigh(0, static_cast<int64_t>(kGuardMargin), n)) {
            reserved = n;
            return true;
        }
        g_live.fetch_sub(n, std::memory_order_relaxed);
        g_inflight.fetch_sub(n, std::memory_order_relaxed);
        return false;
    }
    // A small one is weighed when it would end the thread's batch.
    if (t.pending + n + kBlockHeader < kBatch) return true;
    return weigh(n, static_cast<int64_t>(kGuardSmallMargin), n);
}

// admit_weighed where anything is to be weighed: a small allocation within its thread's batch,
// nearly every one, goes ahead at the cost of a comparison.
inline bool admit(size_t bytes, int64_t& reserved) {
    reserved = 0;
    if (bytes < kGuardWeighedFrom && t_state.pending + static_cast<int64_t>(bytes) + kBlockHeader < kBatch) [[likely]]
        return true;
    return admit_weighed(bytes, reserved);
}

// Counts a block given after admit reserved `reserved` of it (and gives the reservation back
// when none was given).
inline void* took(void* p, int64_t reserved) {
    if (p != nullptr) [[likely]] {
        const int64_t bytes = block_bytes(p);
        if (bytes >= static_cast<int64_t>(kGuardWeighedFrom) && g_started.load(std::memory_order_relaxed))
            untouched_blocks::track(p, static_cast<uint64_t>(bytes));
        count(bytes - reserved);
    } else if (reserved != 0) {
        g_live.fetch_sub(reserved, std::memory_order_relaxed);
    }
    if (reserved != 0) g_inflight.fetch_sub(reserved, std::memory_order_relaxed);
    return p;
}

// Before a block goes back: a large one is no longer followed.
inline void giving_back(void* p, int64_t bytes) {
    if (bytes >= static_cast<int64_t>(kGuardWeighedFrom) && g_started.load(std::memory_order_relaxed)) [[unlikely]]
        untouched_blocks::forget(p);
}

__attribute__((noinline)) void* malloc_weighed(size_t n) {
    int64_t reserved = 0;
    if (!admit(n, reserved)) {
        errno = ENOMEM;
        return nullptr;
    }
    return took(__libc_malloc(n), reserved);
}

void prepare_fork() {
    ::pthread_mutex_lock(&g_measure_lock);
    untouched_blocks::before_fork();
}
void after_fork() {
    untouched_blocks::after_fork();
    ::pthread_mutex_unlock(&g_measure_lock);
}

__attribute__((constructor(101))) void make_exit_key() {
    g_size_word = size_word_agrees();
    g_exit_key_made = ::pthread_key_create(&g_exit_key, &on_thread_exit) == 0;
    ::pthread_atfork(&prepare_fork, &after_fork, &after_fork);
}

}  // namespace

void start_allocation_guard() {
    if (g_started.load()) {
        t_state.guarded = 1;
        return;
    }
    g_folders = find_cgroup_folders();
    ::pthread_mutex_lock(&g_measure_lock);
    measure(now_ns());
    ::pthread_mutex_unlock(&g_measure_lock);
    t_state.guarded = 1;
    g_started.store(kGuardInterposes);
}

bool allocation_guard_started() { return g_started.load(); }

GuardedThread::GuardedThread() : before_(t_state.guarded != 0) { t_state.guarded = 1; }
GuardedThread::~GuardedThread() { t_state.guarded = before_ ? 1 : 0; }

UnguardedScope::UnguardedScope() { ++t_state.unguarded; }
UnguardedScope::~UnguardedScope() { --t_state.unguarded; }

bool guard_take_outside(uint64_t bytes) {
    const auto n = static_cast<int64_t>(std::min<uint64_t>(bytes, uint64_t(INT64_MAX) >> 2));
    if (!g_started.load(std::memory_order_relaxed) || t_state.busy != 0) {
        g_live.fetch_add(n, std::memory_order_relaxed);
        return true;
    }
    // In flight while it is weighed, as a large block of the heap is; then left off the room a
    // while, since its pages come as it is written.
    g_inflight.fetch_add(n, std::memory_order_relaxed);
    g_live.fetch_add(n, std::memory_order_relaxed);
    const bool fits = weigh(0, static_cast<int64_t>(kGuardMargin), n);
    if (fits) untouched_blocks::note_outside(static_cast<uint64_t>(n), now_ns());
    else g_live.fetch_sub(n, std::memory_order_relaxed);
    g_inflight.fetch_sub(n, std::memory_order_relaxed);
    return fits;
}

void guard_give_back_outside(uint64_t bytes) {
    g_live.fetch_sub(static_cast<int64_t>(std::min<uint64_t>(bytes, uint64_t(INT64_MAX) >> 2)),
                     std::memory_order_relaxed);
}

void guard_track_mapping(const void* address, uint64_t bytes) {
    if (address != nullptr && bytes != 0) untouched_blocks::track(address, bytes);
}

void guard_forget_mapping(const void* address) {
    if (address != nullptr) untouched_blocks::forget(address);
}

GuardRefusal last_guard_refusal() { return {g_refused_bytes.load(), g_refused_room.load()}; }

uint64_t counted_heap_bytes() {
    return static_cast<uint64_t>(std::max<int64_t>(0, g_live.load() + t_state.pending));
}
uint64_t guard_refusal_count() { return g_refusals.load(); }

}  // namespace kr::platform

// A sanitizer's builds keep its allocator (kGuardInterposes).
#if KR_GUARD_INTERPOSES
// The C allocator's entry points, in front of glibc's own. Every library the process loads,
// dlopen'ed drivers included, binds to these, as glibc's manual allows for a replaced malloc.
using kr::platform::admit;
using kr::platform::block_bytes;
using kr::platform::count;
using kr::platform::took;

extern "C" {

void* malloc(size_t n) {
    // A small block within its thread's batch, nearly every one, costs a comparison and an
    // addition; everything else is weighed apart.
    kr::platform::ThreadState& t = kr::platform::t_state;
    if (n >= kr::platform::kGuardWeighedFrom || t.pending + static_cast<int64_t>(n) >= kr::platform::kBatch) [[unlikely]]
        return kr::platform::malloc_weighed(n);
    void* p = __libc_malloc(n);
    if (p != nullptr) [[likely]] {
        t.pending += block_bytes(p);
        if (t.pending >= kr::platform::kBatch) [[unlikely]] kr::platform::hand_on_batch(t);
    }
    return p;
}

void free(void* p) {
    if (p == nullptr) return;
    kr::platform::ThreadState& t = kr::platform::t_state;
    const int64_t bytes = block_bytes(p);
    kr::platform::giving_back(p, bytes);
    t.pending -= bytes;
    if (t.pending <= -kr::platform::kBatch) [[unlikely]] kr::platform::hand_on_batch(t);
    __libc_free(p);
}

void* calloc(size_t a, size_t b) {
    if (b != 0 && a > SIZE_MAX / b) {
        errno = ENOMEM;
        return nullptr;
    }
    int64_t reserved = 0;
    if (!admit(a * b, reserved)) {
        errno = ENOMEM;
        return nullptr;
    }
    return took(__libc_calloc(a, b), reserved);
}

void* realloc(void* p, size_t n) {
    if (p == nullptr) return malloc(n);
    if (n == 0) {
        free(p);
        return nullptr;
    }
    const int64_t old = block_bytes(p);
    const auto held = static_cast<size_t>(old - kr::platform::kBlockHeader);
    // Growth by mremap takes the difference. A block of the heap may be moved instead, the new
    // block written while the old one is still held: the whole new block is weighed (a vector
    // doubling from 8 to 16 MiB holds 24 while it copies), though growth in place takes less.
    int64_t reserved = 0;
    if (n > held && !admit(kr::platform::block_mapped_apart(p) ? n - held : n, reserved)) {
        errno = ENOMEM;
        return nullptr;
    }
    kr::platform::giving_back(p, old);
    void* q = __libc_realloc(p, n);
    if (q == nullptr) {
        // The block stays where it was, still followed.
        if (old >= static_cast<int64_t>(kr::platform::kGuardWeighedFrom) && kr::platform::g_started.load())
            kr::platform::untouched_blocks::track(p, static_cast<uint64_t>(old));
        if (reserved != 0) {
            kr::platform::g_live.fetch_sub(reserved, std::memory_order_relaxed);
            kr::platform::g_inflight.fetch_sub(reserved, std::memory_order_relaxed);
        }
        return nullptr;
    }
    count(-old);
    return took(q, reserved);
}

void* reallocarray(void* p, size_t a, size_t b) {
    if (b != 0 && a > SIZE_MAX / b) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(p, a * b);
}

void* memalign(size_t alignment, size_t n) {
    int64_t reserved = 0;
    if (!admit(n, reserved)) {
        errno = ENOMEM;
        return nullptr;
    }
    return took(__libc_memalign(alignment, n), reserved);
}

void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }

int posix_memalign(void** out, size_t alignment, size_t n) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = memalign(alignment, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(size_t n) { return memalign(static_cast<size_t>(::sysconf(_SC_PAGESIZE)), n); }

void* pvalloc(size_t n) {
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    if (n > SIZE_MAX - page) {
        errno = ENOMEM;
        return nullptr;
    }
    return memalign(page, (n + page - 1) & ~(page - 1));
}

}  // extern "C"
#endif
