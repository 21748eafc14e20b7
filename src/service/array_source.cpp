// The two array sources of client meshes. The process source copies in 16 MiB pieces on the
// shared pool; the section source reads through the descriptor with pread.
#include "service/array_source.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "core/parallel.h"
#include "core/utf8.h"
#include "platform/os.h"
#include "platform/process_memory.h"
#include "platform/shared_memory.h"
#include "service/first_error.h"

namespace kr::service {
namespace {

// Size of one unit of parallel copying in ProcessSource::read. A failed copy is also reported per
// piece, so the range in its message spans at most this much.
constexpr uint64_t kProcessPiece = uint64_t{16} << 20;

// The longest result is "0x", 16 digits and the terminating zero, 19 characters, so the buffer
// cannot truncate.
std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

class ProcessSource final : public ArraySource {
public:
    ProcessSource(const platform::ProcessMemory& process, uint32_t service_pid)
        : process_(process), service_pid_(service_pid) {}

    // No end is known for an address space, so comparing a range with this value rules out next to
    // nothing; read() does its own check for wrapping.
    uint64_t size() const override { return ~uint64_t{0}; }

    // The offset is an address in the client process. When this throws, some pieces may already
    // have been written, so the destination's content is not usable.
    void read(uint64_t offset, uint64_t size, unsigned char* destination) const override {
        // Has to come first: with size 0, the size - 1 below would wrap to 2^64 - 1 and refuse
        // every offset but 0.
        if (size == 0) return;
        // Compares the last byte's distance with the room left, since offset + size itself could
        // wrap. At offset 2^64 - 16, a size of 16 passes (15 > 15 is false) and 17 is refused.
        if (size - 1 > ~uint64_t{0} - offset)
            throw SourceError("bytes " + hex(offset) + " + " + std::to_string(size) + " are outside the address space");
        // Rounded up so that a partial last piece counts: 40 MiB gives 3 pieces.
        const uint64_t pieces = (size + kProcessPiece - 1) / kProcessPiece;
        // The piece index is an int, so the count must fit in one before the cast below.
        if (pieces > 0x7fffffffu) throw SourceError("a read of " + std::to_string(size) + " bytes is too large");
        // Shared by all pieces. A failed copy is recorded here instead of thrown inside the
        // parallel loop, and is raised once the loop is over.
        FirstError failure;
        parallel_for(static_cast<int>(pieces), 0, [&](int index) {
            const uint64_t start = static_cast<uint64_t>(index) * kProcessPiece;
            // The last piece takes what remains: of 40 MiB, index 2 starts at 32 MiB and copies 8
            // MiB.
            const uint64_t piece = std::min(size - start, kProcessPiece);
            uint64_t copied = 0;
            const int error = process_.read(offset + start, destination + start, piece, copied);
            if (error != 0)
                failure.record(start,
                               process_read_error(offset + start, piece, process_.pid(), error, copied, service_pid_));
        });
        // Checked after the copies: a client that ended meanwhile may have had its pid reused,
        // and bytes of another process must never pass for the client's.
        if (!process_.running())
            throw SourceError("cannot read the memory of process " + std::to_string(process_.pid()) +
                              ": the process has ended");
        // Comes second, so a client that has ended is reported as such and not as the copy error
        // it caused.
        if (failure.failed()) throw SourceError(failure.message());
    }

private:
    const platform::ProcessMemory& process_;
    // Used only in the error text, where the client is told which pid to allow.
    uint32_t service_pid_;
};

// Owns the descriptor from construction and closes it in the destructor, which is why copying is
// deleted: two copies would close it twice.
class SectionSource final : public ArraySource {
public:
    SectionSource(int fd, uint64_t declared) : fd_(fd), declared_(declared) {}
    ~SectionSource() override { platform::close_shared_memory(fd_); }
    SectionSource(const SectionSource&) = delete;
    SectionSource& operator=(const SectionSource&) = delete;

    // The declared size, which may be less than the section really holds; read() refuses the bytes
    // beyond it.
    uint64_t size() const override { return declared_; }

    void read(uint64_t offset, uint64_t size, unsigned char* destination) const override {
        // The first test keeps the subtraction in the second from wrapping. With 100 bytes
        // declared, offset 90 and size 20 fail because 20 > 10.
        if (offset > declared_ || size > declared_ - offset)
            throw SourceError("bytes " + std::to_string(offset) + " to " + std::to_string(offset + size) +
                              " are outside the section (" + std::to_string(declared_) + " bytes)");
        const int error = platform::read_shared_memory(fd_, offset, destination, size);
        // The range was within the declared size, which the section did hold when it was opened,
        // so it must have shrunk since.
        if (error == ERANGE)
            throw SourceError("bytes " + std::to_string(offset) + " to " + std::to_string(offset + size) +
                              " are no longer in the section: the client made it smaller");
        if (error != 0)
            throw SourceError("cannot read bytes " + std::to_string(offset) + " to " + std::to_string(offset + size) +
                              " of the section: " + platform::os_error_text(error));
    }

private:
    int fd_;
    uint64_t declared_;
};

}  // namespace

std::string process_read_error(uint64_t first, uint64_t piece, uint32_t pid, int error_number, uint64_t copied,
                               uint32_t service_pid) {
    std::string message = "cannot read bytes " + hex(first) + " to " + hex(first + piece) + " of process " +
                          std::to_string(pid) + ": " + platform::os_error_text(error_number) + "; " +
                          std::to_string(copied) + " of " + std::to_string(piece) + " bytes copied";
    // Permission is the one failure the client can lift itself, so the message names the call and
    // the pid to pass.
    if (error_number == EPERM)
        message += "; the system does not let korrin read the client's memory (for example under "
                   "kernel.yama.ptrace_scope 1): the client allows it with prctl(PR_SET_PTRACER, " +
                   std::to_string(service_pid) + ")";
    return message;
}

std::unique_ptr<ArraySource> open_process_source(const platform::ProcessMemory& process, uint32_t service_pid) {
    // A handle that is not open and a process that has ended give the same "no such process" text.
    if (!process.is_open() || !process.running())
        throw SourceError("cannot open process " + std::to_string(process.pid()) + ": " +
                          platform::os_error_text(ESRCH));
    return std::make_unique<ProcessSource>(process, service_pid);
}

std::unique_ptr<ArraySource> open_section_source(const std::string& name, uint64_t declared_size) {
    // Tested before the other checks because their messages quote the name; this one leaves it
    // out.
    if (!is_valid_utf8(name)) throw SourceError("the section name is not UTF-8");
    if (!platform::is_valid_shared_memory_name(name))
        throw SourceError("cannot open the section '" + name +
                          "': a section name is 1 to 254 bytes, without '/', and not '.' or '..'");
    int fd = -1;
    // Read-only: the source only reads, and a client may hand over a section it made read-only.
    const int opened = platform::open_shared_memory(name, fd, true);
    if (opened != 0)
        throw SourceError("cannot open the section '" + name + "': " + platform::os_error_text(opened));
    platform::SharedMemoryInfo info;
    const int status = platform::shared_memory_info(fd, info);
    // The info is looked at only when the query succeeded. From here until the source takes the
    // descriptor over, each refusal has to close it first.
    if (status != 0 || !info.regular || !info.owned) {
        platform::close_shared_memory(fd);
        throw SourceError("cannot open the section '" + name + "': " +
                          (status != 0 ? platform::os_error_text(status)
                                       : std::string("it is not a shared-memory section of this user")));
    }
    // A larger section is accepted: 4096 bytes held for 4000 declared is fine, and the source then
    // exposes only the 4000.
    if (info.size < declared_size) {
        platform::close_shared_memory(fd);
        throw SourceError("the section '" + name + "' holds " + std::to_string(info.size) +
                          " bytes, fewer than the declared size " + std::to_string(declared_size));
    }
    return std::make_unique<SectionSource>(fd, declared_size);
}

}  // namespace kr::service
