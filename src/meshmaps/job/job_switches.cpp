// The environment switches a mesh-maps job reads before admission: the budget policy and the
// Embree build, with the build's label in the report.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "meshmaps/job/job_admission.h"
#include "platform/os.h"

namespace kr::meshmaps_job {

int32_t parse_budget_policy(const char* value) {
    if (!value || !*value) return 2;
    if (std::strcmp(value, "1") == 0) return 1;
    if (std::strcmp(value, "2") == 0) return 2;
    throw Error("KR_MESHMAPS_BUDGET_POLICY must be 1 or 2");
}

int32_t budget_policy() { return parse_budget_policy(platform::env("KR_MESHMAPS_BUDGET_POLICY")); }

EmbreeOptions parse_embree_build(const char* value, bool& explicit_build) {
    EmbreeOptions o;
    explicit_build = value && *value;
    if (!explicit_build) return o;
    const std::string text(value);
    o.compact = text.rfind("compact", 0) == 0 ? 1 : 0;
    o.low_quality = text.find("low") != std::string::npos ? 1 : 0;
    const size_t at = text.find("+threads");
    if (at != std::string::npos) {
        // The signed decimal number at the start of what follows; a number past the range of
        // 32 bits counts as none rather than wrapping into a different thread count.
        const char* digits = text.c_str() + at + 8;
        char* end = nullptr;
        errno = 0;
        const long long n = std::strtoll(digits, &end, 10);
        const bool sign_only = end == digits;
        if (!sign_only && errno == 0 && n >= INT32_MIN && n <= INT32_MAX) o.threads = static_cast<int32_t>(n);
    }
    return o;
}

EmbreeOptions embree_build_env(bool& explicit_build) {
    return parse_embree_build(platform::env("KR_EMBREE_BUILD"), explicit_build);
}

EmbreeOptions compact_embree_options() {
    EmbreeOptions o;
    o.compact = 1;
    return o;
}

bool is_custom_build(const EmbreeOptions& o) { return o.compact || o.low_quality || o.threads > 0; }

std::string bvh_build_label(const EmbreeOptions& o) {
    std::string label = o.compact && o.low_quality ? "compact_low"
                        : o.compact                ? "compact"
                        : o.low_quality            ? "low"
                                                   : "default";
    if (o.threads >= 1) label += "+threads" + std::to_string(o.threads);
    return label;
}

}  // namespace kr::meshmaps_job
