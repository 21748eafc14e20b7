/*
 * Thin wrappers over process-wide signal and exit calls.
 */
#include "platform/process_control.h"

#include <csignal>
#include <unistd.h>

namespace kr::platform {

// An ignored signal stays ignored across exec.
void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

void end_process_now(int code) { ::_exit(code); }

}  // namespace kr::platform
