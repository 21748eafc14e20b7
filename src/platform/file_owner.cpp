#include "platform/file_owner.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::platform {

bool is_trusted_owner(uint32_t user) { return user == 0 || user == static_cast<uint32_t>(::geteuid()); }

std::optional<uint32_t> owner_of_nearest_existing(const std::filesystem::path& path, std::filesystem::path& found) {
    // The path itself is looked up as written, its links and ".." resolved by the system; when
    // that fails its folders are walked by name.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        found = path;
        return static_cast<uint32_t>(status.st_uid);
    }
    std::error_code error;
    std::filesystem::path at = std::filesystem::absolute(path, error).lexically_normal();
    if (error) return std::nullopt;
    for (;;) {
        if (::stat(at.c_str(), &status) == 0) {
            found = at;
            return static_cast<uint32_t>(status.st_uid);
        }
        // Only a missing name moves up: any other failure leaves the folder to fail on its own.
        if (errno != ENOENT || !at.has_relative_path()) return std::nullopt;
        at = at.parent_path();
    }
}

}  // namespace kr::platform
