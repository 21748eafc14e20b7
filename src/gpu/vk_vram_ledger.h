#pragma once
// The process's VRAM cap ledger: with KR_MESHMAPS_GPU_VRAM_CAP_MB set, GPU allocations are
// counted, and once a bake has marked its start, an allocation that would bring the counted
// bytes more than the cap above that mark is refused as if the card were full.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "gpu/vk_functions.h"

namespace kr::vk {

// KR_MESHMAPS_GPU_VRAM_CAP_MB as a byte count: strtoull's decimal reading (leading blanks,
// digits up to the first other character, none gives 0) times 1 MiB, saturating instead of
// wrapping; unset or longer than 31 characters gives 0 (no cap).
uint64_t parse_vram_cap_bytes(const char* text);

class VramLedger {
public:
    // From the two variables' values (null when unset). Scope "all", exactly, counts every
    // allocation; otherwise only device-local ones are counted.
    VramLedger(const char* cap_mb, const char* scope);
    // The ledger of the process, built from the environment on first use.
    static VramLedger& process();

    bool on() const { return cap_bytes_ != 0; }
    // Whether an allocation from a memory type with or without DEVICE_LOCAL is counted.
    bool counts(bool device_local) const { return on() && (device_local || scope_all_); }
    // Whether a counted allocation of `request` bytes may go ahead. A refusal fills `line`
    // with the one standard-error line to write, only for the first refusal after a marking.
    bool admit(uint64_t request, std::string& line);
    void add(VkDeviceMemory memory, uint64_t bytes);
    // Forgets a counted allocation; memory that was never counted changes nothing.
    void release(VkDeviceMemory memory);
    void mark_baseline();

    uint64_t cap_bytes() const { return cap_bytes_; }
    uint64_t used_bytes();

private:
    uint64_t cap_bytes_ = 0;
    bool scope_all_ = false;
    std::mutex mutex_;
    uint64_t used_bytes_ = 0;
    uint64_t baseline_bytes_ = 0;
    bool baseline_set_ = false;
    bool refusal_printed_ = false;
    std::map<VkDeviceMemory, uint64_t> counted_;
};

}  // namespace kr::vk
