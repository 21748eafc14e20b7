// The GPU layer's environment switches on arbitrary text: KORRIN_VK_ALLOW_CPU_DEVICE is 0, 1
// or an error; KR_MESHMAPS_GPU_VRAM_CAP_MB becomes a whole number of MiB or saturates, and
// the ledger built from it, driven by the rest of the input, refuses exactly the allocations
// that would pass the cap above the baseline.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "core/error.h"
#include "gpu/vk_device_choice.h"
#include "gpu/vk_vram_ledger.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t text_length = data[0] % 40;
    if (size < 1 + text_length) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), text_length);
    const char* value = text.c_str();  // stops at an embedded NUL, as the environment would

    try {
        const bool allowed = kr::vk::parse_allow_cpu_device(value);
        if (allowed != (std::string(value) == "1")) fail("the CPU-device switch read a value other than 1 as on");
    } catch (const kr::Error&) {
        const std::string v(value);
        if (v.empty() || v == "0" || v == "1") fail("the CPU-device switch refused 0, 1 or empty");
    }

    constexpr uint64_t kMiB = uint64_t{1} << 20;
    const uint64_t cap = kr::vk::parse_vram_cap_bytes(value);
    if (cap % kMiB != 0 && cap != UINT64_MAX) fail("the VRAM cap is not a whole number of MiB");

    kr::vk::VramLedger ledger(value, value);
    std::map<uintptr_t, uint64_t> live;
    unsigned __int128 used = 0, baseline = 0;
    bool marked = false;
    for (size_t at = 1 + text_length; at + 9 <= size; at += 9) {
        const uint8_t op = data[at];
        uint64_t amount = 0;
        for (int i = 0; i < 8; ++i) amount = (amount << 8) | data[at + 1 + i];
        const uintptr_t handle = (amount & 0xF) + 1;
        switch (op % 4) {
        case 0:
            if (!live.count(handle)) {
                ledger.add(reinterpret_cast<VkDeviceMemory>(handle), amount >> 8);
                live[handle] = amount >> 8;
                used += amount >> 8;
            }
            break;
        case 1:
            ledger.release(reinterpret_cast<VkDeviceMemory>(handle));
            if (ledger.on() && live.count(handle)) {
                used -= live[handle];
                live.erase(handle);
            }
            break;
        case 2:
            ledger.mark_baseline();
            if (ledger.on()) {
                baseline = used;
                marked = true;
            }
            break;
        default: {
            std::string line;
            const bool admitted = ledger.admit(amount, line);
            const unsigned __int128 limit = static_cast<unsigned __int128>(ledger.cap_bytes()) + baseline;
            const bool fits = !marked || amount + used <= limit || limit >= UINT64_MAX;
            if (ledger.on() && used <= UINT64_MAX && admitted != fits) fail("the ledger's refusal disagrees with the cap");
            if (admitted && !line.empty()) fail("an admitted allocation wrote a refusal line");
        }
        }
    }
    return 0;
}
