#pragma once
// Copying bytes out of another process's memory (the client of the service, which keeps its
// meshes there). The process is held by a pidfd opened once, while it is known to be the
// right process; a copy is trusted only when that pidfd still reports the process running
// afterwards, so a pid that was reused by an unrelated process is never read as the client.
#include <cstdint>

namespace kr::platform {

class ProcessMemory {
public:
    ProcessMemory() = default;
    ProcessMemory(const ProcessMemory&) = delete;
    ProcessMemory& operator=(const ProcessMemory&) = delete;
    ~ProcessMemory() { close(); }

    // Opens a pidfd on `pid`. Returns 0 or the errno (ESRCH for a process that is not running).
    int open(uint32_t pid);
    bool is_open() const { return pidfd_ >= 0; }
    uint32_t pid() const { return pid_; }

    // Copies `count` bytes at `address` of the process into `out` (process_vm_readv, continued
    // after partial transfers). Returns 0, or the errno of the call that stopped short, with
    // the bytes copied before it in `copied`. EPERM is the kernel refusing the read itself
    // (ptrace access mode, for example Yama's ptrace_scope 1). Safe from several threads.
    int read(uint64_t address, void* out, uint64_t count, uint64_t& copied) const;

    // False once the held process has ended (or the pidfd cannot be polled).
    bool running() const;

    void close();

private:
    int pidfd_ = -1;
    uint32_t pid_ = 0;
};

}  // namespace kr::platform
