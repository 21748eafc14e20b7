#pragma once
// Scratch files for the fuzz harnesses: korrin's readers take paths, so every input is written
// to a per-process folder (in memory under /dev/shm when it exists) and read back from there.
//
// Nothing a harness makes may outlive its run, and libFuzzer ends most runs without the exit
// handlers: a crash, a sanitizer's report, a timeout, the memory limits and a leak all end the
// process with _Exit (or the sanitizer's own _exit), and the kernel's OOM killer ends it with
// SIGKILL. So each path is removed by a small watcher process that waits for the harness to be
// gone: it reads a pipe whose only writer is the harness, and the pipe ends when the harness
// does, whatever ends it, a signal to its whole process group included. A normal exit also
// waits for the watchers, so by the time the harness has exited its files are gone; after a
// crash they go a moment later.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace kr::fuzz {

namespace detail {

struct Watcher {
    pid_t pid;
    int pipe;  // the write end, held by the harness alone
};

// Never destroyed: the exit handler below runs after the static destructors of objects made
// before it was registered.
inline std::vector<Watcher>& watchers() {
    static auto* all = new std::vector<Watcher>;
    return *all;
}

inline void await_watchers() {
    for (const Watcher& w : watchers()) {
        ::close(w.pipe);
        int status = 0;
        ::waitpid(w.pid, &status, 0);  // ECHILD in a forked child of the harness: not its to wait for
    }
    watchers().clear();
}

}  // namespace detail

// Removes `path`, with all it holds, once this process has ended, however it ends. `rm -rf`
// walks by descriptor, so a tree deeper than the longest path the system takes goes too.
inline void remove_when_done(const std::filesystem::path& path) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string sh = "/bin/sh", dash_c = "-c", script = "cat >/dev/null; exec rm -rf -- \"$0\"", target = path.string();
    char* argv[] = {sh.data(), dash_c.data(), script.data(), target.data(), nullptr};
    // In a session of its own: a signal to the harness's process group (Ctrl-C, `timeout`)
    // must end the harness, not the watcher that cleans up after it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[0]);
    if (spawned != 0) {
        ::close(ends[1]);
        return;
    }
    if (detail::watchers().empty()) std::atexit(detail::await_watchers);
    detail::watchers().push_back({pid, ends[1]});
}

inline const std::filesystem::path& scratch_folder() {
    static const std::filesystem::path* folder = [] {
        std::error_code ec;
        std::filesystem::path base = "/dev/shm";
        if (!std::filesystem::is_directory(base, ec)) base = std::filesystem::temp_directory_path();
        auto* f = new std::filesystem::path(base / ("korrin-fuzz-" + std::to_string(::getpid())));
        std::filesystem::create_directories(*f);
        remove_when_done(*f);
        return f;
    }();
    return *folder;
}

inline std::filesystem::path write_scratch(const std::string& name, std::string_view bytes) {
    const std::filesystem::path path = scratch_folder() / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

}  // namespace kr::fuzz
