/*
 * Turns the environment into strings and the strings into GPU primary flags, applying each
 * variable before the next one is read, so an Error from a later variable leaves the flags of the
 * earlier ones set.
 */
#include "meshmaps/mesh_maps_settings.h"

#include "core/error.h"
#include "platform/os.h"

namespace kr {

std::string env_string(const char* name) {
    const char* value = platform::env(name);
    // A std::string must not be built from a null pointer, so unset becomes empty and callers
    // cannot tell the two apart.
    return value == nullptr ? std::string() : std::string(value);
}

void apply_gpu_primary_env(MeshMapsSettings& s) {
    // Compared exactly: no trimming, no case folding. "0" leaves an earlier --gpu-primary on.
    const std::string primary = env_string("KR_MESHMAPS_GPU_PRIMARY");
    if (primary == "1") {
        s.gpu_primary = 1;
    } else if (primary == "exact") {
        s.gpu_primary = s.gpu_primary_exact = 1;
    } else if (primary == "exact3" || primary == "gpu-exact-v3") {
        // Each stricter mode also sets the flags of the weaker ones: exact3 turns on all three.
        s.gpu_primary = s.gpu_primary_exact = s.gpu_primary_v3 = 1;
    } else if (!primary.empty() && primary != "0") {
        throw Error("KR_MESHMAPS_GPU_PRIMARY must be 0, 1, exact or exact3");
    }
    const std::string fallback = env_string("KR_MESHMAPS_GPU_PRIMARY_V3_FALLBACK");
    if (fallback == "1") s.gpu_primary_v3_fallback = 1;
    else if (!fallback.empty() && fallback != "0") throw Error("KR_MESHMAPS_GPU_PRIMARY_V3_FALLBACK must be 0 or 1");
    const std::string check = env_string("KR_MESHMAPS_GPU_PRIMARY_CHECK");
    if (check == "1") s.gpu_primary_check = 1;
    else if (!check.empty() && check != "0") throw Error("KR_MESHMAPS_GPU_PRIMARY_CHECK must be 0 or 1");
}

}  // namespace kr
