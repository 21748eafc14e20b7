#pragma once
// SIGINT and SIGTERM as a request to stop. The first one only sets a flag, which a run hands to
// its work as the cancel flag: the run ends at its next check and removes its temporary files
// instead of dying with them on disk. A second signal of the same kind ends the process at
// once, so a run that is stuck between checks can still be stopped.
#include <atomic>

namespace kr::platform {

// Installs the handlers for SIGINT and SIGTERM, except for a signal that is ignored already (as
// a shell ignores SIGINT for its background jobs), which stays ignored. Interrupted system
// calls resume.
void catch_termination_signals();

// Becomes true at the first SIGINT or SIGTERM after catch_termination_signals.
const std::atomic<bool>& termination_requested();

// The first signal caught (SIGINT or SIGTERM), 0 when none was.
int termination_signal();

}  // namespace kr::platform
