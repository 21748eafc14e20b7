#pragma once

namespace kr::app {

// The process entry: power throttling, the arguments as UTF-8, the dispatcher, and the
// exception-to-exit-code rule (usage errors 2, every other failure 1).
int entry(int argc, char** argv);

}  // namespace kr::app
