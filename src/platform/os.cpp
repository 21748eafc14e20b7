#include "platform/os.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

namespace kr::platform {

std::string os_error_text(int error_number) {
    char buffer[256];
    // The GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    return std::string(text ? text : "unknown error") + " (errno " + std::to_string(error_number) + ")";
}

uint32_t process_id() { return static_cast<uint32_t>(::getpid()); }

int usable_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return CPU_COUNT(&set);
}

bool process_exists(uint32_t pid) {
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return true;  // no single process
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

int check_open_for_writing(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

size_t max_file_name_bytes(const std::filesystem::path& folder) {
    const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<size_t>(limit) : 255;
}

bool file_system_full(const std::filesystem::path& path) {
    struct statvfs status {};
    // Some file systems (FUSE ones among them) give no sizes at all: they cannot tell.
    if (::statvfs(path.c_str(), &status) != 0 || status.f_blocks == 0) return false;
    return (::geteuid() == 0 ? status.f_bfree : status.f_bavail) == 0;
}

bool is_memory_file_system_type(int64_t type) {
    // TMPFS_MAGIC and RAMFS_MAGIC of <linux/magic.h>; devtmpfs and POSIX shared memory
    // (/dev/shm) are tmpfs instances and report the same.
    constexpr int64_t kTmpfs = 0x01021994, kRamfs = static_cast<int64_t>(0x858458f6);
    // f_type is signed on some ABIs: RAMFS_MAGIC has its top bit set in 32 bits.
    const int64_t low32 = static_cast<int64_t>(static_cast<uint32_t>(type));
    return low32 == kTmpfs || low32 == kRamfs;
}

bool memory_backed_file_system(const std::filesystem::path& path) {
    // The file itself is replaced by a rename in its folder, so its folder's file system is the
    // one that keeps it, even where the name is now a link to a file elsewhere.
    std::filesystem::path at = path.parent_path();
    for (;;) {
        struct statfs status {};
        if (::statfs(at.empty() ? "." : at.c_str(), &status) == 0) return is_memory_file_system_type(status.f_type);
        if ((errno != ENOENT && errno != ENOTDIR) || at.empty()) return false;
        const std::filesystem::path up = at.parent_path();
        at = up == at ? std::filesystem::path() : up;
    }
}

void set_process_below_normal_priority() {
    // Windows' below-normal class sits between normal and idle; nice 10 is the usual match.
    ::setpriority(PRIO_PROCESS, 0, 10);
}

void set_thread_below_normal_priority() {
    // On Linux a nice value set through the thread id applies to that thread alone. Threads
    // start with their creator's nice value, which for the service is already the process's
    // below-normal 10: the thread goes a step below its own value, as Windows' below-normal
    // thread priority sits below its process class.
    const id_t thread = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, thread);
    if (now == -1 && errno != 0) return;
    ::setpriority(PRIO_PROCESS, thread, std::min(now + 5, 19));
}

const char* env(const char* name) { return std::getenv(name); }

std::vector<std::string> env_with_prefixes(std::initializer_list<std::string_view> prefixes) {
    std::vector<std::string> found;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        for (const std::string_view prefix : prefixes) {
            if (text.substr(0, prefix.size()) == prefix) {
                found.emplace_back(text);
                break;
            }
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

int check_folder_writable(const std::filesystem::path& folder) {
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int check_file_writable(const std::filesystem::path& path) {
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

bool runs_with_real_ids() { return ::getuid() == ::geteuid() && ::getgid() == ::getegid(); }

void stop_if_asked(const char* name) {
    if (std::getenv(name) != nullptr) ::raise(SIGSTOP);
}

void opt_out_of_power_throttling() {}

}  // namespace kr::platform
