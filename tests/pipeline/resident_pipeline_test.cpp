// The bake pipeline on the resident GPU bake (lavapipe): what the report says of it, tables
// handed in by the caller, and the fall-back to the batched GPU tracer when the device cannot
// bind the low mesh's tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bake/low_prep.h"
#include "bake/normal_bake_fixture.h"
#include "pipeline/pipeline.h"
#include "pipeline/tracer_setup.h"

namespace kr {
namespace {

pipeline::Options resident_options() {
    pipeline::Options o;
    o.settings = test::bake_settings(32, 32, 2);
    o.settings.relative_scale = 1;
    o.settings.front = o.settings.rear = 0.04f;
    o.backend = "auto";
    o.gpu_pipeline = "resident";
    o.gpu_precision = "exact";
    return o;
}

TEST(ResidentPipeline, BakesResidentAndReportsItsBands) {
    const test::BumpyScene scene;
    const pipeline::Options options = resident_options();
    const pipeline::Report r = pipeline::run_bake(scene.low, scene.high, options, {}, nullptr, {}, nullptr);
    EXPECT_TRUE(r.resident);
    EXPECT_EQ(r.gpu_pipeline, "resident");
    EXPECT_EQ(r.gpu_pipeline_fallback, "");
    EXPECT_NE(r.backend.find(", fp64, resident"), std::string::npos) << r.backend;
    EXPECT_GE(r.gpu_bands, 1u);
    EXPECT_GT(r.gpu_busy_resident_seconds, 0.0);
    EXPECT_EQ(r.gpu_dispatches, 0u);
    EXPECT_GT(r.texels_valid, 0u);

    // The batched GPU bake gives the same counts.
    pipeline::Options batched = options;
    batched.gpu_pipeline = "batched";
    const pipeline::Report b = pipeline::run_bake(scene.low, scene.high, batched, {}, nullptr, {}, nullptr);
    EXPECT_EQ(b.gpu_pipeline, "batched");
    EXPECT_EQ(b.texels_valid, r.texels_valid);
    EXPECT_EQ(b.hits, r.hits);
    EXPECT_EQ(b.rays, r.rays);

    // A caller's set-up, preparation and tables are used as they are.
    const std::unique_ptr<pipeline::TracerSetup> setup = pipeline::make_tracer(scene.high, {}, options, nullptr);
    ASSERT_TRUE(setup->resident);
    const LowPrep prep(scene.low, {}, options.settings);
    const std::shared_ptr<ResidentLow> tables = make_resident_low(*setup, prep, options);
    ASSERT_TRUE(tables);
    pipeline::Resources resources;
    resources.tracer_setup = setup.get();
    resources.low_prep = &prep;
    resources.resident_low = tables.get();
    const pipeline::Report handed = pipeline::run_bake(scene.low, scene.high, options, {}, nullptr, {}, &resources);
    EXPECT_TRUE(handed.resident);
    EXPECT_EQ(handed.hits, r.hits);
    EXPECT_EQ(handed.texels_valid, r.texels_valid);
}

// The scene fits the device but the low mesh's frames table does not: the bake takes the
// batched GPU tracer with the refusal as its fall-back text, and gives the resident bake's
// counts (the same device traces both).
TEST(ResidentPipeline, LowTablesPastTheDevicesLimitsFallBackToTheBatchedTracer) {
    const test::BumpyScene scene;
    const pipeline::Options options = resident_options();
    const pipeline::Report resident = pipeline::run_bake(scene.low, scene.high, options, {}, nullptr, {}, nullptr);

    const std::unique_ptr<pipeline::TracerSetup> setup = pipeline::make_tracer(scene.high, {}, options, nullptr);
    ASSERT_TRUE(setup->resident);
    const uint64_t frames_bytes = 28 * 8 * scene.low.triangles.size();
    setup->context->properties.limits.maxStorageBufferRange = static_cast<uint32_t>(frames_bytes - 1);
    pipeline::Resources resources;
    resources.tracer_setup = setup.get();
    const pipeline::Report r = pipeline::run_bake(scene.low, scene.high, options, {}, nullptr, {}, &resources);
    EXPECT_FALSE(r.resident);
    EXPECT_EQ(r.gpu_pipeline, "batched");
    EXPECT_EQ(r.gpu_pipeline_fallback, "Vulkan: the low mesh's frames table needs " + std::to_string(frames_bytes) +
                                            " bytes, more than the " + std::to_string(frames_bytes - 1) +
                                            " bytes this GPU binds as one storage buffer (maxStorageBufferRange)");
    EXPECT_EQ(r.backend.rfind("vulkan ray query, ", 0), 0u) << r.backend;
    EXPECT_GE(r.gpu_dispatches, 1u);
    EXPECT_EQ(r.gpu_bands, 0u);
    EXPECT_EQ(r.hits, resident.hits);
    EXPECT_EQ(r.texels_valid, resident.texels_valid);
    EXPECT_TRUE(setup->resident) << "the caller's set-up stays as it was";
}

}  // namespace
}  // namespace kr
