#pragma once
// The seconds a job reports for its queueing and its preparation.
#include <chrono>

namespace kr::service {

// Seconds from `t` to now.
inline double seconds_since(std::chrono::steady_clock::time_point t) {
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t).count()) /
           1e9;
}

}  // namespace kr::service
