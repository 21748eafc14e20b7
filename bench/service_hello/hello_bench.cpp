// Round trips of inline requests through `korrin serve`: 100,000 hello lines written at once
// (pipelined) and read back, then 10,000 sent one at a time, each waiting for its reply.
// Prints requests per second for both, the median and p99 round trip, and the service's
// resident memory after start-up.
// Usage: service_hello_bench <korrin> [pipelined count] [round trips]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Starts the service as a child process with its stdin and stdout on two pipes, then times
// requests sent down one against line feeds read from the other. One Replies object serves the
// whole run, because bytes it has read but not yet counted stay in its buffer. Replies are
// counted, not parsed, so each wait must ask for as many lines as were sent. CPU time and memory
// come from /proc, so they are read while the child still runs.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Pipes {
    int to_service = -1;
    int from_service = -1;
    pid_t pid = -1;
};

Pipes start(const std::string& korrin) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited in[1],
    // closing to_service would never give it end of file. The dup2 copies on 0 and 1 don't carry
    // the flag, so they survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string parent = std::to_string(::getpid());
    const char* argv[] = {korrin.c_str(), "serve", "--parent-pid", parent.c_str(), nullptr};
    Pipes p;
    if (::posix_spawn(&p.pid, korrin.c_str(), &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    ::close(in[0]);
    ::close(out[1]);
    p.to_service = in[1];
    p.from_service = out[0];
    return p;
}

// A pipe may take only part of the data, so the loop moves on by what was accepted. It blocks
// while the pipe is full.
void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) std::exit(1);
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Reads replies and counts line feeds until `lines` have arrived.
class Replies {
public:
    explicit Replies(int fd) : fd_(fd) {}
    void await(size_t lines) {
        while (lines > 0) {
            if (pos_ == end_) {
                const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
                if (n <= 0) {
                    std::fprintf(stderr, "the service ended early\n");
                    std::exit(1);
                }
                pos_ = 0;
                end_ = static_cast<size_t>(n);
            }
            // With 10 bytes read and line feeds at 3 and 7, pos_ goes to 4, then 8. If more lines
            // are wanted, bytes 8 and 9 hold no line feed, so they are dropped and the buffer is
            // refilled; their line counts when its end arrives.
            const char* nl = static_cast<const char*>(std::memchr(buffer_ + pos_, '\n', end_ - pos_));
            if (!nl) {
                pos_ = end_;
                continue;
            }
            pos_ = static_cast<size_t>(nl - buffer_) + 1;
            --lines;
        }
    }

private:
    int fd_;
    char buffer_[1 << 16];
    size_t pos_ = 0, end_ = 0;
};

// The kernel gives VmRSS in KiB, so 51200 becomes 50 MiB. The result is 0 when the process or the
// line is gone.
double resident_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
}

// User and system CPU seconds the process has used so far.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last one. Skipping ") " lands on field 3, where the loop starts.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);  // utime, stime
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <korrin> [pipelined count] [round trips]\n", argv[0]);
        return 2;
    }
    const size_t pipelined = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
    const size_t trips = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 10000;
    Pipes p = start(argv[1]);
    Replies replies(p.from_service);
    const std::string hello = "{\"id\":1,\"op\":\"hello\"}\n";

    // Nothing is sent yet, so no reply can mark the end of start-up; a fixed wait stands in for
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double rss_started = resident_mib(p.pid);
    // The first hello probes the GPU once; it is not counted.
    write_all(p.to_service, hello.data(), hello.size());
    replies.await(1);
    const double rss_after_hello = resident_mib(p.pid);

    std::string batch;
    batch.reserve(hello.size() * pipelined);
    for (size_t i = 0; i < pipelined; ++i) batch += hello;
    const double cpu_before = cpu_seconds(p.pid);
    auto t0 = Clock::now();
    // Writing needs its own thread: the default batch is 100,000 x 22 bytes, far beyond a pipe's
    // usual capacity. If replies weren't drained meanwhile, both processes could block on full
    // pipes.
    std::thread writer([&] { write_all(p.to_service, batch.data(), batch.size()); });
    replies.await(pipelined);
    writer.join();
    const double pipelined_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double pipelined_cpu = cpu_seconds(p.pid) - cpu_before;

    std::vector<double> rtt(trips);
    t0 = Clock::now();
    for (size_t i = 0; i < trips; ++i) {
        const auto s = Clock::now();
        write_all(p.to_service, hello.data(), hello.size());
        replies.await(1);
        rtt[i] = std::chrono::duration<double, std::micro>(Clock::now() - s).count();
    }
    const double trip_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Must come before the pipe is closed and the child reaped, or there is no memory left to
    // report.
    const double rss_end = resident_mib(p.pid);
    std::sort(rtt.begin(), rtt.end());

    ::close(p.to_service);
    int status = 0;
    ::waitpid(p.pid, &status, 0);

    std::printf("pipelined: %zu hello lines in %.3f s: %.0f requests/s (target >= 50000)\n", pipelined,
                pipelined_seconds, pipelined / pipelined_seconds);
    std::printf("service CPU time while pipelined: %.1f us per request (user + system; the service runs at nice 10,\n"
                "so a busy machine stretches the wall-clock figures above)\n", pipelined_cpu * 1e6 / pipelined);
    // For 10,000 sorted trips the median is element 5000 and p99 element 9900.
    std::printf("round trips: %zu in %.3f s: %.0f requests/s; median %.1f us (target < 100), p99 %.1f us\n", trips,
                trip_seconds, trips / trip_seconds, rtt[trips / 2], rtt[std::min(trips - 1, trips * 99 / 100)]);
    std::printf("resident memory: %.1f MiB after start, %.1f MiB after the first hello, %.1f MiB at the end\n",
                rss_started, rss_after_hello, rss_end);
    // Prints -1 when a signal ended the service.
    std::printf("exit code: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}
