#include "core/paths.h"

#include "core/error.h"
#include "core/utf8.h"
#include "platform/os.h"
#include "platform/output_target.h"

namespace kr {

std::filesystem::path path_from_utf8(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) throw pipeline::UsageError("a path holds a NUL character");
    if (!is_valid_utf8(text)) throw pipeline::UsageError("a path is not valid UTF-8");
    return std::filesystem::path(std::string(text));
}

std::string utf8_from_wide(const std::filesystem::path& path) { return path.string(); }

void create_parent_folders(const std::filesystem::path& target) {
    const std::filesystem::path parent = target.parent_path();
    if (parent.empty()) return;
    std::error_code error;
    std::filesystem::path refused_link;
    // The folders are made by following the path as written: a link another user planted
    // along it must not have them made elsewhere.
    if (const int refused = platform::check_output_links(parent, &refused_link); refused != 0)
        error.assign(refused, std::generic_category());
    else
        std::filesystem::create_directories(parent, error);
    if (error) {
        throw Error("cannot create the folder " + parent.string() + " for " + target.string() + ": " +
                    platform::output_error_text(error.value(), refused_link));
    }
}

}  // namespace kr
