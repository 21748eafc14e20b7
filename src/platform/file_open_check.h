#pragma once
// Opening a file that must be a regular file, without letting the open itself hang or touch a
// device: O_NONBLOCK keeps a FIFO from waiting for a writer, O_NOCTTY keeps a terminal from
// becoming the controlling one, and the type is then read from the open descriptor, so the
// check and the file checked are one.
#include <cstdint>
#include <filesystem>

namespace kr::platform {

struct CheckedFile {
    int fd = -1;
    bool regular = false;
    uint64_t size = 0;
    uint32_t owner = 0;  // the user the file belongs to
};

// Returns 0 and the open descriptor with its type and size, or the errno of the open or the
// fstat (nothing then stays open). A descriptor that is not a regular file is returned open
// with `regular` false; the caller closes it.
int open_checked_for_reading(const std::filesystem::path& path, CheckedFile& file);

void close_checked(CheckedFile& file);

// The name that opens again the very file the descriptor `fd` holds (its entry under
// /proc/self/fd), whatever has since been renamed, replaced or removed at the path it was
// opened by; `path` itself when fd is negative. Readers that open by name read a checked
// file through it, so the file checked and the file read stay one.
std::filesystem::path path_of_open_file(const std::filesystem::path& path, int fd);

}  // namespace kr::platform
