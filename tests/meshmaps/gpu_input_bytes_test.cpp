// What a job reckons a bake will hand its GPU evaluators, before the bake, held to what the bake
// then hands evaluators that record it: the normal map's pixels, the curvature image, the
// normal field and the corner-frame table, on the batched, compact and resident paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "bake_fixtures.h"
#include "image/image.h"
#include "meshmaps/gpu_input_bytes.h"
#include "meshmaps/mesh_maps_jobs.h"
#include "small_normal_maps.h"
#include "support/scoped_env.h"

namespace kr {
namespace {

// The largest of each array over the calls a GPU evaluator binds them for.
struct Handed {
    MeshMapsGpuInputBytes most;

    void note(const MeshMapsSecondaryInputs& in) {
        most.normal_map = std::max<uint64_t>(most.normal_map, in.normal_pixels.size() * sizeof(float));
        most.curvature_image = std::max<uint64_t>(most.curvature_image, in.cv_image.size() * sizeof(float));
        most.normal_field = std::max<uint64_t>(most.normal_field, in.normal_field.size() * sizeof(double));
        most.corner_frames = std::max<uint64_t>(most.corner_frames, in.low_frames.size() * sizeof(uint32_t));
    }
};

// The tilted map's normals as floats.
tex::ImageData tilted_float_map() {
    const tex::ImageData bytes = test::tilted_map();
    tex::ImageData map(8, 8, 3, tex::ComponentType::f32);
    for (size_t i = 0; i < bytes.bytes.size(); ++i) {
        const float value = bytes.bytes[i] / 255.0f;
        std::memcpy(&map.bytes[4 * i], &value, sizeof value);
    }
    return map;
}

TEST(GpuInputBytes, WhatTheBakeHandsItsGpuEvaluators) {
    const test::Scene scene(test::unit_floor(), test::unit_floor());
    const tex::ImageData tilted = test::tilted_map();
    const tex::ImageData flat = test::flat_map();
    const tex::ImageData tilted_floats = tilted_float_map();
    struct Handed4 {
        bool map, image, field, frames;
    };
    struct Case {
        const char* name;
        std::function<void(MeshMapsSettings&)> change;
        const tex::ImageData* map;
        bool resident_evaluator;
        const char* image_switch;  // KR_EXP_LAH_CV_IMAGE, null: unset
        Handed4 handed;
    };
    const auto ao = [](MeshMapsSettings& s) { s.ao_enabled = 1; };
    const auto curvature = [](MeshMapsSettings& s) { s.curvature_enabled = 1; };
    const auto compact = [](MeshMapsSettings& s) { s.gpu_compact = 1; };
    const auto resident = [](MeshMapsSettings& s) { s.gpu_compact = s.gpu_resident = 1; };  // as --gpu-resident
    const auto from_map = [](MeshMapsSettings& s) { s.curvature_from_normal_map = 1; };
    const auto both = [](auto a, auto b) {
        return [a, b](MeshMapsSettings& s) {
            a(s);
            b(s);
        };
    };
    const Case cases[] = {
        {"not low as high", ao, nullptr, false, nullptr, {false, false, false, false}},
        {"AO", ao, &tilted, false, nullptr, {true, false, false, false}},
        {"AO, compact", both(ao, compact), &tilted, false, nullptr, {true, false, false, true}},
        {"ray curvature", curvature, &tilted, false, nullptr, {true, true, true, false}},
        {"ray curvature, compact", both(curvature, compact), &tilted, false, nullptr, {true, true, true, true}},
        {"ray curvature without the image", curvature, &tilted, false, "0", {true, false, true, false}},
        {"ray curvature on a flat map", curvature, &flat, false, nullptr, {true, false, false, false}},
        {"ray curvature on a float map", curvature, &tilted_floats, false, nullptr, {true, true, true, false}},
        {"curvature from the map", both(curvature, from_map), &tilted, false, nullptr, {true, false, false, false}},
        {"curvature from the map, compact", both(both(curvature, from_map), compact), &tilted, false, nullptr,
         {false, false, false, false}},
        {"bent normals alone", [](MeshMapsSettings& s) { s.bent_enabled = 1; }, &tilted, false, nullptr,
         {false, false, false, false}},
        {"world normals alone, resident", both([](MeshMapsSettings& s) { s.world_normal_enabled = 1; }, resident),
         &tilted, true, nullptr, {true, false, false, true}},
        {"world normals alone, no resident evaluator",
         both([](MeshMapsSettings& s) { s.world_normal_enabled = 1; }, resident), &tilted, false, nullptr,
         {false, false, false, false}},
        {"AO and ray curvature, resident", both(both(ao, curvature), resident), &tilted, true, nullptr,
         {true, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv env;
        env.set("KR_EXP_LAH_CV_IMAGE", c.image_switch);
        MeshMapsSettings s = test::small_settings(8, 8);
        s.low_as_high = c.map != nullptr ? 1 : 0;
        s.links.normal_map = c.map;
        c.change(s);
        const MeshMapsGpuInputBytes reckoned = gpu_input_bytes(s, scene.low, scene.high, c.resident_evaluator);

        Handed handed;
        // As the GPU evaluator, which binds nothing for a call without jobs or maps to trace.
        const MeshMapsSecondaryEvaluator batched = [&](const std::vector<MeshMapsJob>& jobs,
                                                       const MeshMapsSecondaryInputs& in) {
            if (!jobs.empty() && (in.ao || in.thickness || in.curvature || in.bent)) handed.note(in);
            MeshMapsSecondaryOutput out;
            out.values.assign(4 * jobs.size(), 0.0f);
            return out;
        };
        // Every band binds its inputs; the first one is enough.
        const MeshMapsResidentEvaluator in_bands = [&](const MeshMapsResidentBand& band, MeshMapsResidentOutput&) {
            handed.note(*band.inputs);
            throw ResidentRefused("test: inputs recorded", false);
        };
        try {
            bake_mesh_maps(scene.low, scene.high, *scene.tracer, s, batched,
                           c.resident_evaluator ? in_bands : MeshMapsResidentEvaluator{});
        } catch (const ResidentRefused&) {
            EXPECT_TRUE(c.resident_evaluator);
        }
        EXPECT_EQ(reckoned.normal_map, handed.most.normal_map);
        EXPECT_EQ(reckoned.curvature_image, handed.most.curvature_image);
        EXPECT_EQ(reckoned.normal_field, handed.most.normal_field);
        EXPECT_EQ(reckoned.corner_frames, handed.most.corner_frames);
        EXPECT_EQ(reckoned.normal_map != 0, c.handed.map);
        EXPECT_EQ(reckoned.curvature_image != 0, c.handed.image);
        EXPECT_EQ(reckoned.normal_field != 0, c.handed.field);
        EXPECT_EQ(reckoned.corner_frames != 0, c.handed.frames);

        // From the map's header alone, before it is decoded: the same for an 8-bit map; for a
        // float map, which may be flat, no normal field and no curvature image, and never more
        // than the decoded map is handed.
        if (c.map == nullptr) continue;
        tex::ImageView header = c.map->view();
        header.data = nullptr;
        s.links.normal_map = nullptr;
        const MeshMapsGpuInputBytes before =
            gpu_input_bytes_before_map(s, scene.low, scene.high, c.resident_evaluator, header);
        const bool floats = !tex::is_integer_type(header.type);
        EXPECT_EQ(before.normal_map, handed.most.normal_map);
        EXPECT_EQ(before.curvature_image, floats ? 0 : handed.most.curvature_image);
        EXPECT_EQ(before.normal_field, floats ? 0 : handed.most.normal_field);
        EXPECT_EQ(before.corner_frames, handed.most.corner_frames);
    }
}

}  // namespace
}  // namespace kr
