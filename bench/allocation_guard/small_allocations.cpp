// Small allocations with and without the allocation guard: each thread takes and gives back
// blocks of 16 to 1024 bytes, 64 of them alive at a time, as a parser or a builder of small
// records does. Built twice from this file: with korrin's platform library, whose allocator
// entry points count every block and weigh a batch at a time (the guard started, the threads
// taking part), and without it, on glibc's allocator alone (KR_PLAIN_ALLOCATOR).
//   small_allocations THREADS ROUNDS  -> one line: threads, rounds, nanoseconds per allocation
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#ifndef KR_PLAIN_ALLOCATOR
#include "platform/allocation_guard.h"
#endif

namespace {

// A block size of 16 to 1024 bytes from a cheap generator, the same sequence on every run.
size_t next_size(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return 16 + (state >> 22);
}

void churn(long rounds, unsigned seed) {
#ifndef KR_PLAIN_ALLOCATOR
    const kr::platform::GuardedThread guarded;
#endif
    uint32_t state = seed;
    void* live[64] = {};
    for (long r = 0; r < rounds; ++r) {
        const size_t slot = static_cast<size_t>(r) & 63;
        std::free(live[slot]);
        live[slot] = std::malloc(next_size(state));
        static_cast<volatile char*>(live[slot])[0] = 1;
    }
    for (void* p : live) std::free(p);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: small_allocations THREADS ROUNDS\n");
        return 2;
    }
    const int threads = std::atoi(argv[1]);
    const long rounds = std::atol(argv[2]);
#ifndef KR_PLAIN_ALLOCATOR
    kr::platform::start_allocation_guard();
#endif
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) workers.emplace_back(churn, rounds, 2024u + static_cast<unsigned>(t));
    for (std::thread& w : workers) w.join();
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d %ld %.2f\n", threads, rounds, ns / static_cast<double>(rounds));
    return 0;
}
