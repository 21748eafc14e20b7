#include "platform/output_target.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/descriptor_flags.h"
#include "platform/file_write.h"
#include "platform/os.h"

namespace kr::platform {
namespace {

// The kernel's own limit on the links of one lookup.
constexpr int kMaxLinks = 40;

bool all_digits(std::string_view text) {
    if (text.empty() || text.size() > 9) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The descriptor an own-stream name stands for, or -1. /proc/self/fd/N reached by reading the
// link would give the name of what the descriptor holds (a file, or "pipe:[...]"), so the
// names are told before any link is read.
int own_descriptor(const std::filesystem::path& path) {
    std::error_code ignored;
    const std::string name = std::filesystem::absolute(path, ignored).lexically_normal().string();
    if (name == "/dev/stdin") return 0;
    if (name == "/dev/stdout") return 1;
    if (name == "/dev/stderr") return 2;
    for (const std::string_view folder : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"}) {
        if (name.size() > folder.size() && name.compare(0, folder.size(), folder) == 0 &&
            all_digits(std::string_view(name).substr(folder.size())))
            return std::stoi(name.substr(folder.size()));
    }
    return -1;
}

// Where `path` names a descriptor through a process's descriptor folder (/proc/<pid>/fd, or a
// thread's /proc/<pid>/task/<tid>/fd), however the folder was spelled (/dev/fd, /proc/self/fd,
// a link to either): the process and the descriptor. The folder is told by its real name, and
// the last name is never read: it is a link to whatever the descriptor holds.
bool descriptor_link(const std::filesystem::path& path, int& process, int& descriptor, std::filesystem::path& folder_name) {
    const std::string name = path.filename().string();
    if (!all_digits(name)) return false;
    std::error_code error;
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::string folder = std::filesystem::canonical(parent, error).string();
    if (error) return false;
    // "/proc/" pid ["/task/" tid] "/fd"
    constexpr std::string_view kProc = "/proc/", kTask = "/task/", kFd = "/fd";
    if (folder.size() <= kProc.size() + kFd.size() || folder.compare(0, kProc.size(), kProc) != 0 ||
        folder.compare(folder.size() - kFd.size(), kFd.size(), kFd) != 0)
        return false;
    const std::string_view middle =
        std::string_view(folder).substr(kProc.size(), folder.size() - kProc.size() - kFd.size());
    const size_t task = middle.find(kTask);
    const std::string_view pid = middle.substr(0, task);
    if (!all_digits(pid)) return false;
    if (task != std::string_view::npos && !all_digits(middle.substr(task + kTask.size()))) return false;
    process = std::stoi(std::string(pid));
    descriptor = std::stoi(name);
    folder_name = folder;
    return true;
}

bool read_link(const std::filesystem::path& link, std::string& text) {
    text.assign(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), text.data(), text.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) < text.size()) {
            text.resize(static_cast<size_t>(n));
            return true;
        }
        text.resize(text.size() * 2);
    }
}

// The own stream (descriptor 1, 2 or 0, in that order of preference) open for writing on the
// file `path` names, or -1. A name such as /proc/<pid>/fd/1, a link to /proc/self/fd or the
// plain name of the file standard output was sent to all reach the same file, so a stream is
// told by the file's identity; reading the magic link instead would give the file's own name
// (replaced by a rename) or "pipe:[...]".
int own_stream_holding(const std::filesystem::path& path) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) return -1;
    for (const int fd : {1, 2, 0}) {
        struct stat held {};
        if (::fstat(fd, &held) != 0 || held.st_dev != file.st_dev || held.st_ino != file.st_ino) continue;
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) return fd;
    }
    return -1;
}

// Another process's descriptor is opened through its link as a new description of what it
// holds, with a position of its own. Where the file is the one behind our own stream (a
// script's standard output that it handed on to us), that stream shares the script's position
// and is written through; else only a descriptor that appends keeps the script's next write
// after ours. A pipe or device has no position to keep.
void describe_foreign(const std::filesystem::path& folder, OutputTarget& target) {
    target.own_stream = own_stream_holding(target.path);
    if (target.own_stream >= 0) return;
    struct stat file {};
    if (::stat(target.path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return;
    const std::optional<int> flags = descriptor_flags(folder, target.descriptor);
    target.position_apart = !flags || (*flags & O_APPEND) == 0;
}

// Whether `fd` is a pipe whose reading end no process holds: such a pipe polls as an error.
bool unread_pipe(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) return false;
    pollfd poll_fd{fd, POLLOUT, 0};
    return ::poll(&poll_fd, 1, 0) == 1 && (poll_fd.revents & POLLERR) != 0;
}

}  // namespace

int resolve_output_target(const std::filesystem::path& path, OutputTarget& target) {
    target = OutputTarget{path, -1, false, 0, {}};
    if (const int error = check_output_links(path, &target.refused_link); error != 0) return error;
    const int self = static_cast<int>(::getpid());
    std::filesystem::path current = path;
    for (int links = 0;; ++links) {
        if (const int fd = own_descriptor(current); fd >= 0) {
            target = OutputTarget{current, fd, true, 0, {}};
            return 0;
        }
        std::filesystem::path folder;
        if (int process = 0, fd = -1; descriptor_link(current, process, fd, folder)) {
            target = OutputTarget{current, fd, true, process == self ? 0 : process, {}};
            if (target.process != 0) describe_foreign(folder, target);
            return 0;
        }
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) break;
        if (links == kMaxLinks) return ELOOP;
        std::string text;
        if (!read_link(current, text)) break;  // gone since: the write meets what is there now
        const std::filesystem::path next(text);
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    target.path = current;
    if (const int fd = own_stream_holding(path); fd >= 0) {
        target.descriptor = fd;
        target.stream = true;
        return 0;
    }
    struct stat status {};
    target.stream = ::stat(current.c_str(), &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode));
    target.named_pipe = target.stream && S_ISFIFO(status.st_mode);
    return 0;
}

std::string output_error_text(int error, const std::filesystem::path& refused_link) {
    if (error == EACCES && !refused_link.empty())
        return "the link " + refused_link.string() +
               " belongs to another user and lies in a world-writable sticky folder, where such a link is not followed";
    return os_error_text(error);
}

OpenStream& OpenStream::operator=(OpenStream&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close_file(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

OpenStream::~OpenStream() {
    if (fd_ >= 0) close_file(fd_);
}

int OpenStream::write(const void* bytes, size_t size) const { return fd_ < 0 ? EBADF : write_all(fd_, bytes, size); }

int OpenStream::close() {
    if (fd_ < 0) return 0;
    const int error = close_file(fd_);
    fd_ = -1;
    return error;
}

int open_stream(const OutputTarget& target, OpenStream& stream) {
    stream = OpenStream();
    // An own descriptor is written where it stands, and needs no opening; but a pipe of ours
    // whose reading end is closed would end the run by SIGPIPE at the first write, after the maps.
    if (target.descriptor >= 0 && target.process == 0) return unread_pipe(target.descriptor) ? EPIPE : 0;
    if (target.own_stream >= 0) return unread_pipe(target.own_stream) ? EPIPE : 0;
    if (target.position_apart) return ESPIPE;
    // Another process's descriptor opens as a new description of what it holds: appending is
    // what keeps a file's earlier content, whatever the position of that process's own.
    const bool foreign = target.process != 0;
    int fd;
    do {
        fd = ::open(target.path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | (foreign ? O_APPEND : 0));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    OpenStream opened(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0) return errno;
    if (!S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode) && !(foreign && S_ISREG(status.st_mode))) return EINVAL;
    // The kernel refuses an open for writing without a reader (ENXIO) only for a named pipe: a
    // pipe reached through another process's descriptor opens whatever its reading end.
    if (unread_pipe(fd)) return EPIPE;
    // Opened without waiting; written with it, so a slow reader is waited for.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
    stream = std::move(opened);
    return 0;
}

int write_into_stream(const OutputTarget& target, const void* bytes, size_t size) {
    if (target.descriptor >= 0 && target.process == 0) return write_all(target.descriptor, bytes, size);
    if (target.own_stream >= 0) return write_all(target.own_stream, bytes, size);
    OpenStream stream;
    if (const int error = open_stream(target, stream); error != 0) return error;
    const int error = stream.write(bytes, size);
    const int close_error = stream.close();
    return error != 0 ? error : close_error;
}

std::string stream_error_text(int error, const OutputTarget& target) {
    struct stat status {};
    if ((error == ENXIO || error == EPIPE) && ::stat(target.path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode))
        return "no process has the pipe open for reading: " + os_error_text(error);
    return os_error_text(error);
}

}  // namespace kr::platform
