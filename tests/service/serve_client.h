#pragma once
// A client of a running `korrin serve`, as an add-on is one: it starts the service with pipes
// and this process as its parent, writes request lines and reads lines back, for as long as the
// service lives or under a time limit. Header-only so the end-to-end tests and the benchmarks
// share it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace kr::service::test {

class ServeClient {
public:
    // Starts `korrin serve --parent-pid <this process>` with the extra options.
    ServeClient(const std::string& korrin, const std::vector<std::string>& options) {
        // A request written to a service that has ended fails with EPIPE, for the reply's wait to
        // report, instead of ending the test process.
        ::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args{korrin, "serve", "--parent-pid", std::to_string(::getpid())};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, korrin.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ServeClient(const ServeClient&) = delete;
    ServeClient& operator=(const ServeClient&) = delete;
    // Ends the service as a client does, by closing its input, and waits for it to end: at the
    // end of its input it cancels its queued jobs and gives a running one about a second. It is
    // not killed after some time of the client's own: on a busy machine the service, below
    // normal priority, can take longer than any such time to end, and a test reads the errors
    // and files it leaves once it has ended.
    ~ServeClient() {
        close_input();
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGCONT);  // a service a test has stopped goes on to its end
            while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
            }
        }
        if (from_ >= 0) ::close(from_);
    }

    pid_t pid() const { return pid_; }

    void send(const std::string& line) {
        const std::string bytes = line + "\n";
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(to_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    // The next line without its line feed; empty once the service has ended. There is no time
    // limit: the service runs below normal priority, and beside busy processes of normal
    // priority it gets so little of the processors that it can work for many minutes before its
    // next line. Only its end tells a failure from slowness; a hang is left to the test's own
    // time limit in ctest.
    std::string next_line() { return read_line(nullptr); }

    // The next line, or empty when none came within `limit` or the service ended.
    std::string next_line(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        return read_line(&deadline);
    }

    // Whether the service has ended, without waiting for it.
    bool ended() {
        if (!reaped_ && pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
        return reaped_ || pid_ <= 0;
    }

    // How the service ended, worded to follow "the service", for a failure's message.
    std::string end_state() {
        if (pid_ <= 0) return "never started";
        // Its output has ended, so it is ending: the pipe closes a moment before the process can
        // be reaped, and a look without waiting would call it still running.
        if (from_ < 0 && !reaped_) {
            while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
        }
        if (!ended()) return "is still running";
        if (WIFEXITED(status_)) return "exited with code " + std::to_string(WEXITSTATUS(status_));
        if (WIFSIGNALED(status_))
            return "was ended by signal " + std::to_string(WTERMSIG(status_)) + " (" + ::strsignal(WTERMSIG(status_)) +
                   ")";
        return "ended";
    }

    void close_input() {
        if (to_ >= 0) ::close(to_);
        to_ = -1;
    }

private:
    using Clock = std::chrono::steady_clock;

    // Reads up to the next line feed until `deadline` (none: for as long as the service lives).
    // The service's standard output ends when it does; its end is also looked for every second,
    // should anything else hold the pipe open.
    std::string read_line(const Clock::time_point* deadline) {
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            if (from_ < 0) return {};
            int wait_ms = 1000;
            if (deadline != nullptr) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
                if (left.count() <= 0) return {};
                wait_ms = static_cast<int>(std::min<int64_t>(left.count(), wait_ms));
            }
            pollfd item{from_, POLLIN, 0};
            const int ready = ::poll(&item, 1, wait_ms);
            if (ready == 0 && ended() && !readable_now()) return {};
            if (ready <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) {
                ::close(from_);
                from_ = -1;
            } else {
                buffer_.append(chunk, static_cast<size_t>(n));
            }
        }
    }
    bool readable_now() const {
        pollfd item{from_, POLLIN, 0};
        return ::poll(&item, 1, 0) > 0;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

}  // namespace kr::service::test
