#include "platform/file_owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/folder_walk.h"

namespace kr::platform {

bool is_trusted_owner(uint32_t user) { return user == 0 || user == static_cast<uint32_t>(::geteuid()); }

std::optional<uint32_t> owner_of_nearest_existing(const std::filesystem::path& path, std::filesystem::path& found) {
    // The path itself is looked up as written, its links and ".." resolved by the system; when
    // that fails it is walked name by name as the system would walk it, from the folders the
    // walk holds: a folder past a link and ".." is the one the lookup reaches, and no absolute
    // name is formed.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        found = path;
        return static_cast<uint32_t>(status.st_uid);
    }
    PathToBe to_be;
    // Only a missing name moves up: any other failure leaves the folder to fail on its own.
    if (path_to_be(path, to_be) != 0 || to_be.past_file) return std::nullopt;
    const int folder = to_be.way.back().folder.descriptor();
    const bool whole = to_be.exists && ::fstatat(folder, to_be.rest.c_str(), &status, 0) == 0;
    if (!whole && ::fstat(folder, &status) != 0) return std::nullopt;
    found = whole || to_be.spelled.empty() ? path : to_be.spelled;
    return static_cast<uint32_t>(status.st_uid);
}

}  // namespace kr::platform
