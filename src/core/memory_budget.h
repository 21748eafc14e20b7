#pragma once
// The memory governor: how much one bake or job may use, fitting band sizes into that room,
// recording every adjustment, and measuring and trimming the process's memory. Everything here
// is measurement and arithmetic on byte counts; refusing work is the callers' business.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace kr {

inline constexpr uint64_t kNoLimit = ~uint64_t(0);

// Whether this build admits work by its memory figures. A build configured with
// -DKORRIN_ADMISSION_FIGURES=OFF, which only benches and tests make, counts every host-side
// figure as zero: every run, job, load, query and request line is admitted as far as the host's
// memory goes, and the allocation guard alone stands under the work (platform/
// allocation_guard.h). The driver's steps keep their figures in that build too: its start-up,
// its compiles and the device memory it takes of a device whose memory is the host's are
// allocated where the guard fails nothing.
#ifdef KORRIN_NO_ADMISSION_FIGURES
inline constexpr bool kAdmissionFigures = false;
#else
inline constexpr bool kAdmissionFigures = true;
#endif

// A host-side figure as admission weighs it: `bytes`, or 0 in a build without figures.
constexpr uint64_t host_figure(uint64_t bytes) { return kAdmissionFigures ? bytes : 0; }

struct MemoryNotice {
    std::string stage;
    std::string reason;
    uint64_t from = 0;
    uint64_t to = 0;
};

// The memory limits of the group the process runs in (on Linux its cgroup; the group-wide
// figures come from there and the per-process ones stay unset).
struct JobLimits {
    uint64_t process_room = kNoLimit;
    uint64_t group_room = kNoLimit;
    uint64_t process_cap = 0;
    uint64_t group_cap = 0;
    std::string source;
    bool query_failed = false;
    bool group_used_from_peak = false;
};

class MemoryBudget {
public:
    MemoryBudget();
    MemoryBudget(MemoryBudget&&) = default;
    MemoryBudget& operator=(MemoryBudget&&) = default;
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Fixed when limit_mb > 0, else derived from the machine's state (from_limits).
    static MemoryBudget create(uint64_t limit_mb, int32_t policy);
    // The memory in use plus the smallest of half the available commit, the per-process room
    // and the group-wide share (policy 2 keeps a reserve of an eighth of the group limit).
    static MemoryBudget from_limits(uint64_t private_now, uint64_t available_commit, const JobLimits& limits,
                                    int32_t policy);

    // The largest count not above want, reached by halving, whose copies x count x
    // bytes_per_item fit into fraction of the room; never below floor.
    uint64_t fit_count(uint64_t want, uint64_t floor, uint64_t bytes_per_item, int32_t copies, double fraction) const;
    // All ones when unlimited, else the limit less the private bytes now (not below 0).
    uint64_t room_bytes() const;
    void limit_to_current_usage();

    void notice(const MemoryNotice& n);
    std::vector<MemoryNotice> notices() const;
    bool has_notices() const;
    int32_t policy() const { return automatic ? policy_ : 0; }
    std::string to_json() const;

    std::function<void(const MemoryNotice&)> hook;
    uint64_t limit_bytes = kNoLimit;
    uint64_t requested_mb = 0;
    bool automatic = false;
    std::string limited_by;
    int32_t policy_ = 1;
    uint64_t private_bytes = 0;
    uint64_t available_commit = 0;
    uint64_t cap_reserve = 0;
    uint64_t process_room = kNoLimit;
    uint64_t group_room = kNoLimit;
    uint64_t process_cap = 0;
    uint64_t group_cap = 0;
    std::string limits_source;
    bool limits_query_failed = false;
    bool group_used_from_peak = false;

    // What the process holds now, which fit_count and room_bytes measure against: its private
    // bytes and what devices sharing the host's memory hold for it (host_device_bytes).
    // Replaceable so tests can feed numbers.
    std::function<uint64_t()> current_private_bytes;

private:
    struct NoticeList {
        std::mutex mutex;
        std::vector<MemoryNotice> items;
    };
    std::shared_ptr<NoticeList> notices_;
};

// What devices whose memory is the host's hold for this process now: the GPU layer notes every
// allocation on such a device and takes it off when it is freed. A budget counts it with the
// process's private bytes, which leave it out where the driver maps it as shared memory (as
// lavapipe does), although the cgroup charges it; without it the bands of a GPU run would be
// planned into room the device has taken.
void note_host_device_bytes(int64_t bytes);
uint64_t host_device_bytes();

JobLimits query_job_limits();
uint64_t available_commit_bytes();
uint64_t memory_room_bytes();
// The room kr::memory_room_bytes measures, with what sets it: "system" (the free memory, also
// when nothing is known and bytes is all ones), "job_process" (the address-space limit), the job
// limits' source ("cgroup") or "promised" (what admitted work keeps, core/memory_reservations.h).
struct MemoryRoom {
    uint64_t bytes = kNoLimit;
    std::string limited_by = "system";
};
MemoryRoom memory_room();
MemoryRoom room_and_source(uint64_t available, const JobLimits& limits);
// The refusal of work whose need, the memory it holds whatever its bands and budget (its
// smallest form), does not fit `room` (as kr::memory_room measured it), nor the room measured
// again once the calling thread let go of what it keeps beside its work (kr::MemoryGiveBack);
// nothing when it fits (then promised) or the room is unknown.
// A kr::OutOfMemory (host) with needed = need and limit = the room, and the message
// "Not enough memory for " + what + ": " + they_need + " about N MiB besides " + besides +
// ", and this process could use about R MiB more" + the note of what limits it + "; " + advice.
std::optional<OutOfMemory> refusal_beyond_room(uint64_t need, const MemoryRoom& room, const std::string& what,
                                               const std::string& they_need, const std::string& besides,
                                               const std::string& advice);
// The refusal refusal_beyond_room gives, for a need found not to fit `room`, without promising
// anything: for a step inside work admitted before, whose promise stands as it was.
OutOfMemory memory_refusal(uint64_t need, const MemoryRoom& room, const std::string& what, const std::string& they_need,
                           const std::string& besides, const std::string& advice);
uint64_t room_within_job_limits(uint64_t available, const JobLimits& limits);
// The note out-of-memory texts give for a budget's limited-by source: " (the process's
// address-space limit, ulimit -v)", " (a cgroup memory limit)", " (the system's free memory)",
// or nothing for any other source.
std::string memory_limit_note(const std::string& limited_by);
// "this process could use about N MiB more" + the note of what limits it, from a fresh look at
// the free memory and the limits, then "; close other programs or raise the memory limit"
// (that advice alone when nothing limits the process).
std::string memory_room_note();
// The text of an allocation that failed while `what` ran where no step of it turned the failure
// into a refusal of its own: "Not enough memory for " + what + ": a step needed about N MiB more,
// and this process could use about R MiB more" + the note of what limits it + "; " + advice, from
// the allocation the guard refused last (platform/allocation_guard.h); where the guard refused
// none (the system's allocator failed), ": an allocation failed; " + memory_room_note(). A
// `detail` (the step's own text, "n.png: PNG: memory allocation failed") stands after the
// colon in place of "an allocation failed", followed by "; " and the rest.
std::string allocation_failure_text(const std::string& what, const std::string& detail = {});
// What a file of `file_bytes` written at `path` holds of the memory the process can get, from
// the write on: all of it where the file system keeps its files in memory (a tmpfs, as /tmp
// often is: the kernel charges the pages to the writer's group and has no disk to write them
// back to; platform::memory_backed_file_system), nothing elsewhere, where they are page cache
// the kernel writes back and takes. 0 for an empty path.
uint64_t memory_held_by_file(const std::filesystem::path& path, uint64_t file_bytes);
// The byte count in MiB, rounded up, as decimal text.
std::string mib_string(uint64_t bytes);
std::string notices_to_json(const std::vector<MemoryNotice>& notices);
// Appends one line to the file named by KORRIN_MEMTRACE (read once per process).
void memtrace(const std::string& label);
uint64_t private_bytes();
uint64_t peak_private_bytes();
// Private bytes before and after returning freed heap memory to the system.
std::pair<uint64_t, uint64_t> release_heap_memory();

}  // namespace kr
