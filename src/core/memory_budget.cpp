/*
 * Decides how much memory the process may use and words the refusal when work does not fit. A
 * MemoryBudget holds a limit on the total held, either fixed by the caller or derived from the
 * system's available memory and the job limits, and its methods measure current use again to find
 * the room left. The free functions below it work on the room itself: memory_room combines the
 * same limits with promises made to admitted work, and refusal_beyond_room weighs a need against
 * such a room. Notices and the optional trace file record what happened.
 */
#include "core/memory_budget.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>

#include "core/memory_give_back.h"
#include "core/memory_reservations.h"
#include "platform/allocation_guard.h"
#include "platform/memory.h"
#include "platform/os.h"

namespace kr {
namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;

// Signed, so that a release can be added as a negative amount.
std::atomic<int64_t> g_host_device_bytes{0};

// What the process holds for a budget: its private bytes and what devices sharing its memory
// hold for it.
uint64_t held_bytes() { return kr::private_bytes() + host_device_bytes(); }

// Guards the trace file. The start time needs no lock: it is written once inside call_once, and
// memtrace goes through start_trace_clock before reading it.
std::mutex g_trace_mutex;
std::once_flag g_trace_clock_once;
std::chrono::steady_clock::time_point g_trace_start;

void start_trace_clock() {
    std::call_once(g_trace_clock_once, [] { g_trace_start = std::chrono::steady_clock::now(); });
}

// Writes a special value as a quoted word instead of a misleading number, so a reader of the JSON
// must accept either a number or a string in these members.
std::string number_or(uint64_t value, bool special, const char* text) {
    return special ? std::string("\"") + text + "\"" : std::to_string(value);
}

}  // namespace

// Usage is read through a callable, so fit_count, room_bytes and limit_to_current_usage see what
// is held at the time of their call, not at creation.
MemoryBudget::MemoryBudget()
    : current_private_bytes([] { return held_bytes(); }), notices_(std::make_shared<NoticeList>()) {}

// A positive limit_mb is taken as given, without measuring anything: 64 gives 67108864 bytes. It
// covers what the process already holds, since the room is found by subtracting that. Zero asks
// for an automatic limit.
MemoryBudget MemoryBudget::create(uint64_t limit_mb, int32_t policy) {
    if (limit_mb > 0) {
        MemoryBudget b;
        b.limit_bytes = limit_mb * kMiB;
        b.requested_mb = limit_mb;
        b.policy_ = policy;
        return b;
    }
    return from_limits(held_bytes(), kr::available_commit_bytes(), query_job_limits(), policy);
}

MemoryBudget MemoryBudget::from_limits(uint64_t private_now, uint64_t avail, const JobLimits& limits, int32_t policy) {
    MemoryBudget b;
    b.automatic = true;
    b.policy_ = policy;
    b.private_bytes = private_now;
    b.available_commit = avail;
    b.process_room = limits.process_room;
    b.group_room = limits.group_room;
    b.process_cap = limits.process_cap;
    b.group_cap = limits.group_cap;
    b.limits_source = limits.source;
    b.limits_query_failed = limits.query_failed;
    b.group_used_from_peak = limits.group_used_from_peak;

    // Halving in double and truncating, as the figures in reports have always been computed.
    const auto half = [](uint64_t v) { return static_cast<uint64_t>(static_cast<double>(v) / 2.0); };
    // An available figure of 0 means unknown, so the system then sets no bound and only the job
    // limits can.
    uint64_t system = kNoLimit;
    if (avail > 0) {
        system = half(avail);
        b.limited_by = "system";
    }
    uint64_t candidate = system;
    if (limits.process_room != kNoLimit && limits.process_room < system) {
        // The process room counts whole, while the system's figure is halved and the group's is
        // halved or reduced by a reserve.
        candidate = limits.process_room;
        b.limited_by = "job_process";
    }
    if (limits.group_room != kNoLimit) {
        uint64_t share;
        if (policy == 2) {
            // Policy 2 holds back an eighth of the group's cap, kept between 256 MiB and 1 GiB,
            // yet grants no less than half the room. With a 16 GiB cap the reserve is 1 GiB: 10
            // GiB of room gives a share of 9 GiB, but 1.5 GiB gives 0.75 GiB, as half is then more
            // than the 0.5 GiB above the reserve.
            b.cap_reserve = std::clamp<uint64_t>(limits.group_cap >> 3, 268435456ull, 1073741824ull);
            const uint64_t above = limits.group_room > b.cap_reserve ? limits.group_room - b.cap_reserve : 0;
            share = std::max(above, half(limits.group_room));
        } else {
            share = half(limits.group_room);
        }
        // On a tie the bound found earlier keeps its name in limited_by.
        if (share < candidate) {
            candidate = share;
            b.limited_by = limits.source;
        }
    }
    // The candidate is room for more, while the limit is on the total, so what is already held is
    // added. With 8 GiB available, 1 GiB held and no job limits, the limit is 4 + 1 = 5 GiB.
    if (candidate != kNoLimit) b.limit_bytes = candidate + private_now;
    return b;
}

// Halves the count until all copies fit in the given fraction of the room. With 600 MiB of room, a
// fraction of 0.5, 2 copies and 1 MiB per item, 1000 goes to 500, 250 and then 125, which needs
// 250 of the 300 MiB. The floor is returned even when it does not fit, so a caller can't take the
// result as proof of room.
uint64_t MemoryBudget::fit_count(uint64_t want, uint64_t floor, uint64_t bytes_per_item, int32_t copies,
                                 double fraction) const {
    if (limit_bytes == kNoLimit || want <= floor) return want;
    const uint64_t now = current_private_bytes();
    // Computed in double, since a product of large counts and sizes could wrap around in 64 bits
    // and appear to fit.
    const double room = static_cast<double>(limit_bytes > now ? limit_bytes - now : 0) * fraction;
    const double c = static_cast<double>(std::max(copies, 1));
    while (want > floor && c * (static_cast<double>(want) * static_cast<double>(bytes_per_item)) > room) want >>= 1;
    // The last halving can drop below the floor: from 125 with a floor of 100 it reaches 62, and
    // 100 is returned.
    return std::max(want, floor);
}

uint64_t MemoryBudget::room_bytes() const {
    if (limit_bytes == kNoLimit) return kNoLimit;
    const uint64_t now = current_private_bytes();
    return limit_bytes > now ? limit_bytes - now : 0;
}

// Leaves no room beyond present use; room_bytes then gives 0 until usage falls. A reading of 0
// becomes 1 so that the limit is not zero.
void MemoryBudget::limit_to_current_usage() {
    const uint64_t now = current_private_bytes();
    limit_bytes = now == 0 ? 1 : now;
}

void MemoryBudget::notice(const MemoryNotice& n) {
    start_trace_clock();
    {
        // The lock ends before the trace and the hook run, so a hook may call notices() without
        // deadlocking on this mutex.
        std::lock_guard<std::mutex> lock(notices_->mutex);
        notices_->items.push_back(n);
    }
    memtrace("notice " + n.stage + " " + n.reason + " " + std::to_string(n.from) + "->" + std::to_string(n.to));
    if (hook) hook(n);
}

// Returns a copy made under the lock, so the caller can walk it while other threads add notices.
std::vector<MemoryNotice> MemoryBudget::notices() const {
    std::lock_guard<std::mutex> lock(notices_->mutex);
    return notices_->items;
}

bool MemoryBudget::has_notices() const {
    std::lock_guard<std::mutex> lock(notices_->mutex);
    return !notices_->items.empty();
}

std::string MemoryBudget::to_json() const {
    std::string j = "{\"mode\":\"";
    // Automatic is tested first: an automatic budget that found no bound still reports "auto",
    // with "none" as its limit_bytes.
    j += automatic ? "auto" : (limit_bytes != kNoLimit ? "fixed" : "none");
    j += "\",\"policy\":" + std::to_string(policy());
    j += ",\"limit_bytes\":" + number_or(limit_bytes, limit_bytes == kNoLimit, "none");
    if (automatic) {
        // After a failed query the four job figures are all written as "unknown", as "none" would
        // claim that no limit exists.
        const bool f = limits_query_failed;
        j += ",\"private_bytes\":" + number_or(private_bytes, private_bytes == 0 || private_bytes == kNoLimit, "unknown");
        j += ",\"available_commit\":" +
             number_or(available_commit, available_commit == 0 || available_commit == kNoLimit, "unknown");
        j += ",\"process_cap\":" + (f ? "\"unknown\"" : number_or(process_cap, process_cap == 0, "none"));
        j += ",\"process_room\":" + (f ? "\"unknown\"" : number_or(process_room, process_room == kNoLimit, "none"));
        j += ",\"group_cap\":" + (f ? "\"unknown\"" : number_or(group_cap, group_cap == 0, "none"));
        j += ",\"group_room\":" + (f ? "\"unknown\"" : number_or(group_room, group_room == kNoLimit, "none"));
        j += ",\"limits_source\":\"" + limits_source + "\"";
        j += std::string(",\"limits_query_failed\":") + (limits_query_failed ? "true" : "false");
        j += std::string(",\"group_used_from_peak\":") + (group_used_from_peak ? "true" : "false");
        j += ",\"cap_reserve\":" + std::to_string(cap_reserve);
        j += ",\"limited_by\":\"" + limited_by + "\"";
    }
    return j + "}";
}

void note_host_device_bytes(int64_t bytes) { g_host_device_bytes.fetch_add(bytes, std::memory_order_relaxed); }

// A negative sum reads as 0; cast to unsigned as it is, it would look like an enormous amount
// held.
uint64_t host_device_bytes() {
    return static_cast<uint64_t>(std::max<int64_t>(g_host_device_bytes.load(std::memory_order_relaxed), 0));
}

JobLimits query_job_limits() {
    JobLimits limits;
    // The address-space limit is the per-process limit: past it no allocation, mapping or
    // thread succeeds, whatever memory the system still has.
    const platform::AddressSpace space = platform::read_address_space();
    if (space.limited) {
        limits.process_cap = space.limit;
        limits.process_room = space.limit > space.used ? space.limit - space.used : 0;
        limits.source = "rlimit";
    }
    const platform::CgroupMemory cg = platform::read_cgroup_memory();
    // The address-space figures read above stay in the result; only the group figures are left at
    // their defaults.
    if (cg.query_failed) {
        limits.query_failed = true;
        return limits;
    }
    if (cg.limited) {
        limits.group_cap = cg.limit;
        limits.group_room = cg.limit > cg.usage ? cg.limit - cg.usage : 0;
        // Replaces "rlimit" when both limits exist. The process room is still named correctly,
        // because from_limits and room_and_source label it "job_process" themselves.
        limits.source = "cgroup";
    }
    return limits;
}

uint64_t available_commit_bytes() { return platform::available_commit_bytes(); }

// An unknown available figure of 0 must become kNoLimit first, or it would win the minimum and
// report no room at all.
uint64_t room_within_job_limits(uint64_t available, const JobLimits& limits) {
    const uint64_t a = available == 0 ? kNoLimit : available;
    return std::min({a, limits.process_room, limits.group_room});
}

uint64_t memory_room_bytes() { return memory_room().bytes; }

std::string notices_to_json(const std::vector<MemoryNotice>& notices) {
    std::string j = "[";
    for (size_t i = 0; i < notices.size(); ++i) {
        const MemoryNotice& n = notices[i];
        if (i) j += ',';
        j += "{\"stage\":\"" + n.stage + "\",\"reason\":\"" + n.reason + "\",\"from\":" + std::to_string(n.from) +
             ",\"to\":" + std::to_string(n.to) + "}";
    }
    return j + "]";
}

void memtrace(const std::string& label) {
    start_trace_clock();
    // Held to the end, so lines from several threads do not mix.
    std::lock_guard<std::mutex> lock(g_trace_mutex);
    // Opened once; a missing variable or an unopenable file turns tracing off for good.
    static std::FILE* file = [] {
        const char* name = platform::env("KORRIN_MEMTRACE");
        return (name && *name) ? std::fopen(name, "a") : nullptr;
    }();
    if (!file) return;
    const std::pair<uint64_t, uint64_t> figures = platform::private_and_peak_bytes();
    const double seconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - g_trace_start).count() / 1e9;
    std::fprintf(file, "%.3f %s private_mb=%llu peak_mb=%llu\n", seconds, label.c_str(),
                 static_cast<unsigned long long>(figures.first / kMiB),
                 static_cast<unsigned long long>(figures.second / kMiB));
    // Flushed line by line, so the trace keeps its last entries if the process is killed for lack
    // of memory.
    std::fflush(file);
}

std::string memory_limit_note(const std::string& limited_by) {
    if (limited_by == "job_process" || limited_by == "rlimit") return " (the process's address-space limit, ulimit -v)";
    if (limited_by == "cgroup" || limited_by == "cgroup2" || limited_by == "cgroup1") return " (a cgroup memory limit)";
    if (limited_by == "system") return " (the system's free memory)";
    if (limited_by == "promised") return " (the rest is promised to work already admitted)";
    return "";
}

// Takes the smallest bound and remembers which it was. With 8 GiB available, 6 GiB of process room
// and 3 GiB of group room, the result is 3 GiB under the name in limits.source.
MemoryRoom room_and_source(uint64_t available, const JobLimits& limits) {
    MemoryRoom room;
    room.bytes = available == 0 ? kNoLimit : available;
    if (limits.process_room < room.bytes) {
        room.bytes = limits.process_room;
        room.limited_by = "job_process";
    }
    if (limits.group_room < room.bytes) {
        room.bytes = limits.group_room;
        room.limited_by = limits.source;
    }
    return room;
}

MemoryRoom memory_room() {
    MemoryRoom room = room_and_source(available_commit_bytes(), query_job_limits());
    const uint64_t left = room_left_by_promises(room.bytes);
    // Once promises take part of the room, they are named as the bound in place of the system or
    // job limit.
    if (left < room.bytes) room = {left, "promised"};
    return room;
}

// Builds the error without throwing it. Its limit_bytes carries the further room, not a limit on
// the total. An unlimited room would print as a huge number, which is why refusal_beyond_room
// returns before calling this for one.
OutOfMemory memory_refusal(uint64_t need, const MemoryRoom& room, const std::string& what, const std::string& they_need,
                           const std::string& besides, const std::string& advice) {
    return OutOfMemory(0,
                       "Not enough memory for " + what + ": " + they_need + " about " + mib_string(need) +
                           " MiB besides " + besides + ", and this process could use about " +
                           mib_string(room.bytes) + " MiB more" + memory_limit_note(room.limited_by) + "; " + advice,
                       need, room.bytes);
}

// An empty result is the go-ahead; otherwise the caller receives the error to throw or report.
std::optional<OutOfMemory> refusal_beyond_room(uint64_t need, const MemoryRoom& room, const std::string& what,
                                               const std::string& they_need, const std::string& besides,
                                               const std::string& advice) {
    if (room.bytes == kNoLimit) return std::nullopt;
    MemoryRoom measured = room;
    uint64_t left = room.bytes;
    if (admit_within_promises(need, left)) return std::nullopt;
    // What the thread keeps beside its work (the service's caches) goes before the work is
    // refused, and the need is weighed again against the room measured then.
    if (const std::optional<MemoryRoom> again = room_after_giving_back()) {
        // The refusal must quote the room measured after giving back, not the one the caller
        // passed in.
        measured = *again;
        left = measured.bytes;
        if (measured.bytes == kNoLimit || admit_within_promises(need, left)) return std::nullopt;
    }
    // Less than measured: work admitted on another thread since has taken part of the room.
    const MemoryRoom weighed = left < measured.bytes ? MemoryRoom{left, "promised"} : measured;
    return memory_refusal(need, weighed, what, they_need, besides, advice);
}

std::string memory_room_note() {
    const MemoryRoom room = memory_room();
    const std::string advice = "close other programs or raise the memory limit";
    if (room.bytes == kNoLimit) return advice;
    return "this process could use about " + mib_string(room.bytes) + " MiB more" + memory_limit_note(room.limited_by) +
           "; " + advice;
}

std::string allocation_failure_text(const std::string& what, const std::string& detail) {
    const platform::GuardRefusal refused = platform::last_guard_refusal();
    const std::string head = "Not enough memory for " + what + ": " + (detail.empty() ? "" : detail + "; ");
    // With no refusal on record from the guard, the step's size is unknown, so the text gives only
    // the room measured now.
    if (refused.bytes == 0) return head + (detail.empty() ? "an allocation failed; " : "") + memory_room_note();
    // The guard's own figures are used because the room may have changed since the refusal. The
    // need is rounded up and the room down, so the message does not understate the shortfall.
    return head + "a step needed about " + mib_string(refused.bytes) +
           " MiB more, and this process could use about " + std::to_string(refused.room >> 20) + " MiB more" +
           memory_limit_note(memory_room().limited_by) + "; close other programs or raise the memory limit";
}

// On a memory-backed file system the file's bytes occupy memory themselves, so they count in full;
// elsewhere, and for an empty path, the answer is 0.
uint64_t memory_held_by_file(const std::filesystem::path& path, uint64_t file_bytes) {
    return !path.empty() && platform::memory_backed_file_system(path) ? file_bytes : 0;
}

// Rounds up: 0 stays 0, 1 byte gives 1, and 1 MiB plus 1 byte gives 2. Testing the remainder
// avoids the overflow that adding before dividing could cause near the top of the range.
std::string mib_string(uint64_t bytes) {
    return std::to_string(bytes / (uint64_t(1) << 20) + (bytes % (uint64_t(1) << 20) != 0 ? 1 : 0));
}

uint64_t private_bytes() { return platform::private_bytes(); }
uint64_t peak_private_bytes() { return platform::peak_private_bytes(); }

// Returns usage before and after the release. Both figures cover the whole process, so allocations
// on other threads in between can hide part of what was freed.
std::pair<uint64_t, uint64_t> release_heap_memory() {
    const uint64_t before = private_bytes();
    platform::release_heap();
    return {before, private_bytes()};
}

}  // namespace kr
