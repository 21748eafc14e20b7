#pragma once
// Whether a bake kept the memory budget its user gave. The tile bake fits its bands into the
// budget, but the meshes, the ray-tracing scene and the maps cannot shrink: a budget below what
// the process held is reported, not passed over.
#include <cstdint>
#include <optional>

#include "core/memory_budget.h"

namespace kr::pipeline {

// The "over_budget" notice (stage "normal", from the budget in MiB, to what was held in MiB
// rounded up) when the budget was given (by the request, the command line or the service's
// default) and the bake held more. A budget korrin derived from the machine's free memory is
// only a room to fit bands into, and never gives the notice. What was held is the process's
// peak resident bytes when they rose during the bake (peak_before at its start, peak_now at
// its end), else its private bytes now: a peak set before the bake, by a load or an earlier
// job of the service, is not the bake's.
std::optional<MemoryNotice> budget_overrun_notice(const MemoryBudget& budget, uint64_t private_now,
                                                  uint64_t peak_before, uint64_t peak_now);

}  // namespace kr::pipeline
