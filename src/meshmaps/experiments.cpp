/*
 * Reads experiment switches from the environment and decides, from them and the bake settings,
 * whether the low-as-high curvature image is made. experimental_env walks the table to report what
 * differs from the defaults, while experiment_option serves code that needs one value.
 * lah_cv_image_enabled checks the settings, then normal_map_is_flat, and last the switch.
 */
#include "meshmaps/experiments.h"

#include "core/error.h"
#include "image/image.h"

namespace kr {

// The array length is part of the type here and in the header, so a new switch changes both. A
// default repeated at the point of use, such as "1" for KR_EXP_LAH_CV_IMAGE, has to stay equal to
// its entry, or the echo misreports it.
const std::array<ExperimentSwitch, 20> kExperimentSwitches = {{
    {"KR_EXP_LAH", nullptr},
    {"KR_EXP_LAH_CV_FIELD", nullptr},
    {"KR_EXP_LAH_CV_IMAGE", "1"},
    {"KR_EXP_LAH_CV_IMAGE_BASE", "full"},
    {"KR_EXP_LAH_CV_IMAGE_NORMALS", "tangent-magnitude"},
    {"KR_EXP_LAH_CV_IMAGE_TONE", "guard"},
    {"KR_EXP_LAH_CV_IMAGE_WEIGHTS", "exact"},
    {"KR_EXP_LAH_CV_LOOKUP", "repeat"},
    {"KR_EXP_CV_CONE", nullptr},
    {"KR_MESHMAPS_BAND_SUBSAMPLES", nullptr},
    {"KR_MESHMAPS_GPU_GROUP", "32"},
    {"KR_MESHMAPS_BUDGET_POLICY", "2"},
    {"KR_MESHMAPS_GPU_VRAM_CAP_MB", "0"},
    {"KR_MESHMAPS_GPU_VRAM_CAP_SCOPE", nullptr},
    {"KR_MESHMAPS_GPU_RING", "0"},
    {"KR_MESHMAPS_GPU_RING_BATCHES", "0"},
    {"KR_MESHMAPS_GPU_JOB_SHARE", "0"},
    {"KR_MESHMAPS_GPU_PRIMARY", "0"},
    {"KR_MESHMAPS_GPU_PRIMARY_CHECK", "0"},
    {"KR_EMBREE_BUILD", nullptr},
}};

std::vector<std::pair<std::string, std::string>> experimental_env() {
    std::vector<std::pair<std::string, std::string>> echo;
    for (const ExperimentSwitch& s : kExperimentSwitches) {
        const std::string value = env_string(s.name);
        if (value.empty()) continue;
        // The match is textual: "032" for KR_MESHMAPS_GPU_GROUP is echoed although it is the
        // number 32.
        if (s.default_value != nullptr && value == s.default_value) continue;
        echo.emplace_back(s.name, value);
    }
    return echo;
}

std::string experiment_option(const char* name, const char* default_value) {
    std::string value = env_string(name);
    return value.empty() ? std::string(default_value) : value;
}

bool normal_map_is_flat(const MeshMapsSettings& s) {
    if (!s.low_as_high || !s.curvature_enabled || s.links.normal_map == nullptr || s.curvature_from_normal_map)
        return false;
    const tex::ImageData& map = *s.links.normal_map;
    if (map.type != tex::ComponentType::f16 && map.type != tex::ComponentType::f32) return false;
    if (map.width < 1 || map.height < 1 || map.channels < 3) return false;
    try {
        // The byte count has to match the shape before the loop below reads texels; a shape that
        // check_shape rejects counts as not flat instead of failing the bake.
        if (map.bytes.size() != tex::check_shape(map.width, map.height, map.channels, map.type)) return false;
    } catch (const Error&) {
        return false;
    }
    const tex::ImageView view = map.view();
    const uint64_t texels = static_cast<uint64_t>(map.width) * static_cast<uint64_t>(map.height);
    for (uint64_t t = 0; t < texels; ++t) {
        if (tex::read_texel(view, t, 0) != 0.5 || tex::read_texel(view, t, 1) != 0.5 ||
            tex::read_texel(view, t, 2) != 1.0)
            return false;
    }
    return true;
}

bool lah_cv_image_enabled(const MeshMapsSettings& s) {
    if (!s.low_as_high || s.links.normal_map == nullptr || !s.curvature_enabled || s.curvature_from_normal_map)
        return false;
    if (normal_map_is_flat(s)) return false;
    // The switch comes last, so an invalid value throws only for a bake that could make the image.
    return lah_cv_image_switch();
}

bool lah_cv_image_switch() {
    const std::string value = experiment_option("KR_EXP_LAH_CV_IMAGE", "1");
    if (value != "0" && value != "1") throw Error("KR_EXP_LAH_CV_IMAGE takes 0 or 1");
    return value == "1";
}

}  // namespace kr
