#pragma once
// korrin's only data-parallel loop. One process-wide pool of (hardware threads - 1) workers
// helps the calling thread; indices are handed out one at a time, so callers choose the
// grain (rows, tiles, 4 MiB blocks) and pass the number of chunks as the count.
#include <cstdint>
#include <functional>

namespace kr {

// Runs body(i) once for every i in [0, count) on the calling thread and up to threads - 1
// pool threads (threads <= 0: all hardware threads). After the first exception no further
// index starts; that exception is rethrown once every helper has left the loop. Nested and
// concurrent calls never deadlock because the caller always works on its own loop.
void parallel_for(int count, int threads, const std::function<void(int)>& body);

// threads when > 0, else the hardware thread count (1 when it is reported as 0).
int resolve_thread_count(int threads);

// What the first loop on more than one thread would take to start the pool's threads:
// nothing once they run.
uint64_t pool_start_bytes();

}  // namespace kr
