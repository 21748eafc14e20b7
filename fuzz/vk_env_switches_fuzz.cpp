// The GPU layer's environment switches on arbitrary text: KORRIN_VK_ALLOW_CPU_DEVICE is 0, 1
// or an error; KR_MESHMAPS_GPU_VRAM_CAP_MB becomes a whole number of MiB or saturates, and
// the ledger built from it, driven by the rest of the input, refuses exactly the allocations
// that would pass the cap above the baseline. Mesa's shader cache switches read as Mesa reads
// them: a boolean switch's word exactly, and a cache size, where korrin reads one at all, as the
// size Mesa takes from the same text.
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "core/error.h"
#include "gpu/shader_cache_switches.h"
#include "gpu/vk_device_choice.h"
#include "gpu/vk_vram_ledger.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// Mesa's reading of a boolean switch: nothing where it takes the switch's default.
std::optional<bool> mesa_switch(const char* s) {
    if (std::strcmp(s, "0") == 0 || ::strcasecmp(s, "n") == 0 || ::strcasecmp(s, "no") == 0 ||
        ::strcasecmp(s, "f") == 0 || ::strcasecmp(s, "false") == 0)
        return false;
    if (std::strcmp(s, "1") == 0 || ::strcasecmp(s, "y") == 0 || ::strcasecmp(s, "yes") == 0 ||
        ::strcasecmp(s, "t") == 0 || ::strcasecmp(s, "true") == 0)
        return true;
    return std::nullopt;
}

// Mesa's reading of MESA_SHADER_CACHE_MAX_SIZE: strtoul, then a K or M suffix, anything else
// gigabytes, and 0 its default of 1 GiB; the products wrap as Mesa's 64-bit arithmetic does.
uint64_t mesa_cache_size(const char* s) {
    char* end = nullptr;
    const uint64_t number = std::strtoul(s, &end, 10);
    uint64_t size = 0;
    if (end != s) {
        switch (*end) {
        case 'K':
        case 'k': size = number * 1024; break;
        case 'M':
        case 'm': size = number * 1024 * 1024; break;
        default: size = number * 1024 * 1024 * 1024; break;
        }
    }
    return size == 0 ? uint64_t{1} << 30 : size;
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

    if (kr::vk::parse_mesa_switch(value) != mesa_switch(value)) fail("a Mesa switch read otherwise than Mesa reads it");
    const std::optional<uint64_t> cache_size = kr::vk::parse_cache_max_size(value);
    if (cache_size && *cache_size != mesa_cache_size(value)) fail("a cache size read otherwise than Mesa reads it");
    const bool digits = !text.empty() && text.size() < 10 && text.find_first_not_of("0123456789") == std::string::npos;
    if (digits && !cache_size) fail("a plain number of gigabytes not read");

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
