// Scripted exchanges with the real `korrin serve`: the test is its client, starting it with
// pipes, writing request lines and reading reply lines under a time limit. Replies are compared
// member by member in their order, with the values that differ from run to run masked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

// Runs the `korrin serve` binary as a child process and checks its reply lines, standard error and
// exit code. `exchange` is the main path: `spawn` starts the child on three pipes, a second thread
// writes the input while `read_outputs` drains both outputs, and `wait_exit` reaps the child.
// Replies pass through `masked` before they are compared. Most cases are rows of one table; two
// tests drive the child by hand, because they need a pipe closed early or standard input held
// open.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Plain descriptors with no destructor: whoever calls `spawn` closes them and reaps the pid.
// `read_outputs` sets `out` and `err` to -1 when it closes them.
struct Child {
    pid_t pid = -1;
    int in = -1;   // the child's standard input, written here
    int out = -1;  // its standard output
    int err = -1;  // its standard error
};

Child spawn(const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the test's ends out of the child. If the child inherited in[1], it would
    // hold a write end of its own standard input and never see end of input.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry the close-on-exec flag, so descriptors 0, 1 and 2
    // survive the exec while the originals go.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    // The pointers refer to the strings in `args`, which outlive the call; `posix_spawn` only
    // wants a non-const type.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Child child;
    EXPECT_EQ(::posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Only the test's ends are open here by now. A write end of `out` or `err` left open in this
    // process would keep `read_outputs` from reaching end of file after the child exits.
    child.in = in[1];
    child.out = out[0];
    child.err = err[0];
    return child;
}

// The first element serves both as the path to run and as argv[0]; `posix_spawn` does no PATH
// search.
std::vector<std::string> serve_args(const std::vector<std::string>& options) {
    std::vector<std::string> args{KORRIN_BINARY, "serve"};
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

// Reads both outputs until they end or the deadline passes.
void read_outputs(Child& child, std::string& out, std::string& err, Clock::time_point deadline) {
    char buffer[65536];
    // Both pipes are polled together: draining one to its end first could leave the child blocked
    // on a full pipe for the other.
    while (child.out >= 0 || child.err >= 0) {
        // Rounded down to whole milliseconds, so less than 1 ms left counts as the deadline
        // passed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        // `poll` ignores negative descriptors, so an output that has already ended can keep its
        // place in the array.
        pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
        // A timeout or an interrupted call goes back to the top, where the time left is worked out
        // again.
        if (::poll(fds, 2, static_cast<int>(left)) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A reference, so that the -1 set below lands in `child` and ends the outer loop once
            // both are closed.
            int& fd = i == 0 ? child.out : child.err;
            // Every event leads to a read, not just POLLIN: a hang-up is reported without POLLIN
            // when no data is left, and the read then returns 0.
            if (fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(fd);
                fd = -1;
            } else {
                (i == 0 ? out : err).append(buffer, static_cast<size_t>(n));
            }
        }
    }
}

// The exit status once the child ended, or -1 after the deadline (the child is then killed).
int wait_exit(pid_t pid, Clock::time_point deadline) {
    // Returns the raw wait status, to be read through `exit_code`. The child is checked before the
    // clock, so one that has already ended is reported correctly even when the deadline has
    // passed.
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(2ms);
    }
}

// Continues after partial writes and gives up silently on an error; a test sees the effect in the
// replies and the exit code.
void write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

struct Outcome {
    std::vector<std::string> lines;
    std::string err;
    int status = -1;
    double seconds = 0;
};

// Writes `input`, closes standard input, and collects everything the service writes.
Outcome exchange(const std::vector<std::string>& options, const std::string& input, std::chrono::seconds limit = 300s) {
    // Taken before the spawn, so that reading and waiting for the exit share one limit.
    const auto start = Clock::now();
    Child child = spawn(serve_args(options));
    // Writing from a thread of its own lets input larger than a pipe holds, such as the 64 MiB
    // lines, go in while the replies are being read.
    std::thread writer([&] {
        // A service that ends before it has read everything (a parent that is not running) makes
        // the next write fail with EPIPE. The signal, sent to this thread, is blocked here only:
        // the service is spawned with the test's own disposition, which its tests rely on.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        write_all(child.in, input);
        ::close(child.in);
    });
    std::string out;
    Outcome outcome;
    read_outputs(child, out, outcome.err, start + limit);
    // The thread uses `child` and `input` by reference, so it must end before this function
    // returns.
    writer.join();
    outcome.status = wait_exit(child.pid, start + limit);
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Splits at line feeds: "a\n" gives one line, "a\n\nb" gives "a", "" and "b". An unterminated
    // last line counts too.
    for (size_t pos = 0; pos < out.size();) {
        const size_t end = out.find('\n', pos);
        outcome.lines.push_back(out.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        pos = end == std::string::npos ? out.size() : end + 1;
    }
    return outcome;
}

// Values that differ from run to run or machine to machine become "*".
void mask(nlohmann::ordered_json& value) {
    if (value.is_array()) {
        for (auto& v : value) mask(v);
    } else if (value.is_object()) {
        for (auto& item : value.items()) {
            const std::string& key = item.key();
            // The whole value is replaced, even an object or an array, so nothing below such a key
            // is compared.
            if (key.rfind("seconds", 0) == 0 || key == "pid" || key == "gpu" || key == "process_memory") item.value() = "*";
            else mask(item.value());
        }
    }
}

std::string masked(const std::string& line) {
    nlohmann::ordered_json value;
    try {
        // The ordered type keeps members as they were written, so a reply with its members in
        // another order fails the comparison.
        value = nlohmann::ordered_json::parse(line);
    } catch (const std::exception&) {
        // A line that does not parse is returned with a prefix, so it shows up as a mismatch
        // instead of ending the test with an exception.
        return "not JSON: " + line;
    }
    mask(value);
    return value.dump();
}

// The test's own pid, a parent that is running for as long as the exchange lasts.
std::string parent() { return std::to_string(::getpid()); }

// A death by signal maps below -1000, clear of real exit codes: SIGPIPE (13) gives -1013. The -1
// of `wait_exit` is not a normal exit either, so it cannot match an expected 0, 1 or 2.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status); }

// Expected answer to hello under `--threads 3`. The "*" values survive masking unchanged, so both
// sides can go through `masked`.
const std::string kHello =
    R"({"id":1,"ok":true,"version":"0.4.0","protocol":1,"gpu":"*","threads":3,"pid":"*","transfer":true,)"
    R"("meshmaps":true,"lod":true,"load_objects":true,"fixes":["mirror_winding","stacked_uv","coverage",)"
    R"("flat_curvature","bounded_replies","bounded_requests","load_guard","pad_from_filled","world_normal_up",)"
    R"("load_progress","tile_rects","map_done","o_objects","id_sources","meshmaps_stream","match_objects",)"
    R"("trim_heaps","release_after","memory_trim","oom_code","memory_estimate","mesh_formats","mesh_objects",)"
    R"("release_fence","ngon_exact","cage_bake_normals","transfer_stacked_uv","transfer_raster_material",)"
    R"("transfer_raster_object","transfer_match_objects","object_match","bent_flat_misses","meshmaps_outputs",)"
    R"("has_uvs","transfer_coverage","transfer_estimate","transfer_bind_lists","transfer_padding_per_output",)"
    R"("transfer_udim_sources","transfer_shm","transfer_progress","position_options"],"cage_fields":true,)"
    R"("meshmaps_outputs":["opacity","ao","thickness","curvature","height","world_normal","id","position",)"
    R"("bent_normals"],"transfer_modes":["uv2uv","m2m"]})";

// A mesh.release request of exactly `bytes` bytes.
// A mesh.release line of exactly `bytes` bytes: keys of 4000 bytes, the last one what is left.
std::string release_line_of(size_t bytes) {
    // `head` and `tail` take 37 + 3 bytes, so `bytes` must be at least 40 or the subtraction below
    // wraps around.
    const std::string head = R"({"id":1,"op":"mesh.release","keys":[")";
    const std::string tail = R"("]})";
    const std::string separator = R"(",")";
    std::string line = head;
    size_t left = bytes - head.size() - tail.size();
    // Each round uses 4003 bytes, leaving 94 to 4096 for the last key. For 5000 bytes: 4960 left,
    // one round, then a last key of 957, and 37 + 4003 + 957 + 3 = 5000.
    while (left > 4096) {
        line += std::string(4000, 'k') + separator;
        left -= 4000 + separator.size();
    }
    return line + std::string(left, 'k') + tail;
}

// One row of the table. The defaults stand for a clean exit with nothing on standard error.
struct Script {
    std::string name;
    std::vector<std::string> options;
    std::string input;
    std::vector<std::string> expected;  // standard output, line by line
    int code = 0;
    std::string err;  // standard error, exactly
    // The answers before the last may come in any order: a posted answer races an inline one.
    bool racing = false;
};

}  // namespace

TEST(ServeExchanges, Scripts) {
    const std::string p = parent();
    const std::string usage_tail = "\nRun korrin --help for the options.\n";
    // The line limit row sends a line of exactly 67108864 bytes (64 MiB), which is answered, and
    // one a byte longer, which is refused with a null id; the request after it must still be
    // answered. In the malformed row, 70 brackets exceed the 64 levels allowed. Rows with bad
    // options expect code 2 and no reply lines.
    const std::vector<Script> scripts = {
        {"empty input", {"--parent-pid", p}, "", {}, 0, ""},
        {"hello with --threads 3", {"--parent-pid", p, "--threads", "3"}, "{\"id\":1,\"op\":\"hello\"}\n", {kHello}, 0, ""},
        {"malformed lines",
         {"--parent-pid", p},
         "5\n{}\n{\"id\":\"7\",\"op\":\"hello\"}\n{\"id\":7}\n{\"id\":7,\"op\":\"Hello\"}\n"
         "{\"id\":7,\"op\":\"hello\",\"zeta\":1,\"alpha\":2}\nnot json\n{\"id\":7,\"op\":\"cancel\",\"job\":1.5}\n" +
             std::string(70, '[') + "\n",
         {R"({"id":null,"ok":false,"error":"a request must be a JSON object"})",
          R"({"id":null,"ok":false,"error":"request: missing field \"id\""})",
          R"({"id":null,"ok":false,"error":"request: id: expected an integer, got string"})",
          R"({"id":7,"ok":false,"error":"request: missing field \"op\""})",
          R"({"id":7,"ok":false,"error":"request: unknown op \"Hello\""})",
          R"({"id":7,"ok":false,"error":"hello: unknown field \"alpha\""})",
          R"({"id":null,"ok":false,"error":"not valid JSON: parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'"})",
          R"({"id":7,"ok":false,"error":"cancel: job: expected an integer, got a non-integer number"})",
          R"({"id":null,"ok":false,"error":"not valid JSON: nesting deeper than 64 levels"})"},
         0,
         ""},
        {"line limit",
         {"--parent-pid", p},
         release_line_of(67108864) + "\n" + release_line_of(67108865) + "\n" + "{\"id\":2,\"op\":\"cancel\",\"job\":1}\n",
         {R"({"id":1,"ok":true,"released":[]})",
          R"({"id":null,"ok":false,"error":"request: line longer than 67108864 bytes"})",
          R"({"id":2,"ok":false,"error":"cancel: job 1 is not queued or running"})"},
         0,
         ""},
        {"blank lines and a last line without a line feed",
         {"--parent-pid", p},
         "\n \t\n\r\n\t\r\n{\"id\":3,\"op\":\"cancel\",\"job\":9}\r\n{\"id\":4,\"op\":\"mesh.release\",\"keys\":[\"a\",\"b\"]}",
         {R"({"id":3,"ok":false,"error":"cancel: job 9 is not queued or running"})",
          R"({"id":4,"ok":true,"released":[]})"},
         0,
         ""},
        {"inline and posted answers",
         {"--parent-pid", p},
         // The inline answer first: an earlier posted request could be answered after it.
         "{\"id\":5,\"op\":\"mesh.objects\",\"path\":\"x.obj\"}\n"
         "{\"id\":6,\"op\":\"memory.estimate\",\"high\":[\"q\"],\"size\":64,\"maps\":[\"ao\"]}\n"
         "{\"id\":7,\"op\":\"shutdown\"}\n",
         {R"({"id":6,"ok":false,"error":"internal error: memory.estimate: unknown mesh key \"q\""})",
          R"x({"id":5,"ok":false,"error":"cannot open mesh file: x.obj: No such file or directory (errno 2)"})x",
          R"({"id":7,"ok":true,"bye":true})"},
         0,
         "",
         true},
        {"shutdown ends reading",
         {"--parent-pid", p},
         "{\"id\":1,\"op\":\"shutdown\"}\n{\"id\":2,\"op\":\"hello\"}\n",
         {R"({"id":1,"ok":true,"bye":true})"},
         0,
         ""},
        {"no parent pid", {}, "", {}, 2, "korrin: korrin serve needs --parent-pid <pid>" + usage_tail},
        {"parent pid 0", {"--parent-pid", "00"}, "", {}, 2, "korrin: invalid value for --parent-pid: '0'" + usage_tail},
        {"thread count", {"--parent-pid", p, "--threads", "4097"}, "", {}, 2,
         "korrin: invalid value for --threads: '4097'" + usage_tail},
        {"unknown option", {"--parent-pid", p, "--port", "80"}, "", {}, 2,
         "korrin: unknown serve option --port (korrin serve takes only --parent-pid, --threads, --load-threads, "
         "--cache-dir, --cache-max-mb and --memory-budget-mb)" +
             usage_tail},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        const Outcome outcome = exchange(script.options, script.input);
        EXPECT_EQ(exit_code(outcome.status), script.code);
        EXPECT_EQ(outcome.err, script.err);
        // Fatal, because the loops below index both lists by the same position. It leaves the
        // whole test, so later rows do not run after a mismatch here.
        ASSERT_EQ(outcome.lines.size(), script.expected.size());
        std::vector<std::string> got, want;
        for (size_t i = 0; i < script.expected.size(); ++i) {
            got.push_back(masked(outcome.lines[i]));
            want.push_back(masked(script.expected[i]));
        }
        // Sorts all but the last answer on both sides, so arrival order stops mattering: ids 6, 5,
        // 7 and 5, 6, 7 both become 5, 6, 7. The last stays put, so the shutdown reply must still
        // come last. The emptiness check keeps `end() - 1` valid.
        if (script.racing && !got.empty()) {
            std::sort(got.begin(), got.end() - 1);
            std::sort(want.begin(), want.end() - 1);
        }
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]);
    }
}

TEST(ServeExchanges, ClosedStandardOutputEndsWithCodeOne) {
    const auto start = Clock::now();
    Child child = spawn(serve_args({"--parent-pid", parent()}));
    ::close(child.out);
    // With the only read end closed, the service's attempt to write a reply fails with EPIPE.
    write_all(child.in, "{\"id\":1,\"op\":\"mesh.release\",\"keys\":[]}\n{\"id\":2,\"op\":\"mesh.release\",\"keys\":[]}\n");
    // Standard input stays open: the failed write alone must end the service, and not by SIGPIPE.
    const int status = wait_exit(child.pid, start + 10s);
    ::close(child.in);
    ::close(child.err);
    // Death by SIGPIPE would show as -1013 here.
    EXPECT_EQ(exit_code(status), 1);
}

TEST(ServeExchanges, ParentEndingEndsTheService) {
    // A separate process plays the parent, so it can be killed without ending the test.
    pid_t sleeper = -1;
    const char* sleep_args[] = {"/bin/sleep", "30", nullptr};
    ASSERT_EQ(::posix_spawn(&sleeper, "/bin/sleep", nullptr, nullptr, const_cast<char**>(sleep_args), environ), 0);
    Child child = spawn(serve_args({"--parent-pid", std::to_string(sleeper)}));
    write_all(child.in, "{\"id\":1,\"op\":\"mesh.release\",\"keys\":[]}\n");
    // Waiting for the first reply shows the service is up before the parent is killed, so start-up
    // time does not count towards the limit below.
    std::string first;
    char c = 0;
    while (::read(child.out, &c, 1) == 1 && c != '\n') first.push_back(c);
    EXPECT_EQ(first, R"({"id":1,"ok":true,"released":[]})");
    const auto killed = Clock::now();
    ::kill(sleeper, SIGKILL);
    // The killed process is reaped only after this wait, so the service has to notice a parent
    // that has ended but still holds its pid. Standard input is still open, so end of input cannot
    // be what stops the service.
    const int status = wait_exit(child.pid, killed + 10s);
    const double seconds = std::chrono::duration<double>(Clock::now() - killed).count();
    ::waitpid(sleeper, nullptr, 0);
    ::close(child.in);
    ::close(child.out);
    ::close(child.err);
    EXPECT_EQ(exit_code(status), 0);
    // Tighter than the 10 s given to `wait_exit`, which only keeps a hung service from blocking
    // the test.
    EXPECT_LT(seconds, 1.5);
}

TEST(ServeExchanges, ParentThatIsNotRunning) {
    // Run to its end and reaped, so that its pid no longer belongs to it when the service starts.
    pid_t gone = -1;
    const char* true_args[] = {"/bin/true", nullptr};
    ASSERT_EQ(::posix_spawn(&gone, "/bin/true", nullptr, nullptr, const_cast<char**>(true_args), environ), 0);
    ::waitpid(gone, nullptr, 0);
    const Outcome outcome = exchange({"--parent-pid", std::to_string(gone)}, "{\"id\":1,\"op\":\"hello\"}\n");
    EXPECT_EQ(exit_code(outcome.status), 2);
    // The hello request must go unanswered: the parent check comes before any reply.
    EXPECT_TRUE(outcome.lines.empty());
    EXPECT_EQ(outcome.err, "korrin serve: the parent process " + std::to_string(gone) + " is not running\n");
}
