/*
 * Checks how map settings, prepared values and name groups become one MeshMapsSecondaryInputs
 * record, with no mesh or tracer involved. make_secondary_inputs fills the record for AO,
 * thickness and curvature, fill_noise_inputs fills it for the bent map, and stamp_secondary_inputs
 * then gives a finished record its generation number. The tests start from the same prepared
 * values and vary the settings or groups around them. Only the generation count carries over from
 * one call to the next.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/error.h"
#include "image/image.h"
#include "meshmaps/noise.h"
#include "meshmaps/secondary_inputs.h"

namespace {

// The three maximum distances differ (2, 3 and 4), so a value taken from the wrong map fails the
// comparisons below.
kr::meshmaps::Prepared prepared() {
    kr::meshmaps::Prepared p;
    p.ao_min = 0.1f;
    p.ao_max = 2.0f;
    p.ao_cos = 0.5f;
    p.ao_linear = 1.0f;
    p.thickness_min = 0.2f;
    p.thickness_max = 3.0f;
    p.thickness_dirs = {{0, 0, 1}, {1, 0, 0}};
    p.curvature_radius = 0.05f;
    p.curvature_dirs = {{0, 1, 0}};
    p.bent_min = 0.3f;
    p.bent_max = 4.0f;
    p.bent_dirs = {{0, 0, 1}};
    // A non-empty field also decides how a linked normal map is stored, so the normal map test
    // clears it for its second half.
    p.normal_field = {1.0, 2.0};
    p.field_detail = false;
    p.cv_image.width = 1;
    p.cv_image.height = 2;
    // Four floats per pixel: 1 x 2 pixels give the 8 values expected in the record.
    p.cv_image.pixels = {1, 2, 3, 4, 5, 6, 7, 8};
    return p;
}

TEST(SecondaryInputs, MainRecordCopiesSettingsAndPrepared) {
    kr::MeshMapsSettings s;
    s.ao_enabled = 1;
    s.curvature_enabled = 1;
    s.ao_rays = 17;
    s.ao_distribution = 0;
    s.ao_ground_plane = 1;
    s.ao_ground_offset = -1.5f;
    s.normal_map_directx = 1;
    kr::NameGroups groups;
    groups.high_triangle_groups = {4, 5, 6};
    const kr::MeshMapsSecondaryInputs in = kr::meshmaps::make_secondary_inputs(s, prepared(), groups);
    // A map that is off still gets its prepared values: thickness is false here, yet th_max and
    // th_dirs are checked as copied below.
    EXPECT_TRUE(in.ao && in.curvature && !in.thickness && !in.bent);
    EXPECT_EQ(in.ao_rays, 17u);
    EXPECT_EQ(in.ao_max, 2.0f);
    EXPECT_EQ(in.ao_linear, 1.0f);
    EXPECT_TRUE(in.ao_uniform);
    EXPECT_TRUE(in.ground_plane);
    EXPECT_EQ(in.ground_offset, -1.5f);
    EXPECT_EQ(in.th_max, 3.0f);
    EXPECT_EQ(in.th_dirs.size(), 2u);
    EXPECT_EQ(in.radius, 0.05f);
    EXPECT_EQ(in.cv_dirs.size(), 1u);
    EXPECT_TRUE(in.triangle_groups.empty());  // no same-name rule
    EXPECT_EQ(in.noise, kr::noise_table());
    EXPECT_TRUE(in.normal_map_directx);
    EXPECT_EQ(in.normal_field, (std::vector<double>{1.0, 2.0}));
    EXPECT_FALSE(in.field_detail);
    EXPECT_EQ(in.cv_image.size(), 8u);
    EXPECT_EQ(in.cv_image_height, 2u);
    EXPECT_EQ(in.normal_scale, 1.0f);
    // Zero marks a record that has not been stamped; stamped ones start at 1.
    EXPECT_EQ(in.generation, 0u);
}

// The groups are copied when at least one map is both enabled and has its own rule set. In the
// fourth case AO has the rule but is off, while thickness and curvature are on without one, so the
// list stays empty.
TEST(SecondaryInputs, NameGroupsOnlyForASameNameRuleOfAnEnabledMap) {
    kr::NameGroups groups;
    groups.high_triangle_groups = {4, 5};
    const struct {
        int ao, thickness, curvature;  // enabled
        uint32_t ao_rule, th_rule, cv_rule;
        bool copied;
    } cases[] = {
        {1, 0, 0, 1, 0, 0, true},
        {0, 1, 0, 0, 1, 0, true},
        {0, 0, 1, 0, 0, 1, true},
        {0, 1, 1, 1, 0, 0, false},  // the rule belongs to a map that is off
        {1, 1, 1, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        kr::MeshMapsSettings s;
        s.ao_enabled = c.ao;
        s.thickness_enabled = c.thickness;
        s.curvature_enabled = c.curvature;
        s.ao_self_occlusion = c.ao_rule;
        s.thickness_self_occlusion = c.th_rule;
        s.curvature_self_intersection = c.cv_rule;
        const auto in = kr::meshmaps::make_secondary_inputs(s, prepared(), groups);
        EXPECT_EQ(!in.triangle_groups.empty(), c.copied) << c.ao << c.thickness << c.curvature;
    }
}

TEST(SecondaryInputs, NormalMapIsValidatedIntoPixels) {
    kr::tex::ImageData map(2, 1, 3, kr::tex::ComponentType::u8);
    for (int c = 0; c < 3; ++c) kr::tex::write_texel(map, 0, c, c == 2 ? 255 : 128);
    kr::tex::write_texel(map, 1, 2, 255);
    kr::MeshMapsSettings s;
    // The settings hold only a pointer, so the image has to outlive the calls that read it.
    s.links.normal_map = &map;
    kr::meshmaps::Prepared p = prepared();
    const auto in = kr::meshmaps::make_secondary_inputs(s, p, {});
    EXPECT_EQ(in.normal_scale, 255.0f);
    EXPECT_EQ(in.normal_width, 2u);
    EXPECT_EQ(in.normal_height, 1u);
    // Two texels at four values each, although the source image has three channels.
    ASSERT_EQ(in.normal_pixels.size(), 8u);
    EXPECT_EQ(in.normal_pixels[2], 255.0f);  // raw components while a normal field is made
    // Without a normal field the same blue component is stored as 1 instead of the raw 255.
    p.normal_field.clear();
    EXPECT_EQ(kr::meshmaps::make_secondary_inputs(s, p, {}).normal_pixels[2], 1.0f);
    kr::tex::ImageData zero(1, 1, 3, kr::tex::ComponentType::f32);
    // A component of 0.5 decodes to 2 * 0.5 - 1 = 0, so all three vanish and no direction is left.
    // Eight-bit texels cannot hit this exactly, as 0.5 would need 127.5.
    for (int c = 0; c < 3; ++c) kr::tex::write_texel(zero, 0, c, 0.5);
    s.links.normal_map = &zero;
    EXPECT_THROW(kr::meshmaps::make_secondary_inputs(s, p, {}), kr::Error);  // a zero direction
}

TEST(SecondaryInputs, BentRecordAndStamps) {
    kr::MeshMapsSettings s;
    s.bent_self_occlusion = 1;
    s.low_as_high = 1;
    kr::NameGroups groups;
    const auto none = kr::meshmaps::fill_noise_inputs(s, prepared(), groups);
    EXPECT_TRUE(none.bent);
    EXPECT_TRUE(none.low_as_high);
    EXPECT_FALSE(none.bent_same_name);  // no groups to filter by
    EXPECT_EQ(none.bent_max, 4.0f);
    EXPECT_EQ(none.bent_dirs.size(), 1u);
    EXPECT_FALSE(none.ao || none.thickness || none.curvature);
    EXPECT_EQ(none.noise.size(), kr::kNoiseTableValues);
    // The settings stay as they were; one group entry is enough to turn the same-name filter on.
    groups.high_triangle_groups = {1};
    const auto same = kr::meshmaps::fill_noise_inputs(s, prepared(), groups);
    EXPECT_TRUE(same.bent_same_name);
    EXPECT_EQ(same.triangle_groups, std::vector<int32_t>{1});

    // The number comes from a count shared by all calls, so the first stamp is only known to be at
    // least 1. The second is exactly one higher because nothing else stamps in between.
    const auto first = kr::meshmaps::stamp_secondary_inputs(kr::MeshMapsSecondaryInputs{});
    const auto second = kr::meshmaps::stamp_secondary_inputs(kr::meshmaps::fill_noise_inputs(s, prepared(), groups));
    EXPECT_GE(first.generation, 1u);
    EXPECT_EQ(second.generation, first.generation + 1);
    EXPECT_EQ(second.bent_dirs.size(), 1u);  // the record travels whole through the stamp

    // Moves from a copy, so that the source can be inspected afterwards. If the record fell back
    // to copying, the source would still hold its noise table.
    kr::MeshMapsSecondaryInputs moved_from = same;
    const kr::MeshMapsSecondaryInputs moved = std::move(moved_from);
    EXPECT_EQ(moved.triangle_groups.size(), 1u);
    EXPECT_TRUE(moved_from.noise.empty());  // NOLINT: the move leaves the lists empty
}

}  // namespace
