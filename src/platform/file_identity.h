#pragma once
// What identifies one version of a file's content cheaply, for caches keyed by a source file.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace kr::platform {

struct FileIdentity {
    uint64_t size = 0;
    int64_t write_time = 0;   // last write, 100-ns intervals since 1601-01-01 UTC
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t change_time = 0;  // last status change, same unit and epoch as write_time
    bool regular = false;     // a regular file (not a folder, pipe, device or socket)
};

// The identity of the file `path` names, following links; nothing when it cannot be read.
// The change time moves whenever the content is written or the write time is set back by
// hand, and a file replaced by rename gets a new inode, so together they catch the edits
// that keep size and write time alike.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace kr::platform
