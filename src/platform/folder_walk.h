#pragma once
// Paths walked name by name from folders held open, as the kernel's lookup walks them. A walk
// never forms an absolute name, so only each name's own length matters, never the length of the
// folder it lies in (a name that passes PATH_MAX only there is still walked); and what a walk
// held can be reached again later from those folders, not from names another process may have
// turned into links since.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace kr::platform {

struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileId& o) const { return device == o.device && inode == o.inode; }
    bool operator!=(const FileId& o) const { return !(*this == o); }
};

// A folder held open by a descriptor that only locates it (O_PATH); closed with the object.
class HeldFolder {
public:
    HeldFolder() = default;
    explicit HeldFolder(int descriptor) : fd_(descriptor) {}
    ~HeldFolder();
    HeldFolder(HeldFolder&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    int descriptor() const { return fd_; }
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Walks `path` as the kernel's lookup does, name by name, and holds every link it meets, in
// the folders as at the end, to the rule the kernel applies when it opens a file: a link in a
// world-writable sticky folder (/tmp) is followed only when it belongs to the caller or to the
// folder's owner, so that a link another user planted anywhere along the path never sends a
// write, or the folders made for it, elsewhere. The walk ends at the first name that does not
// exist. Returns 0, ELOOP (more than 40 links) or EACCES, and then the refused link's path in
// `refused_link` when one is given.
int check_output_links(const std::filesystem::path& path, std::filesystem::path* refused_link = nullptr);

// Where a path will lead once its writer has made the missing folders on its way, which it
// makes name by name as new, plain folders. The longest leading part that exists is walked as
// the kernel's lookup walks it (links followed, ".." the parent of where the name before it
// led), and the names after it are applied as text: "." drops out and ".." removes the name
// before it, since a folder made there holds nothing but what the path makes. Only a name that
// is missing (ENOENT) is to be made; any other failure to look at one ends the walk with its
// errno.
struct PathToBe {
    // A folder the walk went through: entered by `name` from the step before it, or ".." (its
    // parent), "/" (the root) or "." (the current folder, where a relative walk starts).
    struct Step {
        std::string name;
        HeldFolder folder;
        FileId id;
    };
    // A new folder the path passes through: the existing folder it is made below and the names
    // below that ("x/../n" passes through "x"), and where that folder is held in `bases`.
    static constexpr size_t kNoBase = static_cast<size_t>(-1);
    struct Below {
        FileId existing;
        std::string names;
        size_t base = kNoBase;
    };
    std::vector<Step> way;  // from where the walk started to the deepest existing folder on it
    FileId existing;        // that last folder, or the file `past_file` names
    // The names below it, '/'-joined: the new folders, then the file's name. Empty when the
    // path ends at a folder that exists ("x/..", ".").
    std::string rest;
    // The path passes through an existing file as if it were a folder ("x.png/n.png" beside
    // the file "x.png"): `existing` is that file and `rest` the names below it. No writer
    // makes a file there.
    bool past_file = false;
    // The file's name exists in that folder now (`rest` is then that name alone): its own
    // identity and kind, a link's own and not followed.
    bool exists = false;
    FileId file;
    bool regular = false;
    bool link = false;
    std::vector<Below> folders;  // in the order they are made
    std::vector<Step> bases;     // the existing folders they are made below, each held once
    // The path as written without its new folders and the ".." that leave them, as far as it
    // exists: to the file's name when it `exists`, else to `existing`. The kernel's lookup takes
    // it there now ("new/../l.obj" gives "l.obj", "a/new/f" gives "a"). Empty where a new
    // folder's name comes from a link's text (no writer makes that folder) or `past_file`.
    std::filesystem::path spelled;
    bool left_out = false;  // new folders were taken out of `spelled`
};

// Returns 0, ELOOP (more than 40 links) or the errno that stopped the walk.
int path_to_be(const std::filesystem::path& path, PathToBe& to_be);

// The folder `to_be`'s file goes into, reached again now: from the deepest folder of its way
// that still exists, by the names after it, then into the new folders, none of them through a
// link. A folder of the way that was removed and made again at its name (another run's output
// check removes the empty folders it made) is reached at that name. Returns 0 with the folder
// in `folder` and the file's name in `name`; ENOENT when a name on the way is missing; ENOTDIR
// or ELOOP when one is a link or a file now (or was one, `past_file`); EISDIR when the path
// names no file.
// With `make`, every missing folder on the way, of the way or new, is made as a new, plain folder
// (mkdir's errno when it cannot be), as a writer makes its folders, those the path only passes
// through ("x" of "x/../n") first, and a folder the walk stood
// in that is removed before the next one is made in it has the walk go on from the deepest folder
// still there: nothing is made through a link put on the way, and ENOENT means that no folder of
// the way is left.
int reach_again(const PathToBe& to_be, HeldFolder& folder, std::string& name, bool make = false);

// The folder the file `path` would be made in, held: its path's folder as the kernel's lookup
// reaches it now, links followed. Returns 0 or the errno.
int open_folder_of(const std::filesystem::path& path, HeldFolder& folder);

// Whether the folder held was removed since (another run's output check removing the empty folder
// it made): nothing can be made in it any more.
bool folder_removed(const HeldFolder& folder);

// The identity of `name` in `folder`, or of the file `descriptor` holds: its own, links not
// followed. Returns 0 or the errno.
int identity_in(const HeldFolder& folder, const std::string& name, FileId& id);
int identity_of(int descriptor, FileId& id);

// Whether `name` in `folder` is a regular file its owner may not write (its own mode, a link's
// never followed): a file marked read-only, as version-control workspaces mark the files that
// are not checked out. False when nothing of that name is there.
bool marked_read_only_in(const HeldFolder& folder, const std::string& name);

// Moves `from` over `to`, both names in `folder`. Returns 0 or the errno.
int replace_file_in(const HeldFolder& folder, const std::string& from, const std::string& to);

// Makes the file `name` in `folder`, only when nothing of that name exists there (a link counts
// as existing and is never followed), with mode 0644 less the umask. Returns a descriptor open
// for writing, or -1 with errno set.
int create_new_file_in(const HeldFolder& folder, const std::string& name);

// Removes `name` from `folder` while it is still the file `id`. Returns 0, ENOENT when it is
// gone or another file stands there, or the errno.
int remove_file_in(const HeldFolder& folder, const std::string& name, const FileId& id);

// Opens the regular file `name` in `folder` for reading and writing, made when missing (mode
// 0666 less the umask) and emptied when not, never through a link at that name. Returns the
// stream, or null with errno set (EINVAL for a file that is not a regular one).
std::FILE* open_empty_in(const HeldFolder& folder, const std::string& name);

}  // namespace kr::platform
