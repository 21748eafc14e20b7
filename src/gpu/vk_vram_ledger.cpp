/*
 * Enforces an optional limit on counted GPU memory, measured from a marked start. add and release
 * keep a running total with one size per memory handle, mark_baseline snapshots that total, and
 * admit compares a new request with the snapshot plus the cap. admit only decides and reserves
 * nothing, so a granted allocation enters the total through a later add. These four share their
 * state under one mutex, while the cap and scope are fixed at construction and read without it.
 */
#include "gpu/vk_vram_ledger.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "gpu/vk_context.h"
#include "platform/os.h"

namespace kr::vk {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

bool usable(const char* text) { return text && std::strlen(text) <= 31; }

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

}  // namespace

uint64_t parse_vram_cap_bytes(const char* text) {
    if (!usable(text)) return 0;
    // "512" gives 536870912 bytes; the largest count that does not saturate is 2^44 - 1.
    const unsigned long long mib = std::strtoull(text, nullptr, 10);
    // A count of MiB whose byte count passes 2^64 would wrap to a tiny cap; it means "huge".
    return mib > kMax / kMiB ? kMax : static_cast<uint64_t>(mib) * kMiB;
}

VramLedger::VramLedger(const char* cap_mb, const char* scope)
    : cap_bytes_(parse_vram_cap_bytes(cap_mb)), scope_all_(usable(scope) && std::strcmp(scope, "all") == 0) {}

VramLedger& VramLedger::process() {
    static VramLedger ledger(platform::env("KR_MESHMAPS_GPU_VRAM_CAP_MB"), platform::env("KR_MESHMAPS_GPU_VRAM_CAP_SCOPE"));
    return ledger;
}

bool VramLedger::admit(uint64_t request, std::string& line) {
    line.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!baseline_set_) return true;
    // With a cap of 512 MiB, a mark at 100 and 500 in use, a request of 112 passes (612 against
    // 612) and 113 is refused.
    if (saturating_add(request, used_bytes_) <= saturating_add(cap_bytes_, baseline_bytes_)) return true;
    if (!refusal_printed_) {
        refusal_printed_ = true;
        // Releases can take the total below the mark; the min then yields 0 instead of wrapping.
        const uint64_t above = used_bytes_ - std::min(baseline_bytes_, used_bytes_);
        // The request is rounded up and the excess down, so 1.5 MiB prints as 2 in the first and 1
        // in the second.
        line = "korrin vk: KR_MESHMAPS_GPU_VRAM_CAP_MB refused " + std::to_string(request / kMiB + (request % kMiB != 0)) +
               " MiB (" + std::to_string(above / kMiB) + " MiB above the bake start)\n";
    }
    return false;
}

void VramLedger::add(VkDeviceMemory memory, uint64_t bytes) {
    if (memory == VK_NULL_HANDLE) return;
    std::lock_guard<std::mutex> lock(mutex_);
    used_bytes_ += bytes;
    counted_[memory] = bytes;
}

void VramLedger::release(VkDeviceMemory memory) {
    if (!on() || memory == VK_NULL_HANDLE) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = counted_.find(memory);
    if (it == counted_.end()) return;
    used_bytes_ -= it->second;
    counted_.erase(it);
}

void VramLedger::mark_baseline() {
    if (!on()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    baseline_bytes_ = used_bytes_;
    baseline_set_ = true;
    refusal_printed_ = false;
}

uint64_t VramLedger::used_bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return used_bytes_;
}

void mark_vram_cap_baseline() { VramLedger::process().mark_baseline(); }

}  // namespace kr::vk
