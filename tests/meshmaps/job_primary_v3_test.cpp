// Mesh-maps jobs whose primary rays go through the exact-v3 GPU tracer (on lavapipe): the maps
// equal the CPU bake's byte for byte, whether the GPU decided the rays or left them all to the
// CPU, and the report's certification counters and build record add up.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "job_fixture.h"
#include "support/scoped_env.h"

using nlohmann::ordered_json;

namespace kr::meshmaps_job {
namespace {

using test::JobLog;
using test::JobMeshes;
using test::low_floor;

std::vector<char> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(JobPrimaryV3, MapsEqualTheCpuBakeWithCertifiedCounters) {
    // A high floor below the low one whose split diagonal (x + y = -0.1) passes well between the
    // sub-sample points: the GPU can decide every ray.
    const JobMeshes m(low_floor(), test::ObjScene().floor(-0.0625f, -2, 2, -2.1f, 1.9f).text());
    const auto job = [&](const std::string& name, const char* backend) {
        return m.request({"--front", "0.25", "--rear", "0.25", "--antialias", "2", "--out-height",
                          (m.folder / (name + "_height.exr")).string(), "--out-world-normal",
                          (m.folder / (name + "_normal.exr")).string(), "--backend", backend});
    };
    Cache cache;
    JobLog log;
    EXPECT_EQ(ordered_json::parse(m.run(job("cpu", "cpu"), log.hooks(), cache))["primary"], "cpu");
    const struct {
        const char* name;
        const char* forced;
    } runs[] = {{"decided", "0"}, {"forced", "1"}};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        test::ScopedEnv env;
        env.set("KR_MESHMAPS_GPU_PRIMARY", "exact3");
        env.set("KR_MESHMAPS_GPU_PRIMARY_V3_FALLBACK", run.forced);
        const ordered_json r = ordered_json::parse(m.run(job(run.name, "gpu"), log.hooks(), cache));
        EXPECT_EQ(r.at("gpu_fallback").at("occurred"), false);
        EXPECT_EQ(r.at("primary"), "gpu");
        EXPECT_EQ(r.at("primary_mode"), "gpu-exact-v3");
        const uint64_t rays = r.at("work").at("primary_rays_actual").get<uint64_t>();
        EXPECT_EQ(rays, 4u * 4u * 4u);
        const uint64_t ambiguous = r.at("primary_ambiguous").get<uint64_t>();
        // Every ray is settled on the CPU one way or another: a decided hit certified (or
        // refused and traced again), a miss traced again, an undecided ray traced.
        EXPECT_EQ(r.at("primary_certified").get<uint64_t>() + r.at("primary_refused").get<uint64_t>() +
                      r.at("primary_miss_traced").get<uint64_t>() + ambiguous,
                  rays);
        EXPECT_EQ(r.at("v3_builds"), 1);
        if (std::string(run.forced) == "1") {
            EXPECT_EQ(ambiguous, rays);
            EXPECT_EQ(r.at("v3_fallback"), 1);
            EXPECT_EQ(r.at("v3_fallback_reason"), "forced (KR_MESHMAPS_GPU_PRIMARY_V3_FALLBACK=1)");
        } else {
            EXPECT_EQ(ambiguous, 0u);
            EXPECT_EQ(r.at("primary_certified"), rays);
            EXPECT_EQ(r.at("v3_fallback"), 0);
            EXPECT_EQ(r.at("v3_boxes"), 2);
            EXPECT_EQ(r.at("v3_aabb_bytes"), 48);
            EXPECT_GT(r.at("v3_blas_compacted_bytes").get<uint64_t>(), 0u);
        }
        for (const char* map : {"height", "normal"})
            EXPECT_EQ(file_bytes(m.folder / (std::string(run.name) + "_" + map + ".exr")),
                      file_bytes(m.folder / (std::string("cpu_") + map + ".exr")))
                << map;
    }
}

}  // namespace
}  // namespace kr::meshmaps_job
