// The over-budget notice: said only for a budget someone gave, against what the process held.
// The private bytes after the bake miss what it freed before its end (the write's encoded file,
// the padding's scratch maps), so the peak resident bytes count when the bake raised them.
#include "pipeline/budget_overrun.h"

#include <algorithm>

namespace kr::pipeline {

std::optional<MemoryNotice> budget_overrun_notice(const MemoryBudget& budget, uint64_t private_now,
                                                  uint64_t peak_before, uint64_t peak_now) {
    if (budget.automatic || budget.limit_bytes == kNoLimit) return std::nullopt;
    const uint64_t held = peak_now > peak_before ? std::max(private_now, peak_now) : private_now;
    if (held <= budget.limit_bytes) return std::nullopt;
    return MemoryNotice{"normal", "over_budget", budget.limit_bytes >> 20, (held + 1048575) >> 20};
}

}  // namespace kr::pipeline
