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
// with `regular` false; the caller closes it. Without `follow_link`, a link at the path's last
// name is not followed and the open fails (ELOOP): the file read is the one at that name.
int open_checked_for_reading(const std::filesystem::path& path, CheckedFile& file, bool follow_link = true);

void close_checked(CheckedFile& file);

// Owns the descriptor of a checked file and closes it when destroyed, so that the file checked
// stays open, and the one read, for as long as its reader holds it.
class CheckedFileHandle {
public:
    CheckedFileHandle() = default;
    explicit CheckedFileHandle(CheckedFile file) : file_(file) {}
    CheckedFileHandle(CheckedFileHandle&& other) noexcept : file_(other.file_) { other.file_ = {}; }
    CheckedFileHandle& operator=(CheckedFileHandle&& other) noexcept;
    CheckedFileHandle(const CheckedFileHandle&) = delete;
    CheckedFileHandle& operator=(const CheckedFileHandle&) = delete;
    ~CheckedFileHandle() { close_checked(file_); }

    int fd() const { return file_.fd; }
    bool regular() const { return file_.regular; }
    uint64_t size() const { return file_.size; }
    uint32_t owner() const { return file_.owner; }

private:
    CheckedFile file_;
};

// The name that opens again the very file the descriptor `fd` holds (its entry under
// /proc/self/fd), whatever has since been renamed, replaced or removed at the path it was
// opened by; `path` itself when fd is negative. Readers that open by name read a checked
// file through it, so the file checked and the file read stay one.
std::filesystem::path path_of_open_file(const std::filesystem::path& path, int fd);

}  // namespace kr::platform
