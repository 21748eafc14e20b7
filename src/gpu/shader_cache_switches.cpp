/*
 * Works out from the environment and the process's ids whether the driver's shader cache can be
 * counted on. The two parsers answer nothing for text they do not recognise, and the helpers in
 * the unnamed namespace turn that nothing into "off" or "too small". The last function joins the
 * answers with "or", so a single doubtful variable is enough. Nothing is remembered between calls.
 */
#include "gpu/shader_cache_switches.h"

#include <string>

#include "platform/os.h"

namespace kr::vk {
namespace {

std::string lower_case(const char* value) {
    std::string word(value);
    for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return word;
}

// Either disable switch that Mesa may read as on turns the cache off: the second is read only
// where the first is not set, which counting both never takes for more than it is.
bool disabled(const char* name) {
    const char* value = platform::env(name);
    if (value == nullptr || *value == '\0') return false;
    const std::optional<bool> on = parse_mesa_switch(value);
    // Text the parser does not know counts as disabled: "2" gives true here, "no" gives false.
    return !on || *on;
}

bool too_small(const char* name) {
    const char* value = platform::env(name);
    if (value == nullptr) return false;
    const std::optional<uint64_t> bytes = parse_cache_max_size(value);
    return !bytes || *bytes < kLeastKeepingCacheBytes;
}

}  // namespace

std::optional<bool> parse_mesa_switch(const char* value) {
    if (value == nullptr) return std::nullopt;
    const std::string word = lower_case(value);
    if (word == "0" || word == "n" || word == "no" || word == "f" || word == "false") return false;
    if (word == "1" || word == "y" || word == "yes" || word == "t" || word == "true") return true;
    return std::nullopt;
}

std::optional<uint64_t> parse_cache_max_size(const char* value) {
    constexpr uint64_t kDefault = uint64_t{1} << 30;
    if (value == nullptr || *value == '\0') return kDefault;
    uint64_t number = 0;
    const char* at = value;
    for (; *at >= '0' && *at <= '9'; ++at) {
        const uint64_t digit = static_cast<uint64_t>(*at - '0');
        // Tested before multiplying, since the product would wrap: 1844674407370955161 can still
        // take a final 5, which makes UINT64_MAX, but not a 6.
        if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
        number = number * 10 + digit;
    }
    if (at == value) return std::nullopt;
    int shift = 30;
    if (*at == 'K' || *at == 'k') shift = 10;
    else if (*at == 'M' || *at == 'm') shift = 20;
    if (*at != '\0' && at[1] != '\0') return std::nullopt;
    // A shift still at 30 means the letter was neither K nor M, so only G may stand here.
    if (*at != '\0' && shift == 30 && *at != 'G' && *at != 'g') return std::nullopt;
    // With G the largest number accepted is 2^34 - 1; one more would shift a bit out of the
    // result.
    if (number > UINT64_MAX >> shift) return std::nullopt;
    return number == 0 ? kDefault : number << shift;
}

bool shader_cache_switched_off() {
    return disabled("MESA_SHADER_CACHE_DISABLE") || disabled("MESA_GLSL_CACHE_DISABLE") ||
           too_small("MESA_SHADER_CACHE_MAX_SIZE") || too_small("MESA_GLSL_CACHE_MAX_SIZE") ||
           !platform::runs_with_real_ids();
}

}  // namespace kr::vk
