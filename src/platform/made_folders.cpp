#include "platform/made_folders.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::platform {
namespace {

// A walk starts again only after a folder on the way was removed between its look at it and
// its mkdir below it, by another process (another run's output check removing the empty folder
// it made): runs into one new folder all make theirs however their checks fall, and this bound
// is only met beside a loop that removes the folders for ever.
constexpr int kWalks = 1000;

// One walk along the path. ENOENT means a part the walk had just found or made is gone: the part
// above a failed mkdir, or the part a mkdir found there.
int make_along(const std::filesystem::path& folder, std::vector<MadeFolder>* made) {
    std::filesystem::path part;
    for (const std::filesystem::path& name : folder) {
        part /= name;
        if (name.empty() || name == folder.root_path()) continue;
        if (::mkdir(part.c_str(), 0777) == 0) {
            // Noted at once: the identity is what tells this folder from one made later under
            // the same name.
            struct stat status {};
            if (made && ::lstat(part.c_str(), &status) == 0)
                made->push_back({part, static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)});
            continue;
        }
        if (errno != EEXIST) return errno;
        struct stat status {};
        if (::stat(part.c_str(), &status) != 0) {
            if (errno != ENOENT) return errno;
            // Nothing at the name any more: the folder the mkdir met was removed since, as
            // when a mkdir below it fails. Only a link that leads nowhere stands there still.
            return ::lstat(part.c_str(), &status) == 0 ? EEXIST : ENOENT;
        }
        if (!S_ISDIR(status.st_mode)) return ENOTDIR;
    }
    return 0;
}

}  // namespace

int make_folders(const std::filesystem::path& folder, std::vector<MadeFolder>* made) {
    int error = 0;
    for (int walk = 0; walk < kWalks; ++walk) {
        error = make_along(folder, made);
        if (error != ENOENT) return error;
    }
    return error;
}

bool remove_made_folder(const MadeFolder& folder) {
    struct stat status {};
    if (::lstat(folder.path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    if (static_cast<uint64_t>(status.st_dev) != folder.device || static_cast<uint64_t>(status.st_ino) != folder.inode)
        return false;
    return ::rmdir(folder.path.c_str()) == 0;
}

}  // namespace kr::platform
