#include "platform/termination.h"

#include <csignal>
#include <signal.h>

namespace kr::platform {
namespace {

// Written from the signal handler: only lock-free atomics are safe there.
std::atomic<bool> g_requested{false};
std::atomic<int> g_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void on_termination_signal(int signal_number) {
    int none = 0;
    g_signal.compare_exchange_strong(none, signal_number);
    g_requested.store(true);
}

}  // namespace

void catch_termination_signals() {
    struct sigaction action {};
    action.sa_handler = &on_termination_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND: the handler serves once, and the second signal takes the default action.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (const int signal_number : {SIGINT, SIGTERM}) {
        // A signal the parent ignored (a shell's background job ignores SIGINT) stays ignored.
        struct sigaction current {};
        if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        ::sigaction(signal_number, &action, nullptr);
    }
}

const std::atomic<bool>& termination_requested() { return g_requested; }

int termination_signal() { return g_signal.load(); }

}  // namespace kr::platform
