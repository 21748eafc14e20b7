#pragma once
// Runs the real korrin binary for command-line tests.
#include <filesystem>
#include <string>

namespace kr::test {

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

// `args` is shell text (quote it yourself); `env` is prefixed as VAR=value assignments.
Outcome run_korrin(const std::string& args, const std::string& env = "");

// `path` in single quotes, for the shell text run_korrin takes (test paths hold no quote).
inline std::string quoted(const std::filesystem::path& path) {
    return std::string("'").append(path.string()).append("'");
}

}  // namespace kr::test
