#pragma once
// The failure of a parallel loop that is reported: the one at the lowest index, whichever
// thread found it first, so that a message never depends on scheduling.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace kr::service {

class FirstError {
public:
    void record(uint64_t index, std::string message) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (index < index_) {
            index_ = index;
            message_ = std::move(message);
        }
    }
    bool failed() const { return index_ != kNone; }
    const std::string& message() const { return message_; }

private:
    static constexpr uint64_t kNone = ~uint64_t{0};
    std::mutex mutex_;
    uint64_t index_ = kNone;
    std::string message_;
};

}  // namespace kr::service
