#include "platform/folder_walk.h"

#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kr::platform {
namespace {

// The kernel's own limit on the links of one lookup.
constexpr int kMaxLinks = 40;

// A walk that makes folders starts again from the deepest folder still there each time one it
// stood in was removed: only another process's removal (another run's output check removing the
// empty folder it made) sends it back, so this bound is only met beside a loop that removes the
// folders for ever.
constexpr int kVanishedRounds = 1000;

// `mode` is the permission of a file the open makes (O_CREAT), less the umask: openat reads it
// whenever it may make one, and without it takes whatever lies where the argument would be.
int create_at(int at, const char* name, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::openat(at, name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// An open that never makes a file.
int open_at(int at, const char* name, int flags) {
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {  // O_TMPFILE holds O_DIRECTORY
        errno = EINVAL;
        return -1;
    }
    return create_at(at, name, flags, 0);
}

FileId identity(const struct stat& status) {
    return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

// A folder `name` below `at` as a walk steps into it: never through a link at that name.
int open_folder(int at, const std::string& name, HeldFolder& folder, FileId& id) {
    const int fd = open_at(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return errno;
    HeldFolder held(fd);
    if (const int error = identity_of(fd, id); error != 0) return error;
    folder = std::move(held);
    return 0;
}

bool entered_by_name(const std::string& step) { return step != "." && step != ".." && step != "/"; }

// The folders one walk went through, each held, the current one last. ".." after a folder that
// was entered by its name goes back to the folder it was entered from, so the way stays as
// long as the folders are deep, whatever the path's text repeats.
class Walk {
public:
    explicit Walk(std::vector<PathToBe::Step>& way) : way_(way) {}

    int start(bool absolute) {
        way_.clear();
        return push(absolute ? "/" : ".", AT_FDCWD);
    }
    int restart_at_root() { return start(true); }
    int folder() const { return way_.back().folder.descriptor(); }
    const FileId& id() const { return way_.back().id; }

    // The name's own status, a link's not followed.
    int look(const std::string& name, struct stat& status) const {
        return ::fstatat(folder(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    }
    int enter(const std::string& name) { return push(name, folder()); }
    int up() {
        if (way_.size() > 1 && entered_by_name(way_.back().name)) {
            way_.pop_back();
            return 0;
        }
        HeldFolder parent;
        FileId id;
        if (const int error = open_folder(folder(), "..", parent, id); error != 0) return error;
        if (id != this->id()) way_.push_back({"..", std::move(parent), id});  // the root's parent is the root
        return 0;
    }
    int read_link(const std::string& name, std::string& text) const {
        text.assign(256, '\0');
        for (;;) {
            const ssize_t n = ::readlinkat(folder(), name.c_str(), text.data(), text.size());
            if (n < 0) return errno;
            if (static_cast<size_t>(n) < text.size()) {
                text.resize(static_cast<size_t>(n));
                return 0;
            }
            text.resize(text.size() * 2);
        }
    }

private:
    int push(const std::string& name, int at) {
        HeldFolder folder;
        FileId id;
        if (const int error = open_folder(at, name, folder, id); error != 0) return error;
        way_.push_back({name, std::move(folder), id});
        return 0;
    }
    std::vector<PathToBe::Step>& way_;
};

// One name of a walk, and whether the path as written holds it (else a link's text does).
struct Name {
    std::string text;
    bool given = false;
};

// Splits a path into the names a lookup steps through, in order, "." and empty names left out.
void push_front_names(const std::filesystem::path& path, std::deque<Name>& names, bool given) {
    std::vector<Name> parts;
    for (const std::filesystem::path& part : path.relative_path()) {
        if (!part.empty() && part != ".") parts.push_back({part.string(), given});
    }
    names.insert(names.begin(), parts.begin(), parts.end());
}

// The kernel's rule for a link in a world-writable sticky folder (/tmp): followed only when it
// belongs to the caller or to the folder's owner.
bool may_follow(int folder, const struct stat& link_status) {
    struct stat folder_status {};
    if (::fstat(folder, &folder_status) != 0) return true;  // the write fails on its own
    const bool shared = (folder_status.st_mode & S_ISVTX) != 0 && (folder_status.st_mode & S_IWOTH) != 0;
    return !shared || link_status.st_uid == ::geteuid() || link_status.st_uid == folder_status.st_uid;
}

// Whether the folder held was removed (its last name gone): nothing can be made in it any more.
bool removed(const HeldFolder& folder) {
    struct stat status {};
    return ::fstat(folder.descriptor(), &status) == 0 && status.st_nlink == 0;
}

// A step of a walk taken again from `at`: a name as a plain folder, never a link. With `make`, a
// missing name is made a new folder first (one made by another process meanwhile is taken as
// found; one it removes again at once is made again). ENOENT then means `at` was removed.
int step_again(HeldFolder& at, const std::string& step, bool make) {
    if (step == ".") return 0;
    HeldFolder next;
    FileId id;
    int error = step == "/" ? open_folder(AT_FDCWD, "/", next, id) : open_folder(at.descriptor(), step, next, id);
    for (int round = 0; error == ENOENT && make && entered_by_name(step) && round < kVanishedRounds; ++round) {
        if (::mkdirat(at.descriptor(), step.c_str(), 0777) != 0 && errno != EEXIST) return errno;
        error = open_folder(at.descriptor(), step, next, id);
    }
    if (error != 0) return error;
    at = std::move(next);
    return 0;
}

}  // namespace

HeldFolder::~HeldFolder() {
    if (fd_ >= 0) ::close(fd_);
}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

int check_output_links(const std::filesystem::path& path, std::filesystem::path* refused_link) {
    std::vector<PathToBe::Step> way;
    Walk walk(way);
    if (walk.start(path.is_absolute()) != 0) return 0;  // the write fails on its own
    // The walk's place as text, only to name a refused link: the walk itself never uses it.
    std::error_code error;
    std::filesystem::path shown = path.is_absolute() ? path.root_path() : std::filesystem::current_path(error);
    std::deque<Name> names;
    push_front_names(path, names, true);
    int links = 0;
    while (!names.empty()) {
        const std::string name = std::move(names.front().text);
        names.pop_front();
        if (name == "..") {
            if (walk.up() != 0) return 0;
            shown = shown.parent_path();
            continue;
        }
        struct stat status {};
        // A missing name ends the walk: what is made from here on is new, and holds no link.
        // Any other failure the write meets on its own.
        if (walk.look(name, status) != 0) return 0;
        if (!S_ISLNK(status.st_mode)) {
            if (names.empty() || walk.enter(name) != 0) return 0;
            shown /= name;
            continue;
        }
        if (++links > kMaxLinks) return ELOOP;
        if (!may_follow(walk.folder(), status)) {
            if (refused_link) *refused_link = shown / name;
            return EACCES;
        }
        std::string text;
        if (walk.read_link(name, text) != 0) return 0;  // gone since: the write meets what is there now
        const std::filesystem::path target(text);
        if (target.is_absolute()) {
            if (walk.restart_at_root() != 0) return 0;
            shown = target.root_path();
        }
        push_front_names(target, names, false);
    }
    return 0;
}

namespace {

// The index in `to_be.bases` of the existing folder `id`, held once however many new folders
// are made below it; kNoBase when it cannot be held again.
size_t hold_base(PathToBe& to_be, int folder, const FileId& id) {
    for (size_t base = 0; base < to_be.bases.size(); ++base)
        if (to_be.bases[base].id == id) return base;
    PathToBe::Step held{".", {}, {}};
    if (open_folder(folder, ".", held.folder, held.id) != 0) return PathToBe::kNoBase;
    to_be.bases.push_back(std::move(held));
    return to_be.bases.size() - 1;
}

// The new folders `to_be` passes through made where the path as written passes ("x" of "x/../n",
// which the kernel's lookup of that path needs), each from the folder it was to be made below
// while that is there. Those the file goes into are made again on the way to it. Returns 0, or
// ENOTDIR or ELOOP where a link or a file stands at one now; a folder that cannot be made is
// left to the lookups that need it.
int make_passed_folders(const PathToBe& to_be) {
    for (const PathToBe::Below& passed : to_be.folders) {
        if (passed.base >= to_be.bases.size() || removed(to_be.bases[passed.base].folder)) continue;
        HeldFolder at;
        FileId id;
        if (open_folder(to_be.bases[passed.base].folder.descriptor(), ".", at, id) != 0) continue;
        for (size_t begin = 0; begin != std::string::npos;) {
            const size_t slash = passed.names.find('/', begin);
            const std::string name = slash == std::string::npos ? passed.names.substr(begin)
                                                                 : passed.names.substr(begin, slash - begin);
            const int error = step_again(at, name, true);
            if (error == ENOTDIR || error == ELOOP) return error;
            if (error != 0) break;
            begin = slash == std::string::npos ? slash : slash + 1;
        }
    }
    return 0;
}

}  // namespace

int path_to_be(const std::filesystem::path& path, PathToBe& to_be) {
    to_be = PathToBe{};
    Walk walk(to_be.way);
    if (const int error = walk.start(path.is_absolute()); error != 0) return error;
    std::deque<Name> names;
    push_front_names(path, names, true);
    std::string& made = to_be.rest;  // the names the writer will make below the walk's folder
    std::vector<bool> made_given;    // whether the path as written holds each of them
    // A file the path passes through as if it were a folder: the names after it are taken as
    // text below it, and ".." leaves it again, as they are for a new folder.
    FileId past_file;
    // The path as written with the new folders and the ".." that leave them taken out.
    std::vector<std::string> spelled;
    bool spells = true, left_out = false;
    // A name missing now is made by the writer: a folder when names follow it.
    const auto make = [&](const Name& name) {
        if (!made.empty()) made += '/';
        made += name.text;
        made_given.push_back(name.given);
        spells = spells && name.given;
        if (names.empty()) return;
        if (to_be.past_file) {
            to_be.folders.push_back({past_file, made, PathToBe::kNoBase});
            return;
        }
        to_be.folders.push_back({walk.id(), made, hold_base(to_be, walk.folder(), walk.id())});
    };
    int links = 0;
    while (!names.empty()) {
        const Name name = std::move(names.front());
        names.pop_front();
        if (name.text == "..") {
            if (made.empty() && to_be.past_file) {
                to_be.past_file = false;
                spells = false;
                continue;
            }
            if (made.empty()) {
                if (const int error = walk.up(); error != 0) return error;
                if (name.given) spelled.push_back(name.text);
                continue;
            }
            const size_t slash = made.rfind('/');
            made.erase(slash == std::string::npos ? 0 : slash);
            spells = spells && name.given && made_given.back();
            made_given.pop_back();
            left_out = true;
            continue;
        }
        if (!made.empty() || to_be.past_file) {
            make(name);
            continue;
        }
        struct stat status {};
        if (const int error = walk.look(name.text, status); error != 0) {
            if (error != ENOENT) return error;
            make(name);
            continue;
        }
        // The file's name: looked at as itself, a link at the end left for the writer's rules.
        if (names.empty()) {
            made = name.text;
            to_be.exists = true;
            to_be.file = identity(status);
            to_be.regular = S_ISREG(status.st_mode);
            to_be.link = S_ISLNK(status.st_mode);
            spelled.push_back(name.text);
            break;
        }
        if (!S_ISLNK(status.st_mode)) {
            if (!S_ISDIR(status.st_mode)) {
                to_be.past_file = true;
                past_file = identity(status);
                continue;
            }
            const int error = walk.enter(name.text);
            if (error == ENOENT) {  // gone since: the writer makes a folder there
                make(name);
                continue;
            }
            if (error != 0) return error;
            if (name.given) spelled.push_back(name.text);
            continue;
        }
        if (++links > kMaxLinks) return ELOOP;
        std::string text;
        if (const int error = walk.read_link(name.text, text); error != 0) {
            if (error != ENOENT) return error;
            make(name);
            continue;
        }
        if (name.given) spelled.push_back(name.text);
        const std::filesystem::path target(text);
        if (target.is_absolute()) {
            if (const int error = walk.restart_at_root(); error != 0) return error;
        }
        push_front_names(target, names, false);
    }
    to_be.existing = to_be.past_file ? past_file : walk.id();
    to_be.left_out = left_out;
    if (spells && !to_be.past_file) {
        std::filesystem::path written = path.is_absolute() ? path.root_path() : std::filesystem::path();
        for (const std::string& name : spelled) written /= name;
        to_be.spelled = written.empty() ? std::filesystem::path(".") : std::move(written);
    }
    return 0;
}

int reach_again(const PathToBe& to_be, HeldFolder& folder, std::string& name, bool make) {
    if (to_be.past_file) return ENOTDIR;
    if (to_be.rest.empty()) return EISDIR;
    std::vector<std::string> below;  // the new folders' names, then the file's
    for (size_t begin = 0;;) {
        const size_t slash = to_be.rest.find('/', begin);
        below.push_back(to_be.rest.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin));
        if (slash == std::string::npos) break;
        begin = slash + 1;
    }
    if (make)
        if (const int error = make_passed_folders(to_be); error != 0) return error;
    for (int round = 0; round < kVanishedRounds; ++round) {
        // The deepest folder of the way that still exists; those after it are reached at their names.
        size_t from = to_be.way.size();
        for (; from > 0; --from)
            if (!removed(to_be.way[from - 1].folder)) break;
        if (from == 0) return ENOENT;
        HeldFolder at;
        FileId id;
        int error = open_folder(to_be.way[from - 1].folder.descriptor(), ".", at, id);
        if (error == ENOENT) continue;  // removed since it was looked at
        if (error != 0) return error;
        for (size_t step = from; step < to_be.way.size() && error == 0; ++step)
            error = step_again(at, to_be.way[step].name, make);
        for (size_t step = 0; step + 1 < below.size() && error == 0; ++step) error = step_again(at, below[step], make);
        // A folder made or found on the way removed before the next was made in it: from the
        // deepest one still there again.
        if (error == ENOENT && make && removed(at)) continue;
        if (error != 0) return error;
        name = below.back();
        folder = std::move(at);
        return 0;
    }
    return ENOENT;
}

int open_folder_of(const std::filesystem::path& file, HeldFolder& folder) {
    const std::filesystem::path parent = file.parent_path();
    const int fd = open_at(AT_FDCWD, parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY);
    if (fd < 0) return errno;
    folder = HeldFolder(fd);
    return 0;
}

bool folder_removed(const HeldFolder& folder) { return removed(folder); }

int identity_in(const HeldFolder& folder, const std::string& name, FileId& id) {
    struct stat status {};
    if (::fstatat(folder.descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    id = identity(status);
    return 0;
}

bool marked_read_only_in(const HeldFolder& folder, const std::string& name) {
    struct stat status {};
    if (::fstatat(folder.descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return S_ISREG(status.st_mode) && (status.st_mode & S_IWUSR) == 0;
}

int identity_of(int descriptor, FileId& id) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return errno;
    id = identity(status);
    return 0;
}

int replace_file_in(const HeldFolder& folder, const std::string& from, const std::string& to) {
    return ::renameat(folder.descriptor(), from.c_str(), folder.descriptor(), to.c_str()) == 0 ? 0 : errno;
}

int create_new_file_in(const HeldFolder& folder, const std::string& name) {
    return create_at(folder.descriptor(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
}

int remove_file_in(const HeldFolder& folder, const std::string& name, const FileId& id) {
    FileId found;
    if (const int error = identity_in(folder, name, found); error != 0) return error;
    if (found != id) return ENOENT;
    return ::unlinkat(folder.descriptor(), name.c_str(), 0) == 0 ? 0 : errno;
}

std::FILE* open_empty_in(const HeldFolder& folder, const std::string& name) {
    // Opened without waiting, so a pipe put there since is refused rather than waited on.
    const int fd =
        create_at(folder.descriptor(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) return nullptr;
    struct stat status {};
    int error = ::fstat(fd, &status) != 0 ? errno : S_ISREG(status.st_mode) ? 0 : EINVAL;
    if (error == 0 && (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, O_RDWR) != 0)) error = errno;
    std::FILE* stream = error == 0 ? ::fdopen(fd, "w+b") : nullptr;
    if (stream) return stream;
    if (error == 0) error = errno;
    ::close(fd);
    errno = error;
    return nullptr;
}

}  // namespace kr::platform
