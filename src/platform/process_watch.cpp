#include "platform/process_watch.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kr::platform {

bool ProcessExitWatch::open(uint32_t pid) {
    close();
    // A pid above the system's range can never name a running process; pidfd_open would read
    // it as a negative number.
    if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
    // glibc 2.36 has no pidfd_open wrapper on every build, so the system call is made directly.
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
    if (fd < 0) return false;
    process_ = static_cast<int>(fd);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0) {
        close();
        return false;
    }
    return true;
}

ProcessExitWatch::Wake ProcessExitWatch::wait_for_exit_or_stop() const {
    if (process_ < 0 || stop_ < 0) return Wake::failed;
    for (;;) {
        // The stop signal first, as the service asks: when both are ready, stopping wins.
        pollfd fds[2] = {{stop_, POLLIN, 0}, {process_, POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Wake::failed;
        }
        if (fds[0].revents != 0) return Wake::stopped;
        // A pidfd becomes readable when the process terminates, reaped or not.
        if (fds[1].revents & (POLLIN | POLLHUP)) return Wake::process_ended;
        if (fds[1].revents != 0) return Wake::failed;
    }
}

void ProcessExitWatch::signal_stop() const {
    if (stop_ < 0) return;
    const uint64_t one = 1;
    // The counter only ever grows here; a failed write leaves a waiter that will see the
    // process end instead, which is the same end.
    [[maybe_unused]] const ssize_t written = ::write(stop_, &one, sizeof one);
}

void ProcessExitWatch::close() {
    if (stop_ >= 0) ::close(stop_);
    if (process_ >= 0) ::close(process_);
    stop_ = process_ = -1;
}

}  // namespace kr::platform
