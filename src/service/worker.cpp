/*
 * Runs queued tasks on one thread, with the queue, the busy flag and the stop flag all guarded by
 * one mutex. Posting and stopping signal `work_`, which the thread sleeps on; finishing a task
 * signals `idle_`, which `wait_idle` sleeps on. Tasks run and are destroyed with the mutex
 * released, so a task may itself post to the worker.
 */
#include "service/worker.h"

#include <chrono>
#include <exception>
#include <iostream>

#include "platform/allocation_guard.h"
#include "platform/os.h"

namespace kr::service {

Worker::Worker(bool below_normal) { thread_ = std::thread([this, below_normal] { run(below_normal); }); }

void Worker::run(bool below_normal) {
    const platform::GuardedThread guarded;
    if (below_normal) platform::set_thread_below_normal_priority();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stopped_ || !tasks_.empty(); });
        // The stop flag alone does not end the loop: tasks still queued are run first, and the
        // thread leaves only once the queue is empty.
        if (tasks_.empty()) return;
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        // Set under the same lock as the pop, so `wait_idle` cannot find an empty queue and an
        // idle worker while this task is about to run.
        busy_ = true;
        lock.unlock();
        // Handlers answer their own failures; what escapes one is only logged, and anything
        // thrown must not end the process, whatever its type.
        try {
            task();
        } catch (const std::exception& e) {
            std::cerr << "korrin serve: " << e.what() << '\n' << std::flush;
        } catch (...) {
            std::cerr << "korrin serve: unknown exception\n" << std::flush;
        }
        task = nullptr;  // the task's captured values go before the worker counts as idle
        lock.lock();
        busy_ = false;
        idle_.notify_all();
    }
}

void Worker::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopped_) {
            tasks_.push_back(std::move(task));
            task = nullptr;
        }
    }
    // A refused task is destroyed here, outside the lock.
    work_.notify_one();
}

void Worker::stop(bool discard) {
    // Declared outside the locked block so that discarded tasks are destroyed after the mutex is
    // released.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (discard) dropped.swap(tasks_);
        stopped_ = true;
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
}

bool Worker::wait_idle(int64_t limit_ms) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    Clock::time_point deadline = now;
    // A limit below 1 leaves the deadline at now, which makes the call a plain check that does not
    // wait.
    if (limit_ms >= 1) {
        const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
        // Clamped because adding a huge limit to the current time would overflow the clock's
        // range.
        deadline = limit_ms >= room.count() ? Clock::time_point::max() : now + std::chrono::milliseconds(limit_ms);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    while (!tasks_.empty() || busy_) {
        const Clock::time_point t = Clock::now();
        if (t >= deadline) return false;
        // Waits at most a day at a time; the loop then tests the state and the deadline again,
        // which also covers spurious wake-ups.
        const auto left = std::min<Clock::duration>(deadline - t, std::chrono::milliseconds(86400000));
        idle_.wait_for(lock, left);
    }
    return true;
}

}  // namespace kr::service
