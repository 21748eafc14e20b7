#pragma once
#include <chrono>

namespace kr {

// The timer behind every "seconds" figure: a steady-clock start point.
struct Stopwatch {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    double seconds() const {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - start).count();
        return static_cast<double>(ns) / 1e9;
    }
};

}  // namespace kr
