#pragma once
// Memory figures of the machine, the process and the cgroup it runs in. Every query that
// cannot be answered gives 0 (or "not found"): an unreadable /proc or cgroup file means
// "unknown", never an error. The parsers are pure functions so tests can feed them text.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

namespace kr::platform {

// What the system can still hand out: MemAvailable + SwapFree, in bytes.
uint64_t available_commit_bytes();
uint64_t parse_available_commit(std::string_view proc_meminfo);

// The process's private bytes now (anonymous resident + swapped out) and its peak resident
// bytes, from /proc/self/status.
uint64_t private_bytes();
uint64_t peak_private_bytes();
std::pair<uint64_t, uint64_t> private_and_peak_bytes();  // one read of /proc/self/status
std::pair<uint64_t, uint64_t> parse_private_and_peak(std::string_view proc_self_status);

// The process's resident bytes now with those swapped out (VmRSS + VmSwap): its anonymous memory,
// its shared memory (a CPU Vulkan device's allocations) and the pages of the code it runs (the
// drivers'), as its peak resident bytes count them.
uint64_t resident_bytes();
uint64_t parse_resident_bytes(std::string_view proc_self_status);

// The memory limit that binds the process in its cgroup tree (v2 or v1): of the process's own
// group and every ancestor, the one with the least room (limit less usage). Limits of 2^62 and
// above, and "max", mean no limit. A group's usage holds its page cache, which the kernel takes
// back at the limit and so counts as room: the clean file pages that no process maps, active or
// inactive (memory.stat's file lists less its mapped, dirty and writeback pages). Anonymous
// memory, shared memory and tmpfs pages, and dirty, writeback and mapped file pages stay used.
// `proc_self_status` gives the process's own mapped shared memory (RssShmem), which the group's
// mapped count holds besides its file pages.
struct CgroupMemory {
    bool limited = false;       // a limit was found
    bool query_failed = false;  // the process's cgroup is known but its files could not be read
    uint64_t limit = 0;         // the binding group's limit
    uint64_t usage = 0;         // its usage less the clean page cache the kernel takes back from it
    uint64_t clean = 0;         // that clean page cache, counted as room
};
CgroupMemory read_cgroup_memory(const std::filesystem::path& cgroup_root = "/sys/fs/cgroup",
                                const std::filesystem::path& proc_self_cgroup = "/proc/self/cgroup",
                                const std::filesystem::path& proc_self_status = "/proc/self/status");

// The folders read_cgroup_memory walks, the process's own group first and the hierarchy's root
// last, found once (which allocates) and then read as often as needed without allocating: the
// allocation guard measures the room from inside malloc. `too_deep` when they do not fit here
// (read as a failed query).
struct CgroupFolders {
    static constexpr int kMaxLevels = 64;
    static constexpr size_t kTextBytes = 16384;
    bool found = false;
    bool v1 = false;
    bool too_deep = false;
    int count = 0;
    uint16_t start[kMaxLevels] = {};
    char text[kTextBytes] = {};
};
CgroupFolders find_cgroup_folders(const std::filesystem::path& cgroup_root = "/sys/fs/cgroup",
                                  const std::filesystem::path& proc_self_cgroup = "/proc/self/cgroup");
// read_cgroup_memory's answer for folders found before, without allocating; `scratch` holds the
// files as they are read (kRoomScratchBytes is enough).
CgroupMemory read_cgroup_folders(const CgroupFolders& folders, uint64_t own_shmem, char* scratch, size_t cap);

// The memory room as kr::memory_room measures it before any promise (the least of the free
// memory, the room under the address-space limit and under the binding cgroup limit, all ones
// when none is known), with the process's anonymous memory (RssAnon and VmSwap), read without
// allocating.
inline constexpr size_t kRoomScratchBytes = size_t(32) << 10;
struct RoomReading {
    uint64_t room = ~uint64_t{0};
    uint64_t anonymous = 0;
};
RoomReading read_room(const CgroupFolders& folders, char* scratch, size_t cap);

// The address-space limit of the process (RLIMIT_AS, what `ulimit -v` sets) and the address
// space it uses now (VmSize). Threads, mappings and allocations all fail once used reaches the
// limit, so on Linux this is the per-process memory limit.
struct AddressSpace {
    bool limited = false;  // a finite soft limit is set
    uint64_t limit = 0;
    uint64_t used = 0;     // 0 when /proc/self/status cannot be read
};
AddressSpace read_address_space();
uint64_t parse_address_space_used(std::string_view proc_self_status);

// Under an address-space limit or a cgroup memory limit, lets the C library's allocator keep
// fewer per-thread heaps, one per GiB of the tighter limit, at least one. Each heap reserves
// 64 MiB of address space, so a few threads would otherwise use up a small address limit
// before any real allocation; and each keeps the blocks freed into it for its own threads, so
// work done in bands on pool threads that land on ever more heaps holds more than any one band
// needs, past what a job was admitted with under a cgroup's limit. Does nothing without a
// limit. Called once at start-up.
void fit_heap_to_memory_limits();
// The heap count for those limits (0 for either: none): one per GiB of the smaller, 1 to 64;
// 0 when neither binds.
uint64_t heaps_for_limits(uint64_t address_limit, uint64_t cgroup_limit);

// Returns freed heap memory to the system: the TBB scalable allocator's buffers when that
// allocator is already loaded (never loaded here), then glibc's malloc_trim.
void release_heap();

}  // namespace kr::platform
