/*
 * Starts the korrin binary through a shell and gathers its exit code, standard output and standard
 * error into an Outcome. One path reads output from a pipe while the run goes on; the other forks,
 * lets a callback act whenever the child stops itself, and reads both streams from files after the
 * child has ended. The process id and a serial number in the file names keep runs of parallel or
 * repeated tests apart.
 */
#include "support/run_korrin.h"

#include <array>
#include <csignal>
#include <exception>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kr::test {

Outcome run_korrin(const std::string& args, const std::string& env) {
    static int serial = 0;
    const std::string err_path =
        ::testing::TempDir() + "korrin_run_" + std::to_string(::getpid()) + "_" + std::to_string(serial++) + ".err";
    // Quoted: a checkout or temporary folder whose path holds spaces must still run.
    const std::string cmd = env + " '" + KORRIN_BINARY + "' " + args + " 2>'" + err_path + "'";
    // The code stays -1 when the shell cannot be started or does not exit normally.
    Outcome r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (FILE* e = fopen(err_path.c_str(), "rb")) {
        while ((n = fread(buf.data(), 1, buf.size(), e)) > 0) r.err.append(buf.data(), n);
        fclose(e);
    }
    std::remove(err_path.c_str());
    return r;
}

Outcome run_korrin_stopped_after_check(const std::string& args, const std::function<void()>& while_stopped) {
    return run_korrin_at_stops(args, "", "KORRIN_STOP_AFTER_OUTPUT_CHECK", while_stopped);
}

Outcome run_korrin_at_stops(const std::string& args, const std::string& env, const char* stop,
                            const std::function<void()>& at_each_stop) {
    static int serial = 0;
    const std::string stem =
        ::testing::TempDir() + "korrin_stops_" + std::to_string(::getpid()) + "_" + std::to_string(serial++);
    // Each exec keeps the process, so the child's pid is the run's.
    const std::string cmd =
        "exec env " + env + " '" KORRIN_BINARY "' " + args + " >'" + stem + ".out' 2>'" + stem + ".err'";
    const pid_t child = ::fork();
    // The variable is set after the fork, so the test process's own environment stays as it was.
    if (child == 0) {
        ::setenv(stop, "1", 1);
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    Outcome r;
    int status = 0;
    // WUNTRACED makes waitpid return when the child stops, not just when it ends; without it a
    // stopped run would block the test for good.
    if (child < 0 || ::waitpid(child, &status, WUNTRACED) != child) return r;
    std::exception_ptr failed;
    while (WIFSTOPPED(status)) {
        // After the callback throws it is not called again, but the child is still continued
        // through its remaining stops, so that it is reaped and its files are removed before the
        // exception is rethrown.
        if (!failed) {
            try {
                at_each_stop();
            } catch (...) {
                failed = std::current_exception();
            }
        }
        ::kill(child, SIGCONT);
        if (::waitpid(child, &status, WUNTRACED) != child) break;
    }
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    for (const auto& [suffix, text] : {std::pair{".out", &r.out}, std::pair{".err", &r.err}}) {
        std::ifstream in(stem + suffix, std::ios::binary);
        text->assign(std::istreambuf_iterator<char>(in), {});
        std::remove((stem + suffix).c_str());
    }
    if (failed) std::rethrow_exception(failed);
    return r;
}

}  // namespace kr::test
