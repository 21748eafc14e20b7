#pragma once
// Where a write to a path lands. korrin writes files by renaming a finished temporary file
// over their path, and a rename replaces a link instead of writing through it; so a path that
// is a link is followed here to the name its last link gives, as an open for writing would
// follow it, and the file is written there, leaving the link. Paths that name a stream (one of
// the process's own descriptors, a pipe, a terminal) are told apart: a stream is written into,
// never replaced.
#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/folder_walk.h"

namespace kr::platform {

struct OutputTarget {
    std::filesystem::path path;  // the name a file is written at
    int descriptor = -1;         // the descriptor the path names (of `process`, or our own), else -1
    bool stream = false;         // a descriptor, or an existing pipe or character device
    int process = 0;             // the other process whose descriptor it is; 0 for our own
    std::filesystem::path refused_link;  // the link check_output_links refused (EACCES)
    // For another process's descriptor: our own standard stream (1, 2 or 0) open for writing
    // on the same file or pipe, which a write goes through in its place; else -1.
    int own_stream = -1;
    // Another process's descriptor on a regular file that is not our own stream's and that it
    // does not append to: it writes at a position of its own, which no write of ours can move
    // past what we add, so its next write would land on it. Such a target is never written.
    bool position_apart = false;
    // An existing pipe named by its path (or a link to it), not one of the process's own
    // descriptors nor another process's.
    bool named_pipe = false;
};

// Follows the links at the end of `path` (at most 40) to the last name they give, which need
// not exist yet; a relative link text counts from the link's folder. The process's own
// streams are never followed further: /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N and
// /proc/self/fd/N by name, also at the end of a link, and any other path to the file that
// descriptor 1, 2 or 0 holds open for writing (/proc/<pid>/fd/1, a link to /proc/self/fd, the
// file standard output was sent to) by the file's device and inode. Every link met on the
// way is held to check_output_links first. Returns 0, ELOOP or EACCES.
// A descriptor link of another process (/proc/<pid>/fd/N, also reached through links or
// /proc/<pid>/task/<tid>/fd) is a stream as well and is never followed: reading it would give
// the name of the file that process writes to, and a rename there would swap the file out from
// under it. What it holds is told by the file's identity (own_stream) and, for a regular file,
// by that descriptor's flags (position_apart).
int resolve_output_target(const std::filesystem::path& path, OutputTarget& target);

// The reason a write to an output failed, for messages: for EACCES with a refused link, the
// link and the rule that refused it; else the system's text for the error.
std::string output_error_text(int error, const std::filesystem::path& refused_link);

// A stream opened by its path for writing, closed when destroyed.
class OpenStream {
public:
    OpenStream() = default;
    explicit OpenStream(int fd) : fd_(fd) {}
    OpenStream(OpenStream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    OpenStream& operator=(OpenStream&& other) noexcept;
    OpenStream(const OpenStream&) = delete;
    OpenStream& operator=(const OpenStream&) = delete;
    ~OpenStream();

    bool is_open() const { return fd_ >= 0; }
    // Writes all bytes, waiting for a slow reader. Returns 0 or the errno (write_all's answers).
    int write(const void* bytes, size_t size) const;
    // Closes it now. Returns 0 or the errno of the close (a late write error of the file system).
    int close();

private:
    int fd_ = -1;
};

// Opens the stream that write_into_stream would open by its path: another process's
// descriptor through its link, for appending, or the pipe or character device. Streams are
// opened without truncation and without waiting for a reader: a pipe that nobody reads fails
// with ENXIO instead of hanging, and a path that no longer names a pipe or device (or, through
// another process's link, a file) fails with EINVAL; a pipe reached through another process's
// descriptor, which opens without a reader, fails with EPIPE when none holds it. A target
// written through a descriptor of our own (our own stream, own_stream) leaves `stream` closed,
// and one whose position is apart fails with ESPIPE. Returns 0 or the errno. Opened before a run's work and held until its text
// is written, a pipe with no reader is found before the work, and a reader that waits for the
// pipe to open keeps waiting for the text rather than seeing the pipe close empty.
int open_stream(const OutputTarget& target, OpenStream& stream);

// Writes all bytes into the stream: its own descriptor as it stands (the bytes follow what it
// already holds); another process's descriptor through our own stream on the same file where
// there is one (own_stream), else opened through its link (open_stream), so a file it appends
// to keeps its content and its inode; or the pipe or character device. Returns 0 or the errno.
int write_into_stream(const OutputTarget& target, const void* bytes, size_t size);

// The reason opening a stream failed, for messages: a pipe that no process has open for reading
// (ENXIO, EPIPE) is said to be one, before the system's text.
std::string stream_error_text(int error, const OutputTarget& target);

}  // namespace kr::platform
