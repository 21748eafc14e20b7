#include "core/paths.h"

#include "core/error.h"
#include "core/utf8.h"

namespace kr {

std::filesystem::path path_from_utf8(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) throw pipeline::UsageError("a path holds a NUL character");
    if (!is_valid_utf8(text)) throw pipeline::UsageError("a path is not valid UTF-8");
    return std::filesystem::path(std::string(text));
}

std::string utf8_from_wide(const std::filesystem::path& path) { return path.string(); }

}  // namespace kr
