#pragma once
// The environment switches of the mesh-maps bake that select experimental methods (KR_EXP_*)
// or tune the job (KR_MESHMAPS_*, KR_EMBREE_BUILD). Each switch is read and validated where it
// takes effect; this file holds the one table of them with the defaults the report's echo
// compares with, the echo itself and the shared read of an experiment switch.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "meshmaps/mesh_maps_settings.h"

namespace kr {

struct ExperimentSwitch {
    const char* name;
    const char* default_value;  // null: the switch has no default and is echoed whenever set
};

extern const std::array<ExperimentSwitch, 20> kExperimentSwitches;

// The switches whose value is set, not empty and not exactly their default, in table order.
// Values are not validated here.
std::vector<std::pair<std::string, std::string>> experimental_env();

// The switch's value when it is set and not empty, else `default_value`.
std::string experiment_option(const char* name, const char* default_value);

// True for a low-as-high curvature bake (not from the normal map) whose normal map is a float
// map of at least 3 channels in which every texel reads exactly (0.5, 0.5, 1.0). An 8- or
// 16-bit integer map is never flat.
bool normal_map_is_flat(const MeshMapsSettings& settings);

// Whether the low-as-high curvature image is made: low-as-high, a normal map that is not flat,
// curvature on and not from the normal map, then KR_EXP_LAH_CV_IMAGE "1" (the default) or "0";
// any other value throws "KR_EXP_LAH_CV_IMAGE takes 0 or 1".
bool lah_cv_image_enabled(const MeshMapsSettings& settings);

// KR_EXP_LAH_CV_IMAGE alone: true for "1" (the default), false for "0"; any other value throws
// as lah_cv_image_enabled does.
bool lah_cv_image_switch();

}  // namespace kr
