#pragma once
// The one writer of standard output: every thread's lines pass through it, one whole line at a
// time under its lock, so lines never interleave and none is ever written in two pieces.
#include <atomic>
#include <chrono>
#include <mutex>
#include <ostream>
#include <string>

namespace kr::service {

class LineWriter {
public:
    explicit LineWriter(std::ostream& out) : out_(out) {}

    // Writes the line and a line feed and flushes. True when neither this nor any earlier write
    // failed; a failed write is remembered for good, and later lines are still tried.
    bool write_line(const std::string& line);
    bool failed() const { return failed_.load(); }

    // Before the process ends without unwinding: waits at most `limit` for a line being
    // written by another thread to be finished, then keeps the lock so no new line starts.
    // A writer stuck on a full pipe must not hold the end back, hence the bound.
    void hold_for_exit(std::chrono::milliseconds limit);

private:
    std::ostream& out_;
    std::timed_mutex mutex_;
    std::atomic<bool> failed_{false};
};

}  // namespace kr::service
