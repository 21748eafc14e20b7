#include "platform/termination.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace {

// Each case runs in a child process of its own: the handlers and the flag are process-wide.
// The children start from the default actions, whatever the test runner handed down.
TEST(TerminationSignals, TheFirstSignalOnlyRequestsAStopTheSecondEndsTheProcess) {
    for (const int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        EXPECT_EXIT(
            {
                std::signal(signal_number, SIG_DFL);
                kr::platform::catch_termination_signals();
                if (kr::platform::termination_requested().load() || kr::platform::termination_signal() != 0)
                    std::_Exit(3);
                std::raise(signal_number);
                const bool requested = kr::platform::termination_requested().load();
                std::_Exit(requested && kr::platform::termination_signal() == signal_number ? 0 : 4);
            },
            ::testing::ExitedWithCode(0), "");
        EXPECT_EXIT(
            {
                std::signal(signal_number, SIG_DFL);
                kr::platform::catch_termination_signals();
                std::raise(signal_number);
                std::raise(signal_number);
                std::_Exit(5);
            },
            ::testing::KilledBySignal(signal_number), "");
    }
    // The first signal is the one remembered, whatever follows.
    EXPECT_EXIT(
        {
            std::signal(SIGINT, SIG_DFL);
            std::signal(SIGTERM, SIG_DFL);
            kr::platform::catch_termination_signals();
            std::raise(SIGTERM);
            std::raise(SIGINT);
            std::_Exit(kr::platform::termination_signal() == SIGTERM ? 0 : 6);
        },
        ::testing::ExitedWithCode(0), "");
    // A signal ignored before stays ignored: no request, the process goes on.
    EXPECT_EXIT(
        {
            std::signal(SIGINT, SIG_IGN);
            kr::platform::catch_termination_signals();
            std::raise(SIGINT);
            std::_Exit(kr::platform::termination_requested().load() ? 7 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
