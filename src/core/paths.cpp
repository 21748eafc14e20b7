/*
 * Turns path text into file-system paths, picks the user's cache folder and makes the folders an
 * output file needs. Text is checked before it becomes a path. For outputs, make_parent_folders
 * reports an errno along with any refused link, and create_parent_folders turns the two into one
 * thrown message.
 */
#include "core/paths.h"

#include "core/error.h"
#include "core/utf8.h"
#include "platform/os.h"
#include "platform/output_target.h"

namespace kr {

std::filesystem::path path_from_utf8(std::string_view text) {
    // NUL is valid UTF-8, so the next check would let it through, yet a system call taking a C
    // string would stop there and open a shorter name.
    if (text.find('\0') != std::string_view::npos) throw pipeline::UsageError("a path holds a NUL character");
    if (!is_valid_utf8(text)) throw pipeline::UsageError("a path is not valid UTF-8");
    return std::filesystem::path(std::string(text));
}

std::string utf8_from_wide(const std::filesystem::path& path) { return path.string(); }

std::filesystem::path user_cache_folder() {
    const char* xdg = platform::env("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / "korrin";
    const char* home = platform::env("HOME");
    // An empty HOME counts as unset; otherwise the result would be the relative path
    // .cache/korrin, under the current folder.
    if (home && home[0] != '\0') return std::filesystem::path(home) / ".cache" / "korrin";
    return {};
}

int make_parent_folders(const std::filesystem::path& target, std::filesystem::path& refused_link,
                        std::vector<platform::MadeFolder>* made) {
    const std::filesystem::path parent = target.parent_path();
    // A bare name such as out.bin has no parent part and goes into the current folder, so there is
    // nothing to make.
    if (parent.empty()) return 0;
    // The folders are made by following the path as written: a link another user planted
    // along it must not have them made elsewhere.
    if (const int refused = platform::check_output_links(parent, &refused_link); refused != 0) return refused;
    return platform::make_folders(parent, made);
}

void create_parent_folders(const std::filesystem::path& target, std::vector<platform::MadeFolder>* made) {
    std::filesystem::path refused_link;
    if (const int error = make_parent_folders(target, refused_link, made); error != 0) {
        throw Error("cannot create the folder " + target.parent_path().string() + " for " + target.string() + ": " +
                    platform::output_error_text(error, refused_link));
    }
}

}  // namespace kr
