// check_mesh_path: device paths and names refused by their text, then the path opened without
// blocking and its type taken from the open descriptor, which the read then uses.
#include "service/mesh_file_check.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/error.h"
#include "platform/file_open_check.h"
#include "platform/os.h"

namespace kr::service {
namespace {

// The last component, split at either separator: a Windows path keeps its meaning in messages.
std::string file_name_part(const std::string& text) {
    const size_t slash = text.find_last_of("/\\");
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool is_device_name(const std::string& name) {
    std::string stem = name.substr(0, name.find(':'));
    const size_t dot = stem.find_last_of('.');
    if (dot != std::string::npos && dot != 0) stem.resize(dot);
    for (char& c : stem)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.pop_back();
    static const std::array<std::string_view, 7> kNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
    if (std::find(kNames.begin(), kNames.end(), stem) != kNames.end()) return true;
    return stem.size() == 4 && (starts_with(stem, "COM") || starts_with(stem, "LPT")) && stem[3] >= '0' &&
           stem[3] <= '9';
}

}  // namespace

bool is_mesh_file_type(std::filesystem::file_type type) {
    return type != std::filesystem::file_type::none && type != std::filesystem::file_type::not_found;
}

CheckedMeshFile check_mesh_path(const std::filesystem::path& path) {
    const std::string text = path.string();
    const std::string name = file_name_part(text);
    if (starts_with(text, "\\\\.\\") || starts_with(text, "//./") || starts_with(text, "\\\\?\\GLOBALROOT"))
        throw Error("not a mesh file (a device path): " + name);
    if (is_device_name(name)) throw Error("not a mesh file (a device name): " + name);
    platform::CheckedFile opened;
    if (const int error = platform::open_checked_for_reading(path, opened); error != 0)
        throw Error("cannot open mesh file: " + text + ": " + platform::os_error_text(error));
    CheckedMeshFile file(opened);
    if (!opened.regular) throw Error("not a mesh file (not a regular file): " + text);
    return file;
}

}  // namespace kr::service
