#pragma once
// A gate a test's task waits on until the test opens it: holds a worker busy at a known point.
#include <condition_variable>
#include <mutex>

namespace kr::test {

class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace kr::test
