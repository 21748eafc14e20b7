#pragma once
// Every path arrives as UTF-8 text (an option value, a request field) and becomes a
// file-system path here, and only here.
#include <filesystem>
#include <string>
#include <string_view>

namespace kr {

// Throws pipeline::UsageError "a path holds a NUL character" or "a path is not valid UTF-8".
// The text is otherwise kept as it is: no normalisation, nothing made absolute.
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8 text for messages (paths are held as UTF-8 bytes on this platform);
// empty gives empty.
std::string utf8_from_wide(const std::filesystem::path& path);

// Creates the folder of an output file and every missing folder above it, as the EXR writer
// does for its targets, so that every output file of a command is treated alike. A link along
// the folder's path that platform::check_output_links refuses fails with EACCES. kr::Error
// "cannot create the folder " + folder + " for " + target + ": " + system text, or for a
// refused link the link and the rule (platform::output_error_text).
void create_parent_folders(const std::filesystem::path& target);

}  // namespace kr
