#pragma once
// A thread that runs posted tasks one at a time, in the order they were posted. The service has
// two: the normal worker, which runs every posted request and job, and the background worker, at
// below-normal priority, for the mesh-cache writes that file loads leave behind.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kr::service {

class Worker {
public:
    // Starts the thread at once; std::system_error when it cannot be started.
    explicit Worker(bool below_normal);
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() { stop(true); }  // a worker that is dropped runs nothing more that is queued

    // Appends a task. A stopped worker destroys it unrun.
    void post(std::function<void()> task);
    // Makes the worker end and waits for its thread: without `discard` it first runs every
    // queued task; with it the queued tasks are destroyed unrun. Safe to call again. Never from
    // the worker's own thread.
    void stop(bool discard);
    // True as soon as no task is queued or running; false when `limit_ms` passed first.
    bool wait_idle(int64_t limit_ms);

private:
    void run(bool below_normal);

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    bool busy_ = false;
    std::deque<std::function<void()>> tasks_;
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace kr::service
