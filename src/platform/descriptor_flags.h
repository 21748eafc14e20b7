#pragma once
// The open flags of another process's descriptor, as its /proc/<pid>/fdinfo/<fd> file gives
// them. A descriptor's own flags (O_APPEND above all) belong to its open file description,
// which opening the /proc/<pid>/fd/<fd> link does not share: the link opens a new description
// of the same file, so the flags can be learnt only here.
#include <filesystem>
#include <optional>
#include <string_view>

namespace kr::platform {

// The "flags:" field of an fdinfo text (octal), or nothing when the text holds no such field
// whose value is octal digits that fit an int.
std::optional<int> parse_fdinfo_flags(std::string_view fdinfo);

// The flags of descriptor `fd` in the descriptor folder `fd_folder` (/proc/<pid>/fd or
// /proc/<pid>/task/<tid>/fd, its real name), read from the fdinfo folder beside it; nothing
// when the file cannot be read or parsed.
std::optional<int> descriptor_flags(const std::filesystem::path& fd_folder, int fd);

}  // namespace kr::platform
