#pragma once
// Every path arrives as UTF-8 text (an option value, a request field) and becomes a
// file-system path here, and only here.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/made_folders.h"

namespace kr {

// Throws pipeline::UsageError "a path holds a NUL character" or "a path is not valid UTF-8".
// The text is otherwise kept as it is: no normalisation, nothing made absolute.
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8 text for messages (paths are held as UTF-8 bytes on this platform);
// empty gives empty.
std::string utf8_from_wide(const std::filesystem::path& path);

// The user's folder for what korrin keeps between runs: $XDG_CACHE_HOME/korrin, else
// ~/.cache/korrin from HOME (a relative XDG_CACHE_HOME is ignored, as the XDG rules say); empty
// when neither is set.
std::filesystem::path user_cache_folder();

// Makes the folder of an output file and every missing folder above it, as every writer that
// makes its folders makes them: the links along the folder's path are held to
// platform::check_output_links first (a refused link gives EACCES and names itself in
// `refused_link`), then the folders are made name by name (platform::make_folders, which adds
// the folders its own mkdir created to `made` when given). Returns 0 or the errno.
int make_parent_folders(const std::filesystem::path& target, std::filesystem::path& refused_link,
                        std::vector<platform::MadeFolder>* made = nullptr);

// make_parent_folders for a writer: kr::Error "cannot create the folder " + folder + " for " +
// target + ": " + system text, or for a refused link the link and the rule
// (platform::output_error_text).
void create_parent_folders(const std::filesystem::path& target, std::vector<platform::MadeFolder>* made = nullptr);

}  // namespace kr
