// The bake pipeline on the resident GPU bake (lavapipe): what the report says of it, tables
// handed in by the caller, the fall-back to the batched GPU tracer when the device cannot
// bind the low mesh's tables, the stacked-triangle probe both GPU pipelines share, and the
// probe again by the tracer a bake falls back to once the resident one has probed.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bake/low_prep.h"
#include "bake/normal_bake_fixture.h"
#include "core/memory_budget.h"
#include "core/memory_reservations.h"
#include "mesh/mesh_load.h"
#include "pipeline/pipeline.h"
#include "pipeline/tracer_setup.h"
#include "support/read_text.h"
#include "support/temp_path.h"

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

// Two triangles of a modelled head's low mesh whose UVs overlap (the second lies inside the
// first), and the two high triangles the second one's probe rays meet, moved 1,000,000 units
// along z. There a float coordinate keeps a sixteenth of a unit, more than the front/rear window,
// so whether a ray near the surface hits is decided by rounding: on lavapipe two of the second
// triangle's seven probe rays hit (at a distance of about 1e-11), where Embree finds nothing.
// The UVs are the pair's, scaled up so that a 64-texel map shows the overlap.
constexpr const char* kFarStackedLow = R"(o suzanne_low
v -0.792182 0.441368 999999.721156
v -0.760505 0.426538 999999.622892
v -0.757500 0.290469 999999.590937
v -0.965929 0.279514 999999.653863
v -0.953885 0.293620 999999.676731
v -0.992867 0.315682 999999.648760
vt 0.915320 0.289160
vt 0.738620 0.672140
vt 0.117680 0.666060
vt 0.184840 0.526040
vt 0.267500 0.434880
vt 0.341100 0.603260
vn -0.9430 0.2188 -0.2507
vn -0.8748 0.1577 -0.4581
vn -0.6729 0.0754 -0.7359
vn -0.6137 -0.2592 0.7458
vn -0.6793 -0.5051 0.5323
vn -0.6283 -0.5235 0.5755
f 1/1/1 2/2/2 3/3/3
f 4/4/4 5/5/5 6/6/6
)";
constexpr const char* kFarStackedHigh = R"(o suzanne_high
v -0.985649 0.275402 999999.641443
v -0.981393 0.280363 999999.646581
v -0.989143 0.286278 999999.638444
v -0.972777 0.274276 999999.652423
v -0.977258 0.284625 999999.651148
vn -0.6483 -0.1032 0.7543
vn -0.6932 -0.1151 0.7115
vn -0.6691 -0.0261 0.7427
vn -0.6068 -0.2944 0.7383
vn -0.7110 -0.1776 0.6804
f 1//1 2//2 3//3
f 4//4 5//5 2//2
)";

// The pair above in a folder of its own, the options of a resident bake of it at 64 x 64 with
// the pair's window, and its bakes into maps named for each.
struct FarStackedPair {
    test::TempFolder folder;
    Mesh low, high;
    pipeline::Options options = resident_options();

    explicit FarStackedPair(const std::string& name) : folder(name) {
        std::ofstream(folder / "low.obj") << kFarStackedLow;
        std::ofstream(folder / "high.obj") << kFarStackedHigh;
        low = load_mesh(folder / "low.obj", {});
        high = load_mesh(folder / "high.obj", {});
        options.settings = test::bake_settings(64, 64, 1);
        options.settings.front = options.settings.rear = 0.0266305488f;  // 0.01 of the pair's largest side
    }

    // Writes <name>_normal.png and <name>_opacity.png.
    pipeline::Report bake(const pipeline::Options& o, const std::string& name,
                          const pipeline::Resources* res = nullptr) const {
        pipeline::Outputs outputs;
        outputs.out_normal = folder / (name + "_normal.png");
        outputs.out_opacity = folder / (name + "_opacity.png");
        return pipeline::run_bake(low, high, o, outputs, nullptr, {}, res);
    }

    pipeline::Report cpu_bake() const {
        pipeline::Options cpu = options;
        cpu.backend = "cpu";
        return bake(cpu, "cpu");
    }

    // Whether bakes `a` and `b` wrote the same bytes into their `map` ("normal.png", "opacity.png").
    bool same_bytes(const std::string& a, const std::string& b, const std::string& map) const {
        return test::read_text(folder / (a + "_" + map)) == test::read_text(folder / (b + "_" + map));
    }
};

// The resident pipeline leaves out the stacked triangles the batched one leaves out, whatever
// its precision and whoever built its set-up (the service hands in its own): the GPU's rays
// decide for both, so the exact module's maps stay the batched bake's bytes. Here the GPU
// leaves out the first triangle, whose probe rays all miss while the second's hit; Embree sees
// both miss and leaves out neither, so a probe by Embree would keep the first one's texels.
TEST(ResidentPipeline, LeavesOutTheStackedTrianglesTheBatchedPipelineLeavesOut) {
    FarStackedPair pair("korrin_resident_stacked");
    pair.options.backend = "gpu";
    const pipeline::Report embree = pair.cpu_bake();
    pipeline::Options batched = pair.options;
    batched.gpu_pipeline = "batched";
    const pipeline::Report b = pair.bake(batched, "batched");
    EXPECT_FALSE(b.resident);
    ASSERT_NE(embree.stacked_skipped, b.stacked_skipped) << "Embree and the GPU no longer part on the probe";

    const std::unique_ptr<pipeline::TracerSetup> setup = pipeline::make_tracer(pair.high, {}, pair.options, nullptr);
    ASSERT_TRUE(setup->resident);
    pipeline::Resources handed;
    handed.tracer_setup = setup.get();
    const struct {
        const char* precision;
        bool handed;
    } cases[] = {{"exact", false}, {"exact", true}, {"fp32-resolve", false}, {"fp32", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.precision) + (c.handed ? ", the caller's set-up" : ", its own set-up"));
        pipeline::Options o = pair.options;
        o.gpu_precision = c.precision;
        const pipeline::Report r = pair.bake(o, "resident", c.handed ? &handed : nullptr);
        EXPECT_TRUE(r.resident);
        EXPECT_EQ(r.stacked_skipped, b.stacked_skipped);
        EXPECT_EQ(r.texels_covered, b.texels_covered);
        EXPECT_EQ(r.texels_valid, b.texels_valid);
        EXPECT_EQ(r.hits, b.hits);
        EXPECT_TRUE(pair.same_bytes("resident", "batched", "opacity.png")) << "the Opacity maps differ";
        if (std::string(c.precision) == "exact") {
            EXPECT_TRUE(pair.same_bytes("resident", "batched", "normal.png")) << "the Normal maps differ";
        }
    }
}

// On a device whose memory is the host's, a resident bake whose low tables do not fit, found
// once its scene's probe has left the stacked triangles out, falls back; where the batched
// tracer does not fit either, `auto` bakes on the CPU. That bake probes the stacked triangles
// again with Embree, on the whole preparation, and gives the maps of a run on the CPU from the
// start: here the GPU leaves out a triangle Embree keeps. With the caller's set-up (as the
// service hands in a resident one admitted before), and with the caller's preparation too.
TEST(ResidentPipeline, AFallBackAfterTheResidentProbeProbesAgainWithItsOwnTracer) {
    const FarStackedPair pair("korrin_resident_probe_again");
    const pipeline::Report embree = pair.cpu_bake();
    const pipeline::Report resident = pair.bake(pair.options, "resident");
    ASSERT_TRUE(resident.resident);
    ASSERT_NE(embree.stacked_skipped, resident.stacked_skipped) << "Embree and the GPU no longer part on the probe";

    const std::unique_ptr<pipeline::TracerSetup> setup = pipeline::make_tracer(pair.high, {}, pair.options, nullptr);
    ASSERT_TRUE(setup->resident);
    ASSERT_TRUE(setup->context->host_memory) << "lavapipe is a CPU device";
    const LowPrep prep(pair.low, {}, pair.options.settings);
    for (const bool prep_given : {false, true}) {
        SCOPED_TRACE(prep_given ? "the caller's preparation" : "its own preparation");
        pipeline::Resources res;
        res.tracer_setup = setup.get();
        if (prep_given) res.low_prep = &prep;
        // All but 20 MiB of the room is promised to other work: the maps fit, but neither the
        // resident tables nor the batched tracer, each with the driver's pipeline, do.
        const MemoryReservation promise;
        uint64_t room = memory_room().bytes;
        ASSERT_NE(room, kNoLimit);
        ASSERT_TRUE(admit_within_promises(room - (uint64_t(20) << 20), room));
        pipeline::Report r;
        std::thread([&] { r = pair.bake(pair.options, "fallen", &res); }).join();
        EXPECT_FALSE(r.resident);
        EXPECT_EQ(r.gpu_pipeline, "");
        EXPECT_EQ(r.gpu_pipeline_fallback.rfind("Not enough memory for the Normal bake", 0), 0u)
            << r.gpu_pipeline_fallback;
        EXPECT_EQ(r.stacked_skipped, embree.stacked_skipped);
        EXPECT_EQ(r.texels_valid, embree.texels_valid);
        EXPECT_EQ(r.hits, embree.hits);
        for (const std::string map : {"normal.png", "opacity.png"})
            EXPECT_TRUE(pair.same_bytes("fallen", "cpu", map)) << "the " << map << " maps differ";
    }
}

}  // namespace
}  // namespace kr
