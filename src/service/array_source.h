#pragma once
// Byte sources of client meshes: the client process's own memory and its named sections.
// build_mesh copies every array out through read(), from several threads at once.
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"

namespace kr::platform {
class ProcessMemory;
}

namespace kr::service {

class SourceError : public Error {
public:
    explicit SourceError(const std::string& message) : Error(message) {}
};

class ArraySource {
public:
    virtual ~ArraySource() = default;
    // Copies `size` bytes from `offset` into `destination`, or throws SourceError. Safe to call
    // from several threads for different ranges.
    virtual void read(uint64_t offset, uint64_t size, unsigned char* destination) const = 0;
    // The bytes the source holds; 2^64 - 1 when it has no known end.
    virtual uint64_t size() const = 0;
};

// The client's memory, through the process handle the service opened at start-up (it must
// outlive the source). Throws SourceError "cannot open process " + pid + ": ..." when the
// handle is not open or its process has ended.
std::unique_ptr<ArraySource> open_process_source(const platform::ProcessMemory& process, uint32_t service_pid);

// The client's section `name` of `declared_size` bytes, read through its descriptor (never
// mapped, so a client that shrinks it meanwhile makes a read fail instead of killing the
// service). Throws SourceError when the name is refused, the section is missing, is not a
// memory object of this user, or holds fewer than declared_size bytes.
std::unique_ptr<ArraySource> open_section_source(const std::string& name, uint64_t declared_size);

// The message of a failed process read, shared with the benchmark's and tests' expectations.
std::string process_read_error(uint64_t first, uint64_t piece, uint32_t pid, int error_number, uint64_t copied,
                               uint32_t service_pid);

}  // namespace kr::service
