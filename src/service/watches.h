#pragma once
// The service's two watch threads: one waits for the client process to end and then ends the
// service; one looks at the machine's memory once a second and calls back while it is low.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/low_memory.h"
#include "platform/process_watch.h"

namespace kr::service {

class ParentWatch {
public:
    ParentWatch() = default;
    ParentWatch(const ParentWatch&) = delete;
    ParentWatch& operator=(const ParentWatch&) = delete;
    ~ParentWatch() { stop(); }

    // Opens the client process with its stop signal; false when the process is not running.
    bool open(uint32_t pid) { return process_.open(pid); }
    // Without an open process nothing starts. When the client ends, the thread runs `on_end` and
    // then `end_process`, which must not return (the service ends the process there).
    void start(std::function<void()> on_end, std::function<void()> end_process);
    // Wakes and joins the thread, then closes the handles.
    void stop();

private:
    platform::ProcessExitWatch process_;
    std::thread thread_;
};

// Memory is low when the system says so, or when a known available figure (at least 1 byte)
// is below 2 GiB. 0 means "could not be read" and never counts as low.
inline constexpr uint64_t kLowMemoryBytes = uint64_t(2) << 30;
bool memory_is_low(const platform::LowMemoryProbe& probe);

class LowMemoryWatch {
public:
    using Probe = std::function<platform::LowMemoryProbe()>;
    // The live probe and one look a second, unless a test hands in its own.
    explicit LowMemoryWatch(Probe probe = platform::probe_low_memory,
                            std::chrono::milliseconds period = std::chrono::milliseconds(1000))
        : probe_(std::move(probe)), period_(period) {}
    LowMemoryWatch(const LowMemoryWatch&) = delete;
    LowMemoryWatch& operator=(const LowMemoryWatch&) = delete;
    ~LowMemoryWatch() { stop(); }

    // Looks every period, counted from the end of the previous look and callback, and calls
    // `on_low` (with the watch's lock released) each time memory is low.
    void start(std::function<void()> on_low);
    void stop();

private:
    Probe probe_;
    std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace kr::service
