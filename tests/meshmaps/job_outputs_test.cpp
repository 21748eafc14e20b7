// A mesh-maps job's maps after the bake, on hand-made results: the preview values the band
// streaming writes, Y-up world normals, the fills of covered texels no ray reached, and the
// padding with its float thickness.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "meshmaps/job/job_outputs.h"

namespace kr::meshmaps_job {
namespace {

// Texels: 0 hit, 1 covered without a hit, 2 outside the layout.
MeshMapsResult three_texels() {
    MeshMapsResult r;
    r.width = 3;
    r.height = 1;
    r.hit = {1, 0, 0};
    r.empty = {0, 0, 1};
    r.front = 0.2f;
    r.rear = 0.4f;
    r.scale = 2.0f;
    return r;
}

TEST(JobOutputs, FetchRgb) {
    MapU16 map(2, 1, 3);
    map.codes = {65535, 0, 32768, 0, 0, 0};
    const std::vector<float> raw = {0.5f, -1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    float v[3];
    EXPECT_FALSE(fetch_rgb(v, 0, {}, MapU16{}, false));
    ASSERT_TRUE(fetch_rgb(v, 0, {}, map, true));
    EXPECT_EQ(v[0], 1.0f);
    EXPECT_EQ(v[2], static_cast<float>(32768 / 65535.0));
    ASSERT_TRUE(fetch_rgb(v, 0, raw, map, false));  // the raw plane wins, as it is
    EXPECT_EQ(v[1], -1.0f);
    ASSERT_TRUE(fetch_rgb(v, 0, raw, map, true));  // signed: n x 0.5 + 0.5
    EXPECT_EQ(v[0], 0.75f);
    EXPECT_EQ(v[1], 0.0f);
    EXPECT_EQ(v[2], 0.5f);
    EXPECT_FALSE(fetch_rgb(v, 1, raw, map, true));  // three zeros: no value
    EXPECT_TRUE(fetch_rgb(v, 1, raw, map, false));
}

TEST(JobOutputs, PreviewValues) {
    MeshMapsResult r = three_texels();
    r.ao_raw = {1.6f, 0, 0};
    r.thickness_raw = {0.6f, 0, 0};
    r.height_raw = {0.1f, 0, 0};
    r.curvature_raw = {0.4f, 0, 0};
    r.id_raw = {0.1f, 0.2f, 0.3f, 0, 0, 0, 0, 0, 0};
    const std::vector<float> weights = {0.5f, 0, 0};
    const Outputs outputs;
    MeshMapsSettings s;
    OutputPlan plan(outputs, s, 3, 1, {});
    plan.thickness_min = 0.1f;
    plan.thickness_max = 0.5f;
    plan.height_min = -0.1f;
    plan.height_max = 0.3f;
    plan.height_abs = 0.4f;
    plan.curvature_pos = 0.2;
    const auto value = [&](const char* name, uint64_t i) {
        float v[3] = {-1, -1, -1};
        return map_value(plan, name, r, weights, i, v) ? v[0] : NAN;
    };
    const struct {
        const char* name;
        uint32_t mode;
        float hit, miss;  // texels 0 and 1; texel 2 (outside) has no value but for opacity
    } cases[] = {
        {"opacity", 0, 1.0f, 0.0f},
        {"ao", 0, 0.8f, 1.0f},                 // 1.6 x 0.5, clamped
        {"id", 0, 0.1f, NAN},                  // only where a ray hit
        {"bent_normals", 0, 0.5f, 0.5f},       // no bent vector: (0.5, 0.5, 1)
        {"thickness", 1, 0.5f, 0.0f},          // minmax: (0.3 - 0.1) / 0.4
        {"thickness", 2, 0.3f, 0.0f},          // none
        {"thickness", 0, 0.3f, 0.0f},          // ray: already normalised, clamped
        {"height", 0, 0.75f, 0.5f},            // ray: 0.1 x 0.5 / front + 0.5
        {"height", 1, 0.625f, 0.5f},           // lowmesh: 0.1 x 0.5 / 0.4 + 0.5
        {"height", 2, 0.5f, 0.5f},             // minmax: (0.1 + 0.1) / 0.4
        {"height", 3, 0.2f, 0.5f},             // manual, divisor 0.5
        {"curvature", 0, 0.5f + float(std::log1p(20.0) / std::log(21.0) * 0.5), 0.5f},  // 0.2 / 0.2 at the top
        {"unknown", 0, NAN, NAN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.mode));
        s.thickness_range = c.mode;
        s.height_range = c.mode;
        s.height_divisor = 0.5f;
        const auto same = [](float a, float b) { return (std::isnan(a) && std::isnan(b)) || std::abs(a - b) < 1e-6f; };
        EXPECT_TRUE(same(value(c.name, 0), c.hit)) << value(c.name, 0);
        EXPECT_TRUE(same(value(c.name, 1), c.miss)) << value(c.name, 1);
        if (std::string(c.name) != "opacity") {
            EXPECT_TRUE(std::isnan(value(c.name, 2)));
        }
    }
    EXPECT_EQ(value("opacity", 2), 0.0f);
    // Curvature from a normal map: 0.5 + multiplier x scale x k / 200.
    s.curvature_from_normal_map = 1;
    s.curvature_multiplier = 50.0f;
    EXPECT_FLOAT_EQ(value("curvature", 0), 0.5f + 50.0f * 2.0f * 0.2f / 200.0f);
    // A fixed range: the negative side is bounded by -curvature_min.
    s.curvature_from_normal_map = 0;
    s.curvature_auto_range = 0;
    r.curvature_raw[0] = -0.4f;
    s.curvature_min = -0.2f;
    EXPECT_FLOAT_EQ(value("curvature", 0), 0.5f - float(std::log1p(20.0) / std::log(21.0) * 0.5));
}

TEST(JobOutputs, WorldNormalsYUp) {
    MapU16 map(3, 1, 3);
    map.codes = {0, 0, 0, 100, 200, 300, 32768, 32768, 65535};
    world_normal_y_up(map);
    EXPECT_EQ(map.codes, (std::vector<uint16_t>{0, 0, 0, 100, 300, 65335, 32768, 65535, 32767}));
}

TEST(JobOutputs, CoverageAndFills) {
    for (const int dilation : {0, 2}) {
        SCOPED_TRACE(dilation);
        MeshMapsResult r = three_texels();
        r.ao_map = MapU16(3, 1, 1);
        r.ao_map.codes = {1000, 0, 0};
        r.bent_normals_map = MapU16(3, 1, 3);
        r.bent_normals_map.codes = {10, 20, 30, 0, 0, 0, 0, 0, 0};
        const Coverage c = complete_maps(r, {}, dilation, 1);
        EXPECT_EQ(c.texels, 2u);
        EXPECT_EQ(c.hits, 1u);
        EXPECT_EQ(c.filled, 1u);
        EXPECT_EQ(r.ao_map.codes[0], 1000);
        EXPECT_EQ(r.ao_map.codes[1], 65535);  // covered, no ray reached it: white
        // A covered bent texel without a value becomes (0.5, 0.5, 1); with a dilation the fill
        // is padded outward, else the texel outside the layout stays empty.
        EXPECT_EQ(std::vector<uint16_t>(r.bent_normals_map.codes.begin() + 3, r.bent_normals_map.codes.begin() + 6),
                  (std::vector<uint16_t>{32768, 32768, 65535}));
        if (dilation == 0) {
            EXPECT_EQ(r.ao_map.codes[2], 0);
            EXPECT_EQ(r.bent_normals_map.codes[6], 0);
        } else {
            EXPECT_NE(r.bent_normals_map.codes[6], 0);
        }
    }
    // A texel the AO padding filled keeps its padded value.
    MeshMapsResult r = three_texels();
    r.ao_map = MapU16(3, 1, 1);
    r.ao_map.codes = {1000, 1000, 0};
    EXPECT_EQ(complete_maps(r, {0, 1, 0}, 0, 1).filled, 0u);
    EXPECT_EQ(r.ao_map.codes[1], 1000);
}

TEST(JobOutputs, ThicknessIsPaddedInFloatAndMappedAgain) {
    // Hits 0.2 and 0.4 either side of a covered miss, minmax range: the padded texel is their
    // mean 0.3 in float, so it maps to the middle of the range rather than to a mean of codes.
    MeshMapsResult r;
    r.width = 3;
    r.height = 1;
    r.hit = {1, 0, 1};
    r.empty = {0, 0, 0};
    r.thickness_raw = {0.2f, 0.0f, 0.4f};
    r.thickness_map = MapU16(3, 1, 1);
    r.opacity_map = MapU16(3, 1, 1);
    r.opacity_map.codes = {65535, 0, 65535};
    MeshMapsSettings s;
    s.thickness_enabled = 1;
    s.thickness_range = 1;
    std::vector<uint8_t> ao_padded;
    pad_maps(r, s, 1, 1, ao_padded);
    EXPECT_EQ(r.thickness_map.codes, (std::vector<uint16_t>{0, 32768, 65535}));
    EXPECT_TRUE(ao_padded.empty());  // no AO map
    EXPECT_EQ(r.thickness_raw.size(), 3u);  // kept: the settings do not release float planes
    s.compact_vector_maps = s.release_float_planes = 1;
    pad_maps(r, s, 1, 1, ao_padded);
    EXPECT_TRUE(r.thickness_raw.empty());
}

}  // namespace
}  // namespace kr::meshmaps_job
