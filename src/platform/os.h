#pragma once
// The operating-system services korrin needs besides memory and files in held folders
// (folder_walk.h): error texts, processes, priorities, the environment and a few questions
// about files. Nothing outside src/platform/ calls the system for these.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kr::platform {

// The system's text for an error number followed by " (errno N)".
std::string os_error_text(int error_number);

uint32_t process_id();

// The CPUs this process may run on (its affinity mask, which taskset and a cgroup's cpuset
// narrow); 0 where the system does not tell.
int usable_cpu_count();

// False only when no process with this id exists. A process the caller may not signal still
// exists, and any doubt answers true.
bool process_exists(uint32_t pid);

// Whether the existing file `path` could be opened for writing: opens it without creating,
// truncating or waiting for a reader, and closes it again. Returns 0 or the errno.
int check_open_for_writing(const std::filesystem::path& path);

// The longest file name, in bytes, that the file system holding `folder` takes (255 when
// the system cannot tell, as for a folder that does not exist yet).
size_t max_file_name_bytes(const std::filesystem::path& folder);

// True where the file system holding `path` has no block left that this process may write
// (root may write the blocks kept for it); false where it has, or the system cannot tell.
bool file_system_full(const std::filesystem::path& path);

// True where the file system that holds or will hold `path` keeps its files in memory (tmpfs,
// as /tmp and /dev/shm often are, or ramfs): a file written there holds its pages, charged to
// the writer's memory group, until it is removed, since they have no disk to go back to. A path
// that does not exist yet is answered for its nearest existing folder, where its missing
// folders will be made; false where the system cannot tell.
bool memory_backed_file_system(const std::filesystem::path& path);
// The same for a file system type as statfs gives it (f_type).
bool is_memory_file_system_type(int64_t type);

// Lowers the whole process (the service) to below-normal scheduling priority, or the calling
// thread (a background worker) a step below the priority it has. Failures are ignored:
// priority is only a courtesy.
void set_process_below_normal_priority();
void set_thread_below_normal_priority();

// The environment variable's value, or nullptr when it is not set.
const char* env(const char* name);

// Every environment variable whose name begins with one of `prefixes`, as "NAME=value", sorted.
std::vector<std::string> env_with_prefixes(std::initializer_list<std::string_view> prefixes);

// Whether this process may make and replace files in the existing folder `folder` with its
// effective ids: 0, or the errno (EACCES for a folder of another user, EROFS on a read-only
// mount).
int check_folder_writable(const std::filesystem::path& folder);

// The same for writing into the existing file `path`, which it neither opens nor changes.
int check_file_writable(const std::filesystem::path& path);

// False in a set-user-id or set-group-id process, whose effective ids are not its real ones.
bool runs_with_real_ids();

// Stops the whole process (SIGSTOP) until it is continued, when the environment variable
// `name` is set: a point where a test changes the files around a run, with no timing.
void stop_if_asked(const char* name);

// Asks the system not to slow the process down for power saving. Linux has no per-process
// equivalent of that request, so this is a deliberate no-op kept for the start-up order.
void opt_out_of_power_throttling();

}  // namespace kr::platform
