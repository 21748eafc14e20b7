#pragma once
// A memory-limited cgroup of a test's own, made below the test process's own cgroup: a parent
// group that holds the limit and an unlimited child group to run processes in, so the limit
// binds through an ancestor as a systemd slice's or a CI runner's does. It can be made only
// where the machine allows it (root with a writable v1 memory hierarchy, or a v2 subtree
// delegated to the user); otherwise `reason` says why and the test skips. The destructor
// removes both groups; groups a test process left when it ended without it are removed by the
// next one made. Header-only.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace kr::test {

class LimitedCgroup {
public:
    explicit LimitedCgroup(uint64_t limit_bytes, const std::filesystem::path& root = "/sys/fs/cgroup") {
        namespace fs = std::filesystem;
        std::ifstream in("/proc/self/cgroup");
        std::stringstream text;
        text << in.rdbuf();
        std::string line, v1_path, v2_path;
        bool v1 = false, v2 = false;
        while (std::getline(text, line)) {
            const size_t c1 = line.find(':'), c2 = line.find(':', c1 + 1);
            if (c1 == std::string::npos || c2 == std::string::npos) continue;
            std::string controllers = ",";
            controllers += line.substr(c1 + 1, c2 - c1 - 1);
            controllers += ',';
            if (line.compare(0, c1, "0") == 0 && c2 == c1 + 1) {
                v2 = true;
                v2_path = line.substr(c2 + 1);
            } else if (controllers.find(",memory,") != std::string::npos) {
                v1 = true;
                v1_path = line.substr(c2 + 1);
            }
        }
        const std::string name = "korrin_test_" + std::to_string(::getpid());
        std::error_code ec;
        if (v1 && fs::exists(root / "memory" / "memory.limit_in_bytes", ec)) {
            fs::path own = root / "memory" / fs::path(v1_path).relative_path();
            if (!fs::is_directory(own, ec)) own = root / "memory";  // a container's own group as the root
            remove_leftovers(own);
            if (!make(own / name, own / name / "job")) return;
            limit_file_ = parent_ / "memory.limit_in_bytes";
            if (!write(limit_file_, std::to_string(limit_bytes))) return;
        } else if (v2 && fs::exists(root / "cgroup.controllers", ec)) {
            const fs::path own = root / fs::path(v2_path).relative_path();
            remove_leftovers(own);
            if (!has_memory(own / "cgroup.subtree_control") && !write(own / "cgroup.subtree_control", "+memory"))
                return;
            if (!make(own / name, own / name / "job")) return;
            if (!write(parent_ / "cgroup.subtree_control", "+memory")) return;
            limit_file_ = parent_ / "memory.max";
            if (!write(limit_file_, std::to_string(limit_bytes))) return;
            // Swap would let a process past the limit slowly instead of ending it; the file is
            // missing where the kernel has no swap accounting.
            if (!write_text(parent_ / "memory.swap.max", "0") && errno != ENOENT) {
                fail("cannot limit swap");
                return;
            }
        } else {
            reason_ = "no cgroup memory controller is mounted under " + root.string();
            return;
        }
        // A process must be able to join, which a delegation without write access refuses: a
        // shell joins and ends, and the test process itself never comes under the limit.
        const std::string probe = "sh -c \"echo \\$\\$ > '" + procs().string() + "'\" 2>/dev/null";
        if (std::system(probe.c_str()) != 0) {
            reason_ = "cannot move a process into " + child_.string();
            return;
        }
        made_ = true;
    }
    LimitedCgroup(const LimitedCgroup&) = delete;
    LimitedCgroup& operator=(const LimitedCgroup&) = delete;
    ~LimitedCgroup() {
        // The groups go once the processes that ran in them have ended; v1 may lag a moment.
        for (const std::filesystem::path* dir : {&child_, &parent_}) {
            if (dir->empty()) continue;
            for (int tries = 0; tries < 50 && ::rmdir(dir->c_str()) != 0 && errno == EBUSY; ++tries) ::usleep(20000);
        }
    }

    bool made() const { return made_; }
    const std::string& reason() const { return reason_; }
    // The child group's process list: writing a pid there moves that process into the group.
    std::filesystem::path procs() const { return child_ / "cgroup.procs"; }
    // Shell text that moves the shell, and so everything it starts, into the child group.
    std::string join_shell() const { return "echo $$ > '" + procs().string() + "' &&"; }
    bool join(pid_t pid) const { return write_text(procs(), std::to_string(pid) + "\n"); }
    // A new limit on the parent group for the processes already in it.
    bool set_limit(uint64_t limit_bytes) const { return write_text(limit_file_, std::to_string(limit_bytes)); }
    // The most memory the group has held since it was made (v1 memory.max_usage_in_bytes, v2
    // memory.peak, which older kernels lack), page cache included; 0 when it cannot be read.
    uint64_t peak_bytes() const {
        for (const char* name : {"memory.max_usage_in_bytes", "memory.peak"}) {
            std::ifstream in(parent_ / name);
            uint64_t bytes = 0;
            if (in >> bytes) return bytes;
        }
        return 0;
    }

    // Starts the peak over from what the group holds now (v1 memory.max_usage_in_bytes takes 0,
    // v2 memory.peak any text on kernels from 6.12 on); false where it cannot.
    bool reset_peak() const {
        return write_text(parent_ / "memory.max_usage_in_bytes", "0") || write_text(parent_ / "memory.peak", "reset");
    }

    // What the parent group holds now (v1 memory.usage_in_bytes, v2 memory.current), page cache
    // included; 0 when it cannot be read.
    uint64_t usage_bytes() const {
        for (const char* name : {"memory.usage_in_bytes", "memory.current"}) {
            std::ifstream in(parent_ / name);
            uint64_t bytes = 0;
            if (in >> bytes) return bytes;
        }
        return 0;
    }
    // A figure of the parent group's memory.stat, which holds the child's (under v2 its key, under
    // v1 the key's hierarchical "total_" twin); 0 when it cannot be read.
    uint64_t stat_bytes(const std::string& v2_key, const std::string& v1_key) const {
        const bool v1 = limit_file_.filename() == "memory.limit_in_bytes";
        std::ifstream in(parent_ / "memory.stat");
        std::string name;
        uint64_t value = 0;
        while (in >> name >> value)
            if (name == (v1 ? v1_key : v2_key)) return value;
        return 0;
    }

private:
    // The groups of earlier test processes that ended without running the destructor (a crash,
    // or an abort after a sanitizer's report). rmdir takes only a group without processes, and
    // the group of a process that is still running is left alone even while it is empty.
    static void remove_leftovers(const std::filesystem::path& own) {
        namespace fs = std::filesystem;
        const std::string prefix = "korrin_test_";
        std::vector<fs::path> left;
        std::error_code ec;
        for (fs::directory_iterator it(own, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
            char* end = nullptr;
            const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
            if (*end != '\0' || pid <= 0 || pid == ::getpid()) continue;
            if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
            left.push_back(it->path());
        }
        for (const fs::path& group : left) {
            ::rmdir((group / "job").c_str());
            ::rmdir(group.c_str());
        }
    }

    bool make(const std::filesystem::path& parent, const std::filesystem::path& child) {
        if (::mkdir(parent.c_str(), 0755) != 0) return fail("cannot make " + parent.string());
        parent_ = parent;
        if (::mkdir(child.c_str(), 0755) != 0) return fail("cannot make " + child.string());
        child_ = child;
        return true;
    }
    static bool has_memory(const std::filesystem::path& path) {
        std::ifstream in(path);
        std::string word;
        while (in >> word)
            if (word == "memory") return true;
        return false;
    }
    // One write(2) of the whole text, as the cgroup files take it.
    static bool write_text(const std::filesystem::path& path, const std::string& text) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        const int error = errno;
        ::close(fd);
        errno = error;
        return ok;
    }
    bool write(const std::filesystem::path& path, const std::string& text) {
        return write_text(path, text) || fail("cannot write " + path.string());
    }
    bool fail(const std::string& what) {
        reason_ = what + ": " + std::strerror(errno);
        return false;
    }

    std::filesystem::path parent_, child_, limit_file_;
    bool made_ = false;
    std::string reason_;
};

}  // namespace kr::test
