#pragma once
// Where a write to a path lands. korrin writes files by renaming a finished temporary file
// over their path, and a rename replaces a link instead of writing through it; so a path that
// is a link is followed here to the name its last link gives, as an open for writing would
// follow it, and the file is written there, leaving the link. Paths that name a stream (one of
// the process's own descriptors, a pipe, a terminal) are told apart: a stream is written into,
// never replaced.
#include <cstddef>
#include <filesystem>

namespace kr::platform {

struct OutputTarget {
    std::filesystem::path path;  // the name a file is written at
    int descriptor = -1;         // the process's own descriptor the path names, else -1
    bool stream = false;         // an own descriptor, or an existing pipe or character device
};

// Follows the links at the end of `path` (at most 40) to the last name they give, which need
// not exist yet; a relative link text counts from the link's folder. The process's own
// streams are never followed further: /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N and
// /proc/self/fd/N by name, also at the end of a link, and any other path to the file that
// descriptor 1, 2 or 0 holds open for writing (/proc/<pid>/fd/1, a link to /proc/self/fd, the
// file standard output was sent to) by the file's device and inode. Every link met on the
// way is held to check_output_links first. Returns 0, ELOOP or EACCES.
int resolve_output_target(const std::filesystem::path& path, OutputTarget& target);

// Walks `path` as the kernel's lookup does, name by name, and holds every link it meets, in
// the folders as at the end, to the rule the kernel applies when it opens a file: a link in a
// world-writable sticky folder (/tmp) is followed only when it belongs to the caller or to the
// folder's owner, so that a link another user planted anywhere along the path never sends a
// write, or the folders made for it, elsewhere. The walk ends at the first name that does not
// exist. Returns 0, ELOOP (more than 40 links) or EACCES.
int check_output_links(const std::filesystem::path& path);

// Writes all bytes into the stream: its own descriptor as it stands (the bytes follow what it
// already holds), or the pipe or character device, opened without truncation and without
// waiting for a reader: a pipe that nobody reads fails with ENXIO instead of hanging, and a
// path that no longer names a pipe or device fails with EINVAL. Returns 0 or the errno.
int write_into_stream(const OutputTarget& target, const void* bytes, size_t size);

}  // namespace kr::platform
