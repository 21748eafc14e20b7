#pragma once
// Waiting for another process to end, with a stop signal that can wake the waiter first. The
// service watches its client this way: one thread sleeps in wait_for_exit_or_stop until the
// client ends or the service signals its own stop.
#include <cstdint>

namespace kr::platform {

class ProcessExitWatch {
public:
    ProcessExitWatch() = default;
    ProcessExitWatch(const ProcessExitWatch&) = delete;
    ProcessExitWatch& operator=(const ProcessExitWatch&) = delete;
    ~ProcessExitWatch() { close(); }

    // Opens a handle on process `pid` that becomes ready when it ends (pidfd_open) and an
    // unsignalled stop signal (eventfd). False, with nothing left open, when either fails, which
    // includes a process that is not running and a pid outside the system's range.
    bool open(uint32_t pid);
    bool is_open() const { return process_ >= 0; }

    enum class Wake { process_ended, stopped, failed };
    // Blocks with no time limit until the process ends or signal_stop is called.
    Wake wait_for_exit_or_stop() const;

    void signal_stop() const;
    void close();

private:
    int process_ = -1;
    int stop_ = -1;
};

}  // namespace kr::platform
