#pragma once
// Runs the real korrin binary for command-line tests.
#include <filesystem>
#include <functional>
#include <string>

namespace kr::test {

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

// `args` is shell text (quote it yourself); `env` is prefixed as VAR=value assignments.
Outcome run_korrin(const std::string& args, const std::string& env = "");

// run_korrin, with the run stopped once its output check has passed
// (KORRIN_STOP_AFTER_OUTPUT_CHECK): `while_stopped` runs then, and the run goes on after it. A
// run refused before that point is never stopped, and `while_stopped` never runs.
Outcome run_korrin_stopped_after_check(const std::string& args, const std::function<void()>& while_stopped);

// run_korrin with `env` (VAR=value assignments) and the environment variable `stop` set, which
// stops the run wherever it names (platform::stop_if_asked): `at_each_stop` runs each time, and
// the run goes on after it.
Outcome run_korrin_at_stops(const std::string& args, const std::string& env, const char* stop,
                            const std::function<void()>& at_each_stop);

// `path` in single quotes, for the shell text run_korrin takes (test paths hold no quote).
inline std::string quoted(const std::filesystem::path& path) {
    return std::string("'").append(path.string()).append("'");
}

}  // namespace kr::test
