#pragma once
// POSIX shared-memory objects, the Linux form of the named sections a client process creates
// to exchange maps, previews, meshes and textures with korrin. korrin never creates, resizes
// or removes such an object; it opens what the client made. Every function returns 0 or an
// errno value instead of throwing, so the caller frames the message.
#include <cstdint>
#include <string>

namespace kr::platform {

// A name korrin hands to shm_open: 1 to 254 bytes, no "/", no NUL, not "." or "..". The
// object lives in one flat namespace; a name is never turned into a file path.
bool is_valid_shared_memory_name(const std::string& name);

// Opens the existing object "/" + name for reading and writing, or only for reading when
// `read_only` (an input that korrin never writes, which the client may have made read-only),
// close-on-exec, never created, symbolic links not followed. Returns 0 and the descriptor in
// `fd`, or an errno value (EINVAL for a name is_valid_shared_memory_name refuses).
int open_shared_memory(const std::string& name, int& fd, bool read_only = false);

// What fstat says about an open object.
struct SharedMemoryInfo {
    bool regular = false;       // a plain memory object, not a FIFO, socket or device
    bool owned = false;         // owned by the effective user of this process
    uint64_t size = 0;          // its current size in bytes
};
int shared_memory_info(int fd, SharedMemoryInfo& info);

// Whole reads and writes at an offset, retried through interruptions and partial transfers.
// A read that meets the object's end returns ERANGE. pwrite never raises SIGBUS, so these are
// safe even when the client shrinks the object meanwhile.
int read_shared_memory(int fd, uint64_t offset, void* out, uint64_t count);
int write_shared_memory(int fd, uint64_t offset, const void* bytes, uint64_t count);

// The bytes of [offset, offset + count), rounded out to whole pages, that lie in the object's
// holes: pages nobody has written yet. Writing into a hole makes the kernel allocate the page
// and charge it to the writer's memory (a cgroup limit included), whoever made the object; pages
// already written are charged where they were first written. Pages allocated ahead and not yet
// written (allocate_shared_memory) count only as far as the object's allocated blocks cannot
// place them inside the range, so the figure is never below what writing the range takes.
// Returns 0 or an errno value.
int shared_memory_hole_bytes(int fd, uint64_t offset, uint64_t count, uint64_t& bytes);

// Allocates the pages of [offset, offset + count) that are holes, as a write would, without
// changing a byte or the object's size. Returns 0 or an errno value (ENOSPC where the file
// system of shared memory is full; EOPNOTSUPP where it cannot allocate ahead).
int allocate_shared_memory(int fd, uint64_t offset, uint64_t count);

// Maps the first `length` bytes (length >= 1) readable and writable, shared with the client.
// Touching a mapped page beyond the object's end raises SIGBUS: callers check the size first
// and the client must not shrink an object while it is mapped.
int map_shared_memory(int fd, uint64_t length, void*& view);
void unmap_shared_memory(void* view, uint64_t length);

void close_shared_memory(int fd);

}  // namespace kr::platform
