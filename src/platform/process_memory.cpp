#include "platform/process_memory.h"

#include <cerrno>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kr::platform {

int ProcessMemory::open(uint32_t pid) {
    close();
    if (pid == 0 || pid > 0x7fffffffu) return ESRCH;
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
    if (fd < 0) return errno;
    pidfd_ = static_cast<int>(fd);
    pid_ = pid;
    return 0;
}

int ProcessMemory::read(uint64_t address, void* out, uint64_t count, uint64_t& copied) const {
    copied = 0;
    if (pidfd_ < 0) return ESRCH;
    auto* cursor = static_cast<unsigned char*>(out);
    while (copied < count) {
        // One call moves at most about 2 GiB; the callers ask for far less.
        const uint64_t left = count - copied;
        const size_t piece = left > (1u << 30) ? (1u << 30) : static_cast<size_t>(left);
        iovec local{cursor + copied, piece};
        iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address + copied)), piece};
        const ssize_t got = ::process_vm_readv(static_cast<pid_t>(pid_), &local, 1, &remote, 1, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A copy that stops at an unmapped page returns what it moved; the next call from
        // that page fails with EFAULT, which names the reason.
        if (got == 0) return EFAULT;
        copied += static_cast<uint64_t>(got);
    }
    return 0;
}

bool ProcessMemory::running() const {
    if (pidfd_ < 0) return false;
    pollfd item{pidfd_, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&item, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        // A pidfd becomes readable when its process ends.
        return ready == 0;
    }
}

void ProcessMemory::close() {
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    pid_ = 0;
}

}  // namespace kr::platform
