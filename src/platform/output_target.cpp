#include "platform/output_target.h"

#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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
bool descriptor_link(const std::filesystem::path& path, int& process, int& descriptor) {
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
    return true;
}

// The kernel's rule for a link in a world-writable sticky folder (/tmp): followed only when it
// belongs to the caller or to the folder's owner.
bool may_follow(const std::filesystem::path& folder, const struct stat& link_status) {
    struct stat folder_status {};
    if (::stat(folder.c_str(), &folder_status) != 0) return true;  // the write fails on its own
    const bool shared = (folder_status.st_mode & S_ISVTX) != 0 && (folder_status.st_mode & S_IWOTH) != 0;
    return !shared || link_status.st_uid == ::geteuid() || link_status.st_uid == folder_status.st_uid;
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

// Splits a path into the names a lookup steps through, in order, "." and empty names left out.
void push_front_names(const std::filesystem::path& path, std::deque<std::string>& names) {
    std::vector<std::string> parts;
    for (const std::filesystem::path& part : path.relative_path()) {
        if (!part.empty() && part != ".") parts.push_back(part.string());
    }
    names.insert(names.begin(), parts.begin(), parts.end());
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

}  // namespace

int check_output_links(const std::filesystem::path& path, std::filesystem::path* refused_link) {
    std::error_code error;
    std::filesystem::path folder = path.is_absolute() ? path.root_path() : std::filesystem::current_path(error);
    if (error) return 0;  // the write fails on its own
    std::deque<std::string> names;
    push_front_names(path, names);
    int links = 0;
    // `folder` never holds a link: every link met is replaced by its text, so ".." is the
    // lexical parent, as it is for the kernel at that point of its walk.
    while (!names.empty()) {
        const std::string name = std::move(names.front());
        names.pop_front();
        if (name == "..") {
            folder = folder.parent_path();
            continue;
        }
        std::filesystem::path next = folder / name;
        struct stat status {};
        // A missing name ends the walk: what is made from here on is new, and holds no link.
        if (::lstat(next.c_str(), &status) != 0) return 0;
        if (!S_ISLNK(status.st_mode)) {
            folder = std::move(next);
            continue;
        }
        if (++links > kMaxLinks) return ELOOP;
        if (!may_follow(folder, status)) {
            if (refused_link) *refused_link = next;
            return EACCES;
        }
        std::string text;
        if (!read_link(next, text)) return 0;  // gone since: the write meets what is there now
        const std::filesystem::path target(text);
        if (target.is_absolute()) folder = target.root_path();
        push_front_names(target, names);
    }
    return 0;
}

int path_to_be(const std::filesystem::path& path, PathToBe& to_be) {
    to_be = PathToBe{};
    std::error_code error;
    std::filesystem::path folder = path.is_absolute() ? path.root_path() : std::filesystem::current_path(error);
    if (error) return error.value();
    std::deque<std::string> names;
    push_front_names(path, names);
    std::string& made = to_be.rest;  // the names the writer will make below `folder`, '/'-joined
    // A name missing now is made by the writer: a folder when names follow it.
    const auto make = [&](const std::string& name) {
        if (!made.empty()) made += '/';
        made += name;
        if (!names.empty()) to_be.folders.push_back({folder, made});
    };
    int links = 0;
    // As in check_output_links, `folder` never holds a link, so ".." is its lexical parent.
    while (!names.empty()) {
        std::string name = std::move(names.front());
        names.pop_front();
        if (name == "..") {
            if (made.empty()) {
                folder = folder.parent_path();
            } else {
                const size_t slash = made.rfind('/');
                made.erase(slash == std::string::npos ? 0 : slash);
            }
            continue;
        }
        if (!made.empty()) {
            make(name);
            continue;
        }
        std::filesystem::path next = folder / name;
        struct stat status {};
        if (::lstat(next.c_str(), &status) != 0) {
            make(name);
            continue;
        }
        if (names.empty() || !S_ISLNK(status.st_mode)) {
            folder = std::move(next);
            continue;
        }
        if (++links > kMaxLinks) return ELOOP;
        std::string text;
        if (!read_link(next, text)) {  // gone since: the writer will make a folder there
            make(name);
            continue;
        }
        const std::filesystem::path target(text);
        if (target.is_absolute()) folder = target.root_path();
        push_front_names(target, names);
    }
    to_be.existing = std::move(folder);
    return 0;
}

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
        if (int process = 0, fd = -1; descriptor_link(current, process, fd)) {
            target = OutputTarget{current, fd, true, process == self ? 0 : process, {}};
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
    return 0;
}

std::string output_error_text(int error, const std::filesystem::path& refused_link) {
    if (error == EACCES && !refused_link.empty())
        return "the link " + refused_link.string() +
               " belongs to another user and lies in a world-writable sticky folder, where such a link is not followed";
    return os_error_text(error);
}

int write_into_stream(const OutputTarget& target, const void* bytes, size_t size) {
    if (target.descriptor >= 0 && target.process == 0) return write_all(target.descriptor, bytes, size);
    // Another process's descriptor opens as a new description of what it holds: appending is
    // what keeps a file's earlier content, whatever the position of that process's own.
    const bool foreign = target.process != 0;
    int fd;
    do {
        fd = ::open(target.path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | (foreign ? O_APPEND : 0));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    struct stat status {};
    int error = 0;
    if (::fstat(fd, &status) != 0) {
        error = errno;
    } else if (!S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode) && !(foreign && S_ISREG(status.st_mode))) {
        error = EINVAL;
    } else {
        // Opened without waiting; written with it, so a slow reader is waited for.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) error = errno;
    }
    if (error == 0) error = write_all(fd, bytes, size);
    const int close_error = close_file(fd);
    return error != 0 ? error : close_error;
}

}  // namespace kr::platform
