/*
 * Checks which experiment switches set in the environment are reported back, and when the
 * curvature image switch takes effect. The first test clears the tabled switches, sets a case's
 * values and compares the reported name and value pairs, order included. The second builds small
 * normal maps and runs each through the flatness check and the switch under different settings.
 * Both read the process environment, so it has to be set before the call under test.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "image/image.h"
#include "meshmaps/experiments.h"
#include "support/scoped_env.h"

namespace {

using Echo = std::vector<std::pair<std::string, std::string>>;

// Clears every tabled switch, then sets the given ones.
void only(kr::test::ScopedEnv& env, const Echo& set) {
    // Clearing comes first so that values already in the environment cannot add to the echo, and
    // so that it does not wipe the case's own.
    for (const kr::ExperimentSwitch& s : kr::kExperimentSwitches) env.set(s.name, nullptr);
    for (const auto& [name, value] : set) env.set(name, value.c_str());
}

TEST(ExperimentSwitches, Echo) {
    // Values are compared with the default as text: 32 is left out, but 032 is echoed though it is
    // the same number. An empty value counts as unset. The two-switch case is set in one order and
    // echoed in the other, so the echo does not follow the order of setting.
    const struct {
        Echo set;
        Echo echoed;
    } cases[] = {
        {{}, {}},
        {{{"KR_MESHMAPS_GPU_GROUP", "32"}}, {}},
        {{{"KR_MESHMAPS_GPU_GROUP", "64"}}, {{"KR_MESHMAPS_GPU_GROUP", "64"}}},
        {{{"KR_MESHMAPS_GPU_GROUP", "032"}}, {{"KR_MESHMAPS_GPU_GROUP", "032"}}},
        {{{"KR_EXP_LAH_CV_IMAGE_TONE", "Guard"}}, {{"KR_EXP_LAH_CV_IMAGE_TONE", "Guard"}}},
        {{{"KR_EXP_LAH", "perturbed"}}, {{"KR_EXP_LAH", "perturbed"}}},  // no default: always echoed
        {{{"KR_EXP_LAH_CV_FIELD", "detail"}}, {{"KR_EXP_LAH_CV_FIELD", "detail"}}},
        {{{"KR_EMBREE_BUILD", ""}}, {}},
        {{{"KR_MESHMAPS_GPU_PRIMARY", "bogus"}}, {{"KR_MESHMAPS_GPU_PRIMARY", "bogus"}}},  // not validated
        {{{"KR_EMBREE_BUILD", "x"}, {"KR_EXP_LAH", "weighted"}}, {{"KR_EXP_LAH", "weighted"}, {"KR_EMBREE_BUILD", "x"}}},
        // Not in the table.
        {{{"KR_MESHMAPS_NORMAL_MEMO", "0"}}, {}},
    };
    for (const auto& c : cases) {
        kr::test::ScopedEnv env;
        only(env, c.set);
        EXPECT_EQ(kr::experimental_env(), c.echoed) << testing::PrintToString(c.set);
    }
}

kr::tex::ImageData float_map(kr::tex::ComponentType type, float r, float g, float b) {
    kr::tex::ImageData map(2, 2, 3, type);
    for (uint64_t t = 0; t < 4; ++t) {
        kr::tex::write_texel(map, t, 0, r);
        kr::tex::write_texel(map, t, 1, g);
        kr::tex::write_texel(map, t, 2, b);
    }
    return map;
}

TEST(ExperimentSwitches, CurvatureImageSwitch) {
    // Under the usual 2v - 1 decoding (0.5, 0.5, 1) is the direction (0, 0, 1), which leaves the
    // surface normal as it is.
    const kr::tex::ImageData flat16 = float_map(kr::tex::ComponentType::f16, 0.5f, 0.5f, 1.0f);
    const kr::tex::ImageData flat32 = float_map(kr::tex::ComponentType::f32, 0.5f, 0.5f, 1.0f);
    kr::tex::ImageData bumpy = flat32;
    // Only the last texel's red changes, decoding to about 0.2 instead of 0, so a flatness check
    // that stopped early would miss it.
    kr::tex::write_texel(bumpy, 3, 0, 0.6);
    kr::tex::ImageData flat8(2, 2, 3, kr::tex::ComponentType::u8);  // 8-bit maps are never flat
    // A null env leaves the switch unset, and an empty error means that no exception is expected.
    // The value 10 is refused only where low as high, ray curvature and a map that is not flat
    // come together.
    const struct {
        const kr::tex::ImageData* map;
        bool low_as_high, curvature, from_map;
        const char* env;
        bool flat, enabled;
        const char* error;
    } cases[] = {
        {&flat16, true, true, false, nullptr, true, false, ""},
        {&flat32, true, true, false, nullptr, true, false, ""},
        {&bumpy, true, true, false, nullptr, false, true, ""},
        {&bumpy, true, true, false, "", false, true, ""},
        {&bumpy, true, true, false, "0", false, false, ""},
        {&bumpy, true, true, false, "10", false, false, "KR_EXP_LAH_CV_IMAGE takes 0 or 1"},
        {&flat8, true, true, false, nullptr, false, true, ""},
        {&bumpy, false, true, false, "10", false, false, ""},  // not read off the path
        {&bumpy, true, false, false, nullptr, false, false, ""},
        {&bumpy, true, true, true, nullptr, false, false, ""},
        {nullptr, true, true, false, nullptr, false, false, ""},
    };
    int i = 0;
    for (const auto& c : cases) {
        kr::test::ScopedEnv env;
        env.set("KR_EXP_LAH_CV_IMAGE", c.env);
        kr::MeshMapsSettings s;
        s.links.normal_map = c.map;
        s.low_as_high = c.low_as_high;
        s.curvature_enabled = c.curvature;
        s.curvature_from_normal_map = c.from_map;
        EXPECT_EQ(kr::normal_map_is_flat(s), c.flat) << i;
        std::string error;
        // Stays false when the call throws, so the row with the refused value expects both false
        // and the message.
        bool enabled = false;
        try {
            enabled = kr::lah_cv_image_enabled(s);
        } catch (const kr::Error& e) {
            error = e.what();
        }
        EXPECT_EQ(enabled, c.enabled) << i;
        EXPECT_EQ(error, c.error) << i;
        ++i;
    }
}

}  // namespace
