// --backend gpu jobs on lavapipe: the GPU scene is built and kept in the cache, the secondary
// rays are traced on the GPU, GPU work this build cannot do goes by the failure policy, and a
// lost device, a time-out or a full GPU during the bake takes each policy's path; a scene that
// cannot be built takes the scene's path.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/error.h"
#include "gpu/vulkan_fixture.h"
#include "image/image.h"
#include "image/png.h"
#include "job_fixture.h"
#include "meshmaps/job/job_steps.h"
#include "support/exr_oracle.h"
#include "support/scoped_env.h"

using nlohmann::ordered_json;

namespace kr::meshmaps_job {
namespace {

using test::floor_and_ceiling;
using test::JobLog;
using test::JobMeshes;
using test::low_floor;

std::vector<std::string> ao_job(const JobMeshes& m, const char* policy) {
    return {"--out-ao", (m.folder / "ao.exr").string(), "--ao-absolute", "--ao-max", "1", "--ao-distribution",
            "uniform", "--ao-attenuation", "none", "--backend", "gpu", "--gpu-failure-policy", policy};
}

std::string error_of(const std::function<void()>& f, int32_t* kind = nullptr) {
    try {
        f();
    } catch (const Error& e) {
        if (kind) *kind = e.kind;
        return e.what();
    }
    return "(no error)";
}

TEST(JobRunnerGpu, TracesTheSecondaryRaysOnTheGpu) {
    const JobMeshes m(low_floor(), floor_and_ceiling());
    Cache cache;
    JobLog log;
    const std::atomic<bool> cancel{false};
    Hooks hooks = log.hooks();
    hooks.cancel = &cancel;
    const ordered_json r = ordered_json::parse(m.run(m.request(ao_job(m, "fallback")), hooks, cache, 5));
    EXPECT_EQ(r.at("backend"), "gpu");
    EXPECT_EQ(r.at("backend_effective"), "gpu");
    EXPECT_EQ(r.at("gpu_fallback_cpu"), false);
    EXPECT_EQ(r.at("gpu_fallback"), ordered_json::parse(R"({"occurred":false,"cause":"none","stage":"none"})"));
    EXPECT_TRUE(log.notices.empty());
    // The GPU block sits between the memory block and the coverage, without "gpu_oom".
    const std::vector<std::string> keys = test::keys_of(r);
    const auto at = [&](const char* k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
    EXPECT_EQ(at("seconds_gpu_setup"), at("experimental_env") + 1);
    EXPECT_EQ(at("coverage"), at("gpu_device_epoch") + 1);
    EXPECT_EQ(at("gpu_device_epoch") - at("seconds_gpu_setup"), 28);
    EXPECT_EQ(r.count("gpu_oom"), 0u);
    EXPECT_GT(r.at("gpu_device_epoch").get<uint64_t>(), 0u);
    EXPECT_EQ(r.at("secondary_rays"), 16 * 64);
    EXPECT_GE(r.at("gpu_batches").get<uint64_t>(), 1u);
    EXPECT_GE(r.at("gpu_pipeline_builds").get<uint64_t>(), 1u);
    EXPECT_EQ(r.at("gpu_readback_bytes"), 16 * 16);
    EXPECT_GT(r.at("seconds_gpu_call").get<double>(), 0.0);
    // The same map as the CPU bakes: the ceiling hides 70 % of the hemisphere.
    const test::ExrPlanes ao = test::read_exr_planes(m.folder / "ao.exr");
    for (const float v : ao["Y"]) EXPECT_NEAR(v, 0.3, 1.0 / 64);
    // The scene stays cached for the next job on the same key, with its pipelines; the context
    // forgets the flag.
    ASSERT_TRUE(cache.state().scene);
    EXPECT_EQ(cache.state().scene_key, 5u);
    EXPECT_EQ(cache.state().context->cancel_flag.load(), nullptr);
    const VulkanScene* scene = cache.state().scene.get();
    const ordered_json again = ordered_json::parse(m.run(m.request(ao_job(m, "fallback")), log.hooks(), cache, 5));
    EXPECT_EQ(cache.state().scene.get(), scene);
    EXPECT_EQ(again.at("gpu_pipeline_builds"), 0);
    EXPECT_EQ(again.at("secondary_rays"), 16 * 64);
}

TEST(JobRunnerGpu, EveryRayMapAgreesWithTheCpu) {
    const JobMeshes m(low_floor(), floor_and_ceiling());
    const auto maps = [&](const char* backend) {
        const std::string b = backend;
        return m.request({"--out-ao", (m.folder / (b + "_ao.exr")).string(), "--out-thickness",
                          (m.folder / (b + "_th.exr")).string(), "--out-curvature",
                          (m.folder / (b + "_cv.exr")).string(), "--out-bent-normals",
                          (m.folder / (b + "_bn.exr")).string(), "--ao-rays", "32", "--thickness-rays", "32",
                          "--curvature-rays", "32", "--bent-rays", "32", "--backend", backend});
    };
    Cache cache;
    JobLog log;
    const ordered_json cpu = ordered_json::parse(m.run(maps("cpu"), log.hooks(), cache));
    const ordered_json gpu = ordered_json::parse(m.run(maps("gpu"), log.hooks(), cache));
    EXPECT_EQ(gpu.at("backend_effective"), "gpu");
    EXPECT_EQ(gpu.at("gpu_fallback").at("occurred"), false);
    EXPECT_GE(gpu.at("gpu_batches").get<uint64_t>(), 2u);  // the main maps and the bent normals
    for (const char* map : {"ao", "th", "cv", "bn"}) {
        SCOPED_TRACE(map);
        const test::ExrPlanes c = test::read_exr_planes(m.folder / (std::string("cpu_") + map + ".exr"));
        const test::ExrPlanes g = test::read_exr_planes(m.folder / (std::string("gpu_") + map + ".exr"));
        ASSERT_EQ(c.channels, g.channels);
        for (size_t k = 0; k < c.planes.size(); ++k) {
            ASSERT_EQ(c.planes[k].size(), g.planes[k].size());
            for (size_t t = 0; t < c.planes[k].size(); ++t) EXPECT_NEAR(c.planes[k][t], g.planes[k][t], 1.0 / 32);
        }
    }
}

// A low-as-high AO and thickness job of the low mesh onto itself on `backend`, its maps named
// after the backend; `path` picks the GPU low-surface path.
Request lah_request(const JobMeshes& m, const char* backend, const char* path) {
    const std::string b = backend;
    return test::request_of({"--low", m.low_path.string(), "--low-as-high", "--size", "8", "--threads", "2",
                             "--out-ao", (m.folder / (b + "_ao.exr")).string(), "--out-thickness",
                             (m.folder / (b + "_th.exr")).string(), "--ao-rays", "16", "--thickness-rays", "16", path,
                             "--backend", backend});
}

// The GPU's AO and thickness maps of lah_request within one ray's share of the CPU's.
void expect_lah_maps_close(const JobMeshes& m) {
    for (const char* map : {"ao", "th"}) {
        SCOPED_TRACE(map);
        const test::ExrPlanes c = test::read_exr_planes(m.folder / (std::string("cpu_") + map + ".exr"));
        const test::ExrPlanes g = test::read_exr_planes(m.folder / (std::string("gpu_") + map + ".exr"));
        ASSERT_EQ(c.planes.size(), g.planes.size());
        for (size_t k = 0; k < c.planes.size(); ++k) {
            ASSERT_EQ(c.planes[k].size(), g.planes[k].size());
            for (size_t t = 0; t < c.planes[k].size(); ++t) EXPECT_NEAR(g.planes[k][t], c.planes[k][t], 1.0 / 16);
        }
    }
}

TEST(JobRunnerGpu, LowAsHighJobOnTheGpu) {
    // The floor baked onto itself, every ray starting on the floor's own triangles: the same
    // maps on the GPU as on the CPU.
    const JobMeshes m(low_floor(), floor_and_ceiling());
    const auto lah = [&](const char* backend) { return lah_request(m, backend, "--gpu-exact"); };
    Cache cache;
    JobLog log;
    const ordered_json cpu = ordered_json::parse(m.run(lah("cpu"), log.hooks(), cache));
    const ordered_json gpu = ordered_json::parse(m.run(lah("gpu"), log.hooks(), cache));
    EXPECT_EQ(gpu.at("backend_effective"), "gpu");
    EXPECT_EQ(gpu.at("gpu_fallback"), ordered_json::parse(R"({"occurred":false,"cause":"none","stage":"none"})"));
    EXPECT_GE(gpu.at("gpu_batches").get<uint64_t>(), 1u);
    EXPECT_GT(gpu.at("secondary_rays").get<uint64_t>(), 0u);
    // The jobs the GPU marked uncertain were traced once more on the CPU.
    EXPECT_GT(gpu.at("secondary_uncertain_jobs").get<uint64_t>(), 0u);
    EXPECT_EQ(gpu.at("secondary_rays").get<uint64_t>(),
              cpu.at("secondary_rays").get<uint64_t>() + 32 * gpu.at("secondary_uncertain_jobs").get<uint64_t>());
    expect_lah_maps_close(m);
}

TEST(JobRunnerGpu, CompactLowAsHighJobOnTheGpu) {
    // A floor under a ceiling baked onto itself, handed to the GPU as compact jobs, which the
    // GPU rebuilds from their raster location.
    const JobMeshes m(floor_and_ceiling(), floor_and_ceiling());
    const auto lah = [&](const char* backend) { return lah_request(m, backend, "--gpu-compact"); };
    Cache cache;
    JobLog log;
    const ordered_json cpu = ordered_json::parse(m.run(lah("cpu"), log.hooks(), cache));
    const ordered_json gpu = ordered_json::parse(m.run(lah("gpu"), log.hooks(), cache));
    EXPECT_EQ(gpu.at("backend_effective"), "gpu");
    EXPECT_EQ(gpu.at("gpu_fallback"), ordered_json::parse(R"({"occurred":false,"cause":"none","stage":"none"})"));
    EXPECT_EQ(gpu.at("effective_compact"), 1) << gpu.at("compact_fallback");
    EXPECT_EQ(cpu.at("effective_compact"), 0);
    EXPECT_GE(gpu.at("gpu_batches").get<uint64_t>(), 1u);
    expect_lah_maps_close(m);
}

// The low-as-high kernels' conditions on the job's context: 64-bit floats (and integers for
// compact jobs) and a device that promises round-to-nearest floats.
TEST(JobRunnerGpu, LowAsHighKernelsNeedAnExactContext) {
    vk::ContextOptions exact;
    exact.shader_float64 = exact.shader_int64 = 1;
    const std::unique_ptr<vk::Context> context = test::vulkan_context(exact);
    vk::ContextOptions f64_only = exact;
    f64_only.shader_int64 = 0;
    const std::unique_ptr<vk::Context> no_int64 = test::vulkan_context(f64_only);
    ASSERT_TRUE(context && no_int64);
    MeshMapsSettings compact;
    compact.low_as_high = 1;
    compact.gpu_compact = 1;
    EXPECT_EQ(gpu_work_missing(compact, *context), "");
    EXPECT_EQ(gpu_work_missing(compact, *no_int64),
              "meshmaps Vulkan: compact low-surface jobs need a float64 and int64 context");
    MeshMapsSettings plain;
    plain.low_as_high = 1;
    MeshMapsSettings primary, exact_primary;
    primary.gpu_primary = exact_primary.gpu_primary = exact_primary.gpu_primary_exact = 1;
    EXPECT_EQ(gpu_work_missing(exact_primary, *context), "");
    context->info.rte_32 = false;
    EXPECT_EQ(gpu_work_missing(plain, *context), "");
    EXPECT_EQ(gpu_work_missing(primary, *context), "");
    EXPECT_EQ(gpu_work_missing(exact_primary, *context),
              "meshmaps Vulkan exact primary: this GPU does not promise round-to-nearest float arithmetic "
              "(shaderRoundingModeRTEFloat32 and shaderRoundingModeRTEFloat64)");
    EXPECT_EQ(gpu_work_missing(compact, *context),
              "meshmaps Vulkan: the low-as-high kernels: this GPU does not promise round-to-nearest float arithmetic "
              "(shaderRoundingModeRTEFloat32 and shaderRoundingModeRTEFloat64)");
    // A low-as-high bake makes no GPU primary tracer, so the exact one asks nothing of the device.
    MeshMapsSettings lah_exact_primary = exact_primary;
    lah_exact_primary.low_as_high = 1;
    EXPECT_EQ(gpu_work_missing(lah_exact_primary, *context), "");
}

TEST(JobRunnerGpu, LowAsHighJobWithoutRayMapsRunsResident) {
    // Sub-samples chosen automatically resident: the low floor's world normals and positions
    // come back from the GPU's bands equal to the CPU's. The high mesh is the low mesh.
    const JobMeshes m(low_floor(), low_floor());
    const auto lah = [&](const char* backend) {
        const std::string b = backend;
        return test::request_of({"--low", m.low_path.string(), "--low-as-high", "--size", "8", "--threads", "2",
                                 "--antialias", "2", "--out-world-normal", (m.folder / (b + "_wn.exr")).string(),
                                 "--out-position", (m.folder / (b + "_pos.exr")).string(), "--backend", backend});
    };
    Cache cache;
    JobLog log;
    const ordered_json cpu = ordered_json::parse(m.run(lah("cpu"), log.hooks(), cache));
    const ordered_json gpu = ordered_json::parse(m.run(lah("gpu"), log.hooks(), cache));
    EXPECT_EQ(cpu.at("resident_low"), 0);
    EXPECT_EQ(gpu.at("resident_auto"), 1);
    EXPECT_EQ(gpu.at("resident_low"), 1) << gpu.at("resident_fallback");
    EXPECT_EQ(gpu.at("resident_fallback"), "");
    for (const char* map : {"wn", "pos"}) {
        SCOPED_TRACE(map);
        const test::ExrPlanes c = test::read_exr_planes(m.folder / (std::string("cpu_") + map + ".exr"));
        const test::ExrPlanes g = test::read_exr_planes(m.folder / (std::string("gpu_") + map + ".exr"));
        EXPECT_EQ(c.planes, g.planes);
        EXPECT_FALSE(c.planes.empty());
    }
}

TEST(JobRunnerGpu, EnvironmentSwitchesAndTheProbeWord) {
    const JobMeshes m(low_floor(), floor_and_ceiling());
    Cache cache;
    JobLog log;
    test::ScopedEnv env;
    // A bad switch ends the job under every policy.
    env.set("KR_MESHMAPS_GPU_RING", "4");
    EXPECT_EQ(error_of([&] { m.run(m.request(ao_job(m, "fallback")), log.hooks(), cache); }),
              "KR_MESHMAPS_GPU_RING must be 0 or 2 to 3");
    env.set("KR_MESHMAPS_GPU_RING", "2");
    env.set("KR_MESHMAPS_GPU_GROUP", "128");
    const ordered_json ring = ordered_json::parse(m.run(m.request(ao_job(m, "fallback")), log.hooks(), cache));
    EXPECT_EQ(ring.at("gpu_ring_slots"), 2);
    EXPECT_EQ(ring.at("secondary_rays"), 16 * 64);
    EXPECT_EQ(ring.count("gpu_debug_job"), 0u);
    // The probe word replaces the map values: the report and standard error say so.
    env.set("KR_MESHMAPS_DEBUG_JOB", "2");
    testing::internal::CaptureStderr();
    const ordered_json probe = ordered_json::parse(m.run(m.request(ao_job(m, "fallback")), log.hooks(), cache));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(probe.at("gpu_debug_job"), 2);
    EXPECT_NE(err.find("korrin meshmaps: KR_MESHMAPS_DEBUG_JOB=2 is set: the GPU writes probe data instead of map "
                       "values\n"),
              std::string::npos)
        << err;
}

// A device that cannot run the job's GPU work (here: it no longer promises round-to-nearest
// floats, which compact jobs need) is a set-up reason the failure policy decides on. It needs
// only the device, so it is found before the scene is built: a cache that holds the device but
// neither the scene nor the CPU tracer (another mesh's job replaced them) gets no scene, and a
// strict job ends before the CPU tracer is built.
TEST(JobRunnerGpu, WorkTheDeviceCannotDoGoesByThePolicy) {
    const JobMeshes m(low_floor(), floor_and_ceiling());
    const auto lah_job = [&](const char* policy) {
        std::vector<std::string> words = {"--low", m.low_path.string(), "--low-as-high", "--gpu-compact",
                                          "--size", "4", "--threads", "2"};
        for (const std::string& w : ao_job(m, policy)) words.push_back(w);
        return test::request_of(words);
    };
    const std::string reason =
        "meshmaps Vulkan: the low-as-high kernels: this GPU does not promise round-to-nearest float arithmetic "
        "(shaderRoundingModeRTEFloat32 and shaderRoundingModeRTEFloat64)";
    for (const char* policy : {"fallback", "fail-fast", "retry-then-fail"}) {
        SCOPED_TRACE(policy);
        // The first job runs on the GPU and leaves its context in the cache; the next one finds
        // the device changed.
        Cache cache;
        {
            JobLog first;
            const ordered_json r = ordered_json::parse(m.run(lah_job("fallback"), first.hooks(), cache, 5));
            ASSERT_EQ(r.at("backend_effective"), "gpu");
        }
        CacheState& cs = cache.state();
        ASSERT_TRUE(cs.context && cs.scene && cs.tracer);
        cs.scene.reset();
        cs.scene_key = 0;
        cs.tracer.reset();
        cs.tracer_key = 0;
        cs.context->info.rte_32 = false;
        JobLog log;
        if (std::string(policy) == "fallback") {
            const ordered_json r = ordered_json::parse(m.run(lah_job(policy), log.hooks(), cache, 5));
            EXPECT_EQ(r.at("backend_effective"), "cpu");
            EXPECT_EQ(r.at("gpu_fallback").at("occurred"), true);
            EXPECT_EQ(r.at("gpu_fallback").at("cause"), reason);
            EXPECT_EQ(r.at("gpu_fallback").at("stage"), "setup");
            ASSERT_EQ(log.notices.size(), 1u);
            EXPECT_EQ(log.notices[0].reason, "gpu_fallback_cpu");
        } else {
            int32_t kind = -1;
            EXPECT_EQ(error_of([&] { m.run(lah_job(policy), log.hooks(), cache, 5); }, &kind), reason);
            EXPECT_EQ(kind, kErrorGeneral);
            EXPECT_TRUE(log.maps_done.empty());
            EXPECT_EQ(std::count(log.phases.begin(), log.phases.end(), "bvh"), 0);
        }
        EXPECT_FALSE(cs.scene) << "a scene was built for GPU work the device cannot do";
    }
}

std::vector<char> file_bytes(const std::filesystem::path& path);

// A normal map larger than the device binds as one storage buffer (the device's range lowered
// below it) is found where the job's GPU evaluators are set up, before the bake: fallback bakes
// on the CPU, with the fall-back notice and the limit as the cause, the maps a CPU job bakes;
// the strict policies end the job there with the buffer's name, its size and the limit. At
// exactly its size the GPU takes it. Batched and resident evaluators, with the normal map alone
// (ambient occlusion) and joined with the curvature image (ray curvature). The strict policies
// end the job from the map's header, before it is decoded: a copy whose image data is damaged
// (one byte of its IDAT chunk changed, which the decoder's CRC check refuses) ends the same
// way, and at exactly the size it is decoded and refused for its damage.
TEST(JobRunnerGpu, ABufferBeyondTheStorageRangeGoesByThePolicy) {
    const JobMeshes m(low_floor(), low_floor());
    // 512 x 512 pixels, 4 MiB as floats: more than any buffer of a fixed size the bake binds.
    const int side = 512;
    tex::ImageData map(side, side, 3, tex::ComponentType::u8);
    for (size_t p = 0; p < size_t(side) * side; ++p) {
        map.bytes[3 * p] = static_cast<uint8_t>(112 + p % 32);
        map.bytes[3 * p + 1] = static_cast<uint8_t>(112 + p / side % 32);
        map.bytes[3 * p + 2] = 240;
    }
    const std::filesystem::path map_path = m.folder / "n.png";
    png::write_file(map_path, map.view());
    const std::filesystem::path damaged_path = m.folder / "damaged.png";
    {
        std::vector<char> bytes = file_bytes(map_path);
        ASSERT_EQ(std::string(bytes.data() + 37, 4), "IDAT");
        bytes[41 + 100] ^= 0x55;
        std::ofstream(damaged_path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
    const uint64_t map_bytes = 16ull * side * side;
    const uint64_t image_bytes = 16ull * 8 * 8;  // the curvature image of the 8 x 8 bake
    const struct {
        const char* name;
        const char* map_output;
        bool resident;
        const char* buffer;
        uint64_t bytes;
    } rows[] = {
        {"batched, AO", "--out-ao", false, "the normal map", map_bytes},
        {"resident, AO", "--out-ao", true, "the normal map", map_bytes},
        {"batched, curvature", "--out-curvature", false, "the normal map joined with the curvature image",
         map_bytes + image_bytes},
        {"resident, curvature", "--out-curvature", true, "the normal map joined with the curvature image",
         map_bytes + image_bytes},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto job = [&](const std::string& name, const char* backend, const char* policy,
                             const std::filesystem::path& normal_map = {}) {
            std::vector<std::string> words = {"--low", m.low_path.string(), "--low-as-high", "--normal-map",
                                              (normal_map.empty() ? map_path : normal_map).string(), "--size", "8",
                                              "--threads", "2", row.map_output,
                                              (m.folder / (name + ".exr")).string(), "--ao-rays", "8",
                                              "--curvature-rays", "8", "--backend", backend, "--gpu-failure-policy",
                                              policy};
            if (row.resident) words.push_back("--gpu-resident");
            return test::request_of(words);
        };
        Cache cache;
        JobLog warm;
        const ordered_json first = ordered_json::parse(m.run(job("first", "gpu", "fallback"), warm.hooks(), cache, 5));
        ASSERT_EQ(first.at("backend_effective"), "gpu");
        ASSERT_EQ(first.at("resident_low"), row.resident ? 1 : 0) << first.at("resident_fallback");
        uint32_t& range = cache.state().context->properties.limits.maxStorageBufferRange;
        const uint32_t device_range = range;

        range = static_cast<uint32_t>(row.bytes);
        const ordered_json fits = ordered_json::parse(m.run(job("fits", "gpu", "fallback"), warm.hooks(), cache, 5));
        EXPECT_EQ(fits.at("backend_effective"), "gpu");
        EXPECT_EQ(fits.at("gpu_fallback").at("occurred"), false);
        const std::string damage =
            error_of([&] { m.run(job("fits", "gpu", "fail-fast", damaged_path), warm.hooks(), cache, 5); });
        EXPECT_NE(damage.find(damaged_path.string() + ": PNG: "), std::string::npos) << damage;

        range = static_cast<uint32_t>(row.bytes - 1);
        const std::string reason = "Vulkan: " + std::string(row.buffer) + " needs " + std::to_string(row.bytes) +
                                   " bytes, more than the " + std::to_string(row.bytes - 1) +
                                   " bytes this GPU binds as one storage buffer (maxStorageBufferRange)";
        JobLog log;
        testing::internal::CaptureStderr();
        const ordered_json r = ordered_json::parse(m.run(job("fallback", "gpu", "fallback"), log.hooks(), cache, 5));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.at("backend_effective"), "cpu");
        EXPECT_EQ(r.at("gpu_fallback"), (ordered_json{{"occurred", true}, {"cause", reason}, {"stage", "setup"}}));
        ASSERT_EQ(log.notices.size(), 1u);
        EXPECT_EQ(log.notices[0].reason, "gpu_fallback_cpu");
        EXPECT_NE(err.find("korrin meshmaps: " + reason + "\nkorrin meshmaps: secondary rays on the CPU (much slower)\n"),
                  std::string::npos)
            << err;
        EXPECT_TRUE(cache.state().scene);  // not what failed: kept for the next job
        Cache cpu_cache;
        JobLog cpu_log;
        m.run(job("cpu", "cpu", "fallback"), cpu_log.hooks(), cpu_cache);
        EXPECT_EQ(test::read_exr_planes(m.folder / "fallback.exr").planes,
                  test::read_exr_planes(m.folder / "cpu.exr").planes);

        for (const char* policy : {"fail-fast", "retry-then-fail"}) {
            SCOPED_TRACE(policy);
            JobLog strict;
            EXPECT_EQ(error_of([&] { m.run(job(policy, "gpu", policy), strict.hooks(), cache, 5); }), reason);
            EXPECT_EQ(std::count(strict.phases.begin(), strict.phases.end(), "bake"), 0);
            EXPECT_FALSE(std::filesystem::exists(m.folder / (std::string(policy) + ".exr")));
            EXPECT_EQ(error_of([&] { m.run(job(policy, "gpu", policy, damaged_path), strict.hooks(), cache, 5); }),
                      reason);
        }
        range = device_range;
    }
}

std::vector<char> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(JobRunnerGpu, PrimaryRaysOnTheGpuGiveTheCpuMaps) {
    // A high floor whose diagonal and sides pass between the sub-sample rays, at dyadic
    // distances: no ray is undecided and every hit is exact in float.
    const JobMeshes m(low_floor(), test::ObjScene().floor(-0.0625f, -2, 2, -2.125f, 1.875f).text());
    const auto height_job = [&](const std::string& name, const char* backend) {
        return m.request({"--front", "0.25", "--rear", "0.25", "--antialias", "2", "--out-height",
                          (m.folder / (name + ".exr")).string(), "--backend", backend});
    };
    Cache cache;
    JobLog log;
    const ordered_json cpu = ordered_json::parse(m.run(height_job("cpu", "cpu"), log.hooks(), cache));
    EXPECT_EQ(cpu.at("primary"), "cpu");
    EXPECT_EQ(cpu.count("primary_mode"), 0u);
    const struct {
        const char* env;
        const char* mode;
    } paths[] = {{"1", "gpu-hw-v1"}, {"exact", "gpu-exact-v2"}};
    for (const auto& path : paths) {
        SCOPED_TRACE(path.env);
        test::ScopedEnv env;
        env.set("KR_MESHMAPS_GPU_PRIMARY", path.env);
        const ordered_json r = ordered_json::parse(m.run(height_job(path.env, "gpu"), log.hooks(), cache));
        EXPECT_EQ(r.at("gpu_fallback").at("occurred"), false);
        EXPECT_EQ(r.at("primary"), "gpu");
        EXPECT_EQ(r.at("primary_mode"), path.mode);
        EXPECT_EQ(r.at("work").at("backend_by_stage").at("primary"), "gpu");
        EXPECT_GT(r.at("seconds_primary_gpu").get<double>(), 0.0);
        const uint64_t rays = r.at("work").at("primary_rays_actual").get<uint64_t>();
        EXPECT_EQ(rays, 4u * 4u * 4u);
        EXPECT_EQ(r.at("primary_ambiguous"), 0);
        EXPECT_EQ(r.at("primary_certified").get<uint64_t>() + r.at("primary_miss_traced").get<uint64_t>(),
                  std::string(path.env) == "exact" ? rays : 0u);
        EXPECT_EQ(file_bytes(m.folder / (std::string(path.env) + ".exr")), file_bytes(m.folder / "cpu.exr"));
    }
}

// GPU primary rays asked for where the bake casts its own (a low-as-high bake samples the low
// surface; name matching filters by object): no GPU primary tracer is made, and the report names
// the CPU's primary path that ran.
TEST(JobRunnerGpu, PrimaryModeNamesThePathThatRan) {
    const JobMeshes m(low_floor(), floor_and_ceiling());
    const Request rows[] = {
        lah_request(m, "gpu", "--gpu-primary"),
        m.request({"--out-ao", (m.folder / "ao.exr").string(), "--backend", "gpu", "--gpu-primary", "--match",
                   "name"}),
    };
    for (const Request& request : rows) {
        SCOPED_TRACE(request.settings.low_as_high ? "low-as-high" : "name matching");
        Cache cache;
        JobLog log;
        const ordered_json r = ordered_json::parse(m.run(request, log.hooks(), cache));
        EXPECT_EQ(r.at("backend_effective"), "gpu");
        EXPECT_EQ(r.at("primary"), "cpu");
        EXPECT_EQ(r.at("primary_mode"), "cpu");
        EXPECT_EQ(r.at("work").at("backend_by_stage").at("primary"), "cpu");
    }
}

// Failures injected into the job's context once the bake starts: the next fence wait reports a
// lost device, or passes a 1 ms wait limit; or every GPU allocation is refused as a full card.
enum class Injected { lost, timeout, full };
std::atomic<int> g_failing{0};
Injected g_injected = Injected::lost;
PFN_vkWaitForFences g_wait = nullptr;
PFN_vkAllocateMemory g_allocate = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL failing_wait(VkDevice device, uint32_t count, const VkFence* fences, VkBool32 all,
                                            uint64_t timeout) {
    if (g_injected != Injected::full && g_failing.exchange(0) > 0) {
        if (g_injected == Injected::lost) return VK_ERROR_DEVICE_LOST;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return VK_TIMEOUT;
    }
    return g_wait(device, count, fences, all, timeout);
}

VKAPI_ATTR VkResult VKAPI_CALL failing_allocate(VkDevice device, const VkMemoryAllocateInfo* info,
                                                const VkAllocationCallbacks* callbacks, VkDeviceMemory* memory) {
    if (g_injected == Injected::full && g_failing.load() > 0) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return g_allocate(device, info, callbacks, memory);
}

Hooks injecting(JobLog& log, Cache& cache, Injected what) {
    Hooks hooks = log.hooks();
    hooks.phase = [&log, &cache, what](std::string_view phase) {
        log.phases.emplace_back(phase);
        if (phase != "bake") return;
        vk::Context& c = *cache.state().context;
        g_injected = what;
        g_wait = c.fns.vkWaitForFences.get();
        g_allocate = c.fns.vkAllocateMemory.get();
        c.fns.vkWaitForFences = &failing_wait;
        c.fns.vkAllocateMemory = &failing_allocate;
        if (what == Injected::timeout) c.wait_limit_ms.store(1);
        g_failing = 1;
    };
    return hooks;
}

TEST(JobRunnerGpu, FailurePolicyMatrix) {
    const JobMeshes m(low_floor(), floor_and_ceiling());
    struct Row {
        const char* policy;
        Injected what;
        int32_t error_kind;     // -1: the job succeeds
        const char* cause;      // of the fall-back, "none" when the GPU kept the job
        const char* effective;  // backend_effective
        int recreates;
    };
    const Row rows[] = {
        {"fallback", Injected::lost, -1, "device_lost", "cpu", 0},
        {"fallback", Injected::timeout, -1, "timeout", "cpu", 0},
        // A full GPU shrinks the batch; the call that still fails is done on the CPU, while the
        // evaluator stays for the next call.
        {"fallback", Injected::full, -1, "gpu_out_of_memory", "gpu", 0},
        {"fail-fast", Injected::lost, kErrorDeviceLost, "", "", 0},
        {"fail-fast", Injected::timeout, kErrorTimeout, "", "", 0},
        {"fail-fast", Injected::full, kErrorGpuOutOfMemory, "", "", 0},
        {"retry-then-fail", Injected::lost, -1, "none", "gpu", 1},
        {"retry-then-fail", Injected::timeout, -1, "none", "gpu", 1},
        {"retry-then-fail", Injected::full, kErrorGpuOutOfMemory, "", "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.policy) + " " + std::to_string(static_cast<int>(row.what)));
        Cache cache;
        JobLog log;
        const Hooks hooks = injecting(log, cache, row.what);
        testing::internal::CaptureStderr();
        std::string report;
        int32_t kind = -1;
        const std::string error = error_of([&] { report = m.run(m.request(ao_job(m, row.policy)), hooks, cache); }, &kind);
        const std::string err = testing::internal::GetCapturedStderr();
        g_failing = 0;
        EXPECT_EQ(kind, row.error_kind) << error;
        if (row.error_kind >= 0) continue;
        const ordered_json r = ordered_json::parse(report);
        EXPECT_EQ(r.at("backend_effective"), row.effective);
        EXPECT_EQ(r.at("gpu_fallback").at("cause"), row.cause);
        EXPECT_EQ(r.at("device_recreates"), row.recreates);
        EXPECT_EQ(r.at("secondary_rays"), 16 * 64);
        const test::ExrPlanes ao = test::read_exr_planes(m.folder / "ao.exr");
        for (const float v : ao["Y"]) EXPECT_NEAR(v, 0.3, 1.0 / 64);
        EXPECT_EQ(r.at("gpu_fallback").at("occurred"), std::string(row.cause) != "none");
        EXPECT_EQ(r.at("gpu_fallback_cpu"), std::string(row.cause) != "none");
        if (std::string(row.cause) != "none") {
            EXPECT_EQ(r.at("gpu_fallback").at("stage"), "bake");
        }
        if (std::string(row.effective) == "cpu") {
            EXPECT_FALSE(cache.state().scene);
            EXPECT_FALSE(cache.state().context) << "a lost device's context is released";
            EXPECT_NE(err.find("korrin meshmaps: secondary rays on the CPU (much slower)\n"), std::string::npos);
        }
        if (row.recreates == 1) {
            EXPECT_NE(err.find(std::string("korrin meshmaps: GPU failed (") +
                               (row.what == Injected::lost ? "device_lost" : "timeout") +
                               "), once more on a new device\n"),
                      std::string::npos)
                << err;
            EXPECT_GT(r.at("gpu_device_epoch").get<uint64_t>(), 0u);
        }
        if (row.what == Injected::full) {
            EXPECT_GE(r.at("gpu_oom").at("gpu_oom_events").get<uint64_t>(), 1u);
            EXPECT_EQ(r.at("gpu_oom").at("cpu_fallback_calls"), 1);
            EXPECT_NE(err.find("korrin meshmaps: GPU memory ran short: all 1 secondary-ray calls (16 jobs) ran on "
                               "the CPU\n"),
                      std::string::npos)
                << err;
            EXPECT_TRUE(cache.state().scene) << "the GPU part stays for the next call";
        }
    }
}

// Some of the bake's secondary-ray calls done on the CPU after the GPU ran short: the line on
// standard error counts them, and the report's fall-back names the GPU's memory.
TEST(JobRunnerGpu, CallsTheGpuCouldNotHoldAreReported) {
    const JobMeshes m(low_floor(), floor_and_ceiling());
    const struct {
        uint64_t calls, cpu_calls, cpu_jobs;
        const char* line;  // nullptr: none
    } rows[] = {
        {3, 1, 16, "korrin meshmaps: GPU memory ran short: 1 of 3 secondary-ray calls (16 jobs) ran on the CPU, the "
                   "rest on the GPU\n"},
        {2, 2, 40, "korrin meshmaps: GPU memory ran short: all 2 secondary-ray calls (40 jobs) ran on the CPU\n"},
        {2, 0, 0, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cpu_calls);
        const test::ScopedFakeBake bake;
        bake.fake.set_cpu_calls = true;
        bake.fake.secondary_calls = row.calls;
        bake.fake.cpu_fallback_calls = row.cpu_calls;
        bake.fake.cpu_fallback_jobs = row.cpu_jobs;
        Cache cache;
        JobLog log;
        testing::internal::CaptureStderr();
        const ordered_json r = ordered_json::parse(m.run(m.request(ao_job(m, "fallback")), log.hooks(), cache));
        const std::string err = testing::internal::GetCapturedStderr();
        const bool fell_back = row.line != nullptr;
        EXPECT_EQ(err.find("GPU memory ran short") != std::string::npos, fell_back) << err;
        if (fell_back) {
            EXPECT_NE(err.find(row.line), std::string::npos) << err;
        }
        EXPECT_EQ(r.at("gpu_fallback_cpu"), fell_back);
        EXPECT_EQ(r.at("gpu_fallback"), fell_back ? ordered_json::parse(R"({"occurred":true,"cause":"gpu_out_of_memory",)"
                                                                     R"("stage":"bake"})")
                                               : ordered_json::parse(R"({"occurred":false,"cause":"none",)"
                                                                     R"("stage":"none"})"));
        EXPECT_EQ(r.at("backend_effective"), "gpu");
    }
}

// A second host shortage of the bake while the GPU evaluator is in use bakes again on the CPU,
// under every policy (it is no GPU failure); a third ends the job.
TEST(JobRunnerGpu, ASecondHostShortageFallsBackToTheCpu) {
    const JobMeshes m(low_floor(), floor_and_ceiling());
    const struct {
        const char* policy;
        int shortages;
        bool ends;
    } rows[] = {{"fallback", 2, false}, {"fail-fast", 2, false}, {"fallback", 3, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.policy) + " " + std::to_string(row.shortages));
        const test::ScopedFakeBake bake;
        bake.fake.host_shortages = row.shortages;
        Cache cache;
        JobLog log;
        testing::internal::CaptureStderr();
        std::string report;
        const std::string error =
            error_of([&] { report = m.run(m.request(ao_job(m, row.policy)), log.hooks(), cache); });
        const std::string err = testing::internal::GetCapturedStderr();
        const auto& a = bake.fake.attempts;
        ASSERT_EQ(a.size(), 3u);
        EXPECT_TRUE(a[0].gpu && a[1].gpu);
        EXPECT_FALSE(a[2].gpu);
        EXPECT_EQ(a[1].compact_vector_maps, 1);
        EXPECT_NE(err.find("korrin meshmaps: secondary rays on the CPU (much slower)\n"), std::string::npos) << err;
        EXPECT_FALSE(cache.state().scene);
        EXPECT_TRUE(cache.state().context) << "the device did not fail";
        // The capped budget may add notices of its own later.
        std::vector<std::string> reasons;
        for (const MemoryNotice& n : log.notices) reasons.push_back(n.reason);
        reasons.resize(std::min<size_t>(reasons.size(), 2));
        EXPECT_EQ(reasons, (std::vector<std::string>{"bad_alloc", "gpu_fallback_cpu"}));
        if (row.ends) {
            EXPECT_EQ(error.rfind("Not enough memory for the mesh maps: ", 0), 0u) << error;
            EXPECT_NE(err.find("korrin meshmaps: out of memory: the mesh maps bake ran out of memory\n"),
                      std::string::npos);
            continue;
        }
        ASSERT_EQ(error, "(no error)");
        const ordered_json r = ordered_json::parse(report);
        EXPECT_EQ(r.at("gpu_fallback"),
                  ordered_json::parse(R"({"occurred":true,"cause":"host_out_of_memory","stage":"bake"})"));
        EXPECT_EQ(r.at("gpu_fallback_cpu"), true);
        EXPECT_EQ(r.at("backend_effective"), "cpu");
        const test::ExrPlanes ao = test::read_exr_planes(m.folder / "ao.exr");
        for (const float v : ao["Y"]) EXPECT_NEAR(v, 0.3, 1.0 / 64);
    }
}

TEST(JobRunnerGpu, ALostDeviceDropsTheGpuPrimaryTracerWithTheScene) {
    // The first wait of the bake is the GPU primary batch's. Falling back, the job finishes on
    // the CPU tracer; retrying, it sets the tracer up again on the new device's scene.
    const JobMeshes m(low_floor(), floor_and_ceiling());
    test::ScopedEnv env;
    env.set("KR_MESHMAPS_GPU_PRIMARY", "exact");
    const struct {
        const char* policy;
        const char* mode;
        const char* cause;
        int recreates;
    } rows[] = {{"fallback", "cpu", "device_lost", 0}, {"retry-then-fail", "gpu-exact-v2", "none", 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.policy);
        Cache cache;
        JobLog log;
        const Hooks hooks = injecting(log, cache, Injected::lost);
        testing::internal::CaptureStderr();
        const ordered_json r = ordered_json::parse(m.run(m.request(ao_job(m, row.policy)), hooks, cache));
        testing::internal::GetCapturedStderr();
        g_failing = 0;
        EXPECT_EQ(r.at("primary_mode"), row.mode);
        EXPECT_EQ(r.at("gpu_fallback").at("cause"), row.cause);
        EXPECT_EQ(r.at("device_recreates"), row.recreates);
        EXPECT_EQ(r.at("work").at("primary_rays_actual"), 16);
        EXPECT_EQ(r.at("secondary_rays"), 16 * 64);
        const test::ExrPlanes ao = test::read_exr_planes(m.folder / "ao.exr");
        for (const float v : ao["Y"]) EXPECT_NEAR(v, 0.3, 1.0 / 64);
    }
}

TEST(JobRunnerGpu, SceneThatCannotBeBuilt) {
    // With CPU devices refused there is no device: the scene task fails.
    test::ScopedEnv env;
    env.set("KORRIN_VK_ALLOW_CPU_DEVICE", nullptr);
    const JobMeshes m(low_floor(), floor_and_ceiling());
    Cache cache;
    JobLog log;
    const ordered_json r = ordered_json::parse(m.run(m.request(ao_job(m, "fallback")), log.hooks(), cache));
    EXPECT_EQ(r.at("gpu_fallback"), ordered_json::parse(R"({"occurred":true,"cause":"gpu_error","stage":"scene"})"));
    EXPECT_EQ(r.at("gpu_device_epoch"), 0);
    EXPECT_EQ(r.at("device_recreates"), 0);
    EXPECT_FALSE(cache.state().context);
    EXPECT_FALSE(cache.state().scene);
    // The strict policies end with the scene's own error; retry-then-fail retries only after a
    // lost device or a time-out.
    for (const char* policy : {"fail-fast", "retry-then-fail"}) {
        SCOPED_TRACE(policy);
        Cache strict;
        const std::string message = error_of([&] { m.run(m.request(ao_job(m, policy)), log.hooks(), strict); });
        EXPECT_NE(message, "(no error)");
        EXPECT_NE(message, "no GPU mesh-map evaluator in this build");
    }
}

}  // namespace
}  // namespace kr::meshmaps_job
