#pragma once
// Writing a file through its descriptor to the disk: the steps of korrin's atomic writes that
// talk to the system (a file created by create_new_file, or a stdio stream, is filled, synced,
// closed and then renamed over its target). Each returns 0 or the errno of the failure, so
// that callers keep their own messages.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kr::platform {

// write_all's answer when the system accepted no bytes yet reported no error.
constexpr int kWroteNothing = -1;

// Writes all `size` bytes at the descriptor's position, in pieces the system takes whole,
// retrying writes that a signal interrupted. Returns 0 when every byte is written, else the
// errno of the failed write or kWroteNothing.
int write_all(int fd, const void* bytes, size_t size);

// The reason a write failed, for messages: the system's text for the errno (os_error_text), or,
// for kWroteNothing, "the system accepted no data".
std::string write_error_text(int error);

// Writes all `size` bytes at `offset` without moving the descriptor's position (a length a
// file format puts before data whose size is known only later). Returns as write_all.
int write_all_at(int fd, uint64_t offset, const void* bytes, size_t size);

// Forces the file's data to the disk. Returns 0 or the errno.
int sync_to_disk(int fd);

// Empties the stream's buffer into the file and forces the file's data to the disk; the stream
// stays open. Returns 0 or the errno.
int sync_to_disk(std::FILE* stream);

// Closes the descriptor, which is released even when this reports an error (a late write
// error of the file system). Returns 0 or the errno.
int close_file(int fd);

}  // namespace kr::platform
