#pragma once
// The service's memory arithmetic: MiB figures, the shortfall sentences, the refusal a budget
// or free-memory check throws with its reply fields, and the job estimates of memory.estimate.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace kr::service {

// Needs round up, limits and holdings round down.
inline uint64_t mb_ceil(uint64_t bytes) { return bytes / 1048576 + (bytes % 1048576 != 0 ? 1 : 0); }
inline uint64_t mb_floor(uint64_t bytes) { return bytes / 1048576; }

// A mesh or job refused for lack of memory: needed bytes, the limit (0 when free memory
// refused) and the available bytes (0 when unknown).
class BudgetRefused : public Error {
public:
    BudgetRefused(const std::string& message, uint64_t needed_, uint64_t limit_, uint64_t available_)
        : Error(message, kErrorHostOutOfMemory), needed(needed_), limit(limit_), available(available_) {}
    uint64_t needed;
    uint64_t limit;
    uint64_t available;
};

// Under the service's memory budget (`limit` not 0): "it needs about N MB besides the meshes",
// then "the limit is L MB (the memory budget)" and ", about A MB of it free", joined by "; ".
// Without one, as the commands say it: "it needs about N MiB besides the meshes", then "this
// process could use about A MiB more" and what sets that room (kr::memory_limit_note of
// kr::MemoryRoom's limited_by: " (a cgroup memory limit)", " (the process's address-space
// limit, ulimit -v)", " (the rest is promised to work already admitted)", and " (the system's
// free memory)" where nothing else is named), joined by ", and ". Each part only when its figure
// is not 0; needs rounded up, the budget's figures down, the room up as the commands round it.
std::string memory_shortfall_text(uint64_t needed, uint64_t limit, uint64_t available,
                                  const std::string& limited_by = "system");

// The budget check of a mesh about to be kept: nothing when `needed` plus the other meshes'
// bytes fits the budget (0 = no budget), else the refusal.
std::optional<BudgetRefused> mesh_budget_refusal(uint64_t budget_mb, uint64_t others, uint64_t needed,
                                                 const std::string& what);

// The free-memory check of a client mesh build: the refusal when `needed` passes `room` (all
// ones = unknown, never refused).
// `limited_by` as for memory_shortfall_text.
std::optional<BudgetRefused> free_memory_refusal(uint64_t room, uint64_t needed, const std::string& what,
                                                 const std::string& limited_by = "system");

// "code", "out_of_memory", "need_mb", "limit_mb" and, when known, "available_mb".
nlohmann::ordered_json out_of_memory_fields(const BudgetRefused& refusal);
// The final event's fields of a job its budget refused: "message", then the fields above.
nlohmann::ordered_json refused_job_fields(const BudgetRefused& refusal);

// What a job's failure says of memory: whether it ran out (a kr::OutOfMemory, an error of a
// memory kind or std::bad_alloc), whether on the GPU, and the bytes it needed when it says.
struct MemoryFailure {
    bool memory = false;
    bool on_gpu = false;
    uint64_t needed = 0;
};
MemoryFailure memory_failure_of(const std::exception& failure);

// What one job of memory.estimate would need, by kind; `needed` is the largest.
struct JobEstimate {
    uint64_t normal = 0;
    uint64_t meshmaps = 0;
    uint64_t transfer = 0;
    uint64_t needed = 0;
};
struct TransferFigures {
    std::vector<uint64_t> texel_bytes;
    uint64_t texture_bytes = 0;
};
JobEstimate estimate_job_bytes(uint64_t triangles, uint64_t pixels, const std::vector<std::string>& maps,
                               uint32_t antialias, bool gpu, const std::optional<TransferFigures>& transfer);

}  // namespace kr::service

namespace kr::service {

// The error fields of a job that ran out of memory: "message", "code", "out_of_memory" ("device"
// on the GPU, else "host"), "need_mb", "available_mb", "limit_mb" and the first 512 bytes of the
// cause. On the GPU the host's limit and free memory say nothing and are left out of the message.
// What sets `available` is `limited_by`, as for memory_shortfall_text.
nlohmann::ordered_json out_of_memory_reply(const std::string& what, bool gpu, uint64_t needed, uint64_t available,
                                           const std::string& cause, uint64_t limit,
                                           const std::string& limited_by = "system");

// Why the caches are dropped after a job: "failed", "requested", "low_memory" (less than 2 GiB
// of commit left, or less than twice what the caches hold) or "no". A commit of 0 is unknown.
std::string release_reason(bool failed, bool release_after, uint64_t commit, uint64_t caches);

}  // namespace kr::service
