/*
 * Runs two watch threads, each started with its callbacks and ended by a wake-up followed by a
 * join. The parent watch blocks on the process until it ends or a stop is signalled. The memory
 * watch sleeps on a condition variable between probes, with its stop flag guarded by the same
 * mutex.
 */
#include "service/watches.h"

namespace kr::service {

void ParentWatch::start(std::function<void()> on_end, std::function<void()> end_process) {
    if (!process_.is_open()) return;
    thread_ = std::thread([this, on_end = std::move(on_end), end_process = std::move(end_process)] {
        if (process_.wait_for_exit_or_stop() != platform::ProcessExitWatch::Wake::process_ended) return;
        on_end();
        end_process();
    });
}

void ParentWatch::stop() {
    if (thread_.joinable()) {
        // The thread sits in a blocking wait on `process_`, so it must be signalled before the
        // join, and the handles may close only once it has gone.
        process_.signal_stop();
        thread_.join();
    }
    process_.close();
}

bool memory_is_low(const platform::LowMemoryProbe& probe) {
    return probe.system_low || (probe.available_bytes >= 1 && probe.available_bytes < kLowMemoryBytes);
}

void LowMemoryWatch::start(std::function<void()> on_low) {
    thread_ = std::thread([this, on_low = std::move(on_low)] {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            const auto deadline = std::chrono::steady_clock::now() + period_;
            // True means stopped, false means the period ran out. A stop set while the callback
            // ran unlocked is seen here at once, since the flag is tested before sleeping.
            if (wake_.wait_until(lock, deadline, [this] { return stopped_; })) return;
            if (!memory_is_low(probe_())) continue;
            // Released while the callback runs, so stop never waits on a callback that waits
            // on the watch.
            lock.unlock();
            on_low();
            lock.lock();
        }
    });
}

void LowMemoryWatch::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

}  // namespace kr::service
