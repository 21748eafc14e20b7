/*
 * Turns the values of the home and XDG variables into one ordered list of base folders.
 * manifest_bases builds the defaults under HOME, then appends in search order through two helpers,
 * one for a single path and one for a colon-separated list. Nothing is looked up on disk, and
 * repeated folders stay in.
 */
#include "gpu/manifest_bases.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace kr::vk {

namespace {

namespace fs = std::filesystem;

void add_folders(std::vector<fs::path>& folders, const char* list, std::string_view otherwise) {
    const std::string_view text = list != nullptr && *list != '\0' ? std::string_view(list) : otherwise;
    size_t start = 0;
    while (start <= text.size()) {
        // Without a further colon find gives npos, clamped here to the text's end, so start then
        // passes size and the loop ends. "/a::/b" gives "/a", skips the empty entry at 3 and takes
        // "/b" from 4.
        const size_t end = std::min(text.find(':', start), text.size());
        if (end > start) folders.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// A single folder: $XDG_CONFIG_HOME and $XDG_DATA_HOME are one path each, not lists.
void add_folder(std::vector<fs::path>& folders, const char* folder, const std::string& otherwise) {
    const std::string_view text = folder != nullptr && *folder != '\0' ? std::string_view(folder) : otherwise;
    if (!text.empty()) folders.emplace_back(text);
}

}  // namespace

std::vector<fs::path> manifest_bases(const char* home, const char* config_home, const char* config_dirs,
                                     const char* data_home, const char* data_dirs) {
    std::vector<fs::path> bases;
    // Without HOME the per-user folders are left out, as the loader leaves them.
    const bool has_home = home != nullptr && *home != '\0';
    // An empty default makes add_folder append nothing, yet a set $XDG_CONFIG_HOME still counts
    // without HOME.
    const std::string home_config = has_home ? std::string(home) + "/.config" : std::string();
    const std::string home_data = has_home ? std::string(home) + "/.local/share" : std::string();
    add_folder(bases, config_home, home_config);
    add_folders(bases, config_dirs, "/etc/xdg");
    bases.emplace_back("/etc");
    add_folder(bases, data_home, home_data);
    add_folders(bases, data_dirs, "/usr/local/share:/usr/share");
    return bases;
}

}  // namespace kr::vk
