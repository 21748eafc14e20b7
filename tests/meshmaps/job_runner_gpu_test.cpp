// --backend gpu jobs on lavapipe: the GPU scene is built and kept in the cache, and, with no
// GPU mesh-map evaluator in this build, each failure policy takes its path; a scene that
// cannot be built takes the scene's path.
#include <gtest/gtest.h>

#include <atomic>

#include "core/error.h"
#include "job_fixture.h"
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

TEST(JobRunnerGpu, EachPolicyWithoutAGpuEvaluator) {
    const JobMeshes m(low_floor(), floor_and_ceiling());
    {
        Cache cache;
        JobLog log;
        const std::atomic<bool> cancel{false};
        Hooks hooks = log.hooks();
        hooks.cancel = &cancel;
        const ordered_json r = ordered_json::parse(m.run(m.request(ao_job(m, "fallback")), hooks, cache, 5));
        EXPECT_EQ(r["backend"], "gpu");
        EXPECT_EQ(r["backend_effective"], "cpu");
        EXPECT_EQ(r["gpu_fallback_cpu"], true);
        EXPECT_EQ(r["gpu_fallback"],
                  ordered_json::parse(
                      R"({"occurred":true,"cause":"no GPU mesh-map evaluator in this build","stage":"setup"})"));
        ASSERT_EQ(log.notices.size(), 1u);
        EXPECT_EQ(log.notices[0].reason, "gpu_fallback_cpu");
        // The GPU block sits between the memory block and the coverage, without "gpu_oom".
        const std::vector<std::string> keys = test::keys_of(r);
        const auto at = [&](const char* k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
        EXPECT_EQ(at("seconds_gpu_setup"), at("experimental_env") + 1);
        EXPECT_EQ(at("coverage"), at("gpu_device_epoch") + 1);
        EXPECT_EQ(at("gpu_device_epoch") - at("seconds_gpu_setup"), 28);
        EXPECT_EQ(r.count("gpu_oom"), 0u);
        EXPECT_GT(r["gpu_device_epoch"].get<uint64_t>(), 0u);
        EXPECT_EQ(r["secondary_rays"], 16 * 64);  // baked on the CPU all the same
        // The scene stays cached for the next job on the same key; the context forgets the flag.
        ASSERT_TRUE(cache.state().scene);
        EXPECT_EQ(cache.state().scene_key, 5u);
        EXPECT_EQ(cache.state().context->cancel_flag.load(), nullptr);
        const VulkanScene* scene = cache.state().scene.get();
        m.run(m.request(ao_job(m, "fallback")), log.hooks(), cache, 5);
        EXPECT_EQ(cache.state().scene.get(), scene);
    }
    for (const char* policy : {"fail-fast", "retry-then-fail"}) {
        SCOPED_TRACE(policy);
        Cache cache;
        JobLog log;
        int32_t kind = -1;
        EXPECT_EQ(error_of([&] { m.run(m.request(ao_job(m, policy)), log.hooks(), cache); }, &kind),
                  "no GPU mesh-map evaluator in this build");
        EXPECT_EQ(kind, kErrorGeneral);
        EXPECT_EQ(log.phases, (std::vector<std::string>{"bvh"}));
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
    EXPECT_EQ(r["gpu_fallback"], ordered_json::parse(R"({"occurred":true,"cause":"gpu_error","stage":"scene"})"));
    EXPECT_EQ(r["gpu_device_epoch"], 0);
    EXPECT_EQ(r["device_recreates"], 0);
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
