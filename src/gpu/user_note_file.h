#pragma once
// The files korrin keeps its notes of the driver in, in the user's cache folder: what the driver's
// shader cache holds (shader_cache_note.h) and which pages of its libraries it runs
// (driver_pages.h). A note is a shortcut for a memory figure, so one that cannot be read or
// written is no note.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kr::vk {

// The note's text; nothing for a file that is missing, not the user's (or root's), reached
// through a link another user planted, or larger than `most_bytes`.
std::optional<std::string> read_user_note(const std::filesystem::path& path, size_t most_bytes);

// Replaces the note with `text` in one step, making its folder, where the folder and the file are
// the user's; throws kr::Error where the write fails.
void write_user_note(const std::filesystem::path& path, std::string_view text);

}  // namespace kr::vk
