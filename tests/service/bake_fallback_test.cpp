// The bake job in this process on a service whose scene cache is told of a GPU without room:
// the preparation's GPU failure falls back to the CPU with a notice, and a CPU failure does not.
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/bake_job.h"

#include "bake_meshes.h"

namespace kr::service {
namespace {

using json = nlohmann::ordered_json;

class BakeFallback : public ::testing::Test {
protected:
    // A gibibyte of VRAM, all in use.
    Service service{[] { return std::optional<SceneCache::VramState>(SceneCache::VramState{1ull << 30, 1ull << 30}); }};
    std::ostringstream out;
    LineWriter writer{out};
    std::filesystem::path map = std::filesystem::temp_directory_path() /
                                ("korrin-bake-fallback-" + std::to_string(::getpid()) + ".exr");
    std::string err;

    void SetUp() override {
        service.threads = 2;
        service.meshes.insert("low", test::stored_mesh(test::square()));
        service.meshes.insert("flat", test::stored_mesh(test::square("L", false)));
        service.meshes.insert("high", test::stored_mesh(test::tent()));
    }
    void TearDown() override { std::filesystem::remove(map); }

    // The job's lines, parsed.
    std::vector<json> run(bool bake, const std::string& low, const std::string& backend) {
        auto state = std::make_shared<JobState>(7);
        service.jobs.emplace(7, state);
        Job job;
        job.low = {low};
        job.high = {"high"};
        job.settings = {"--size", "16", "--backend", backend};
        if (bake) {
            job.normal.present = true;
            job.normal.path = map.string();
        }
        out.str("");
        ::testing::internal::CaptureStderr();
        run_bake_job(state, job, bake, std::chrono::steady_clock::now(), service, writer);
        err = ::testing::internal::GetCapturedStderr();
        std::vector<json> lines;
        std::istringstream in(out.str());
        for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
        return lines;
    }
};

const char* const kRefusal =
    "the GPU scene needs about 1 MiB plus a 512 MiB reserve, but only 0 MiB of the 1024 MiB VRAM budget are free";

TEST_F(BakeFallback, ARefusedGpuSceneBakesOnTheCpuWithANotice) {
    const std::vector<json> lines = run(true, "low", "auto");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].dump(), R"({"event":"phase","job":7,"phase":"prepare"})");
    json notice;
    for (const json& e : lines)
        if (e.at("event") == "notice") notice = e;
    EXPECT_EQ(notice.dump(),
              R"({"event":"notice","job":7,"notice":"low_memory","stage":"normal","reason":"gpu_fallback_cpu","from":1,"to":0})");
    const json& done = lines.back();
    ASSERT_EQ(done.at("event"), "done") << done.dump();
    EXPECT_EQ(done.at("low_memory"), true);
    EXPECT_EQ(done.at("gpu_fallback_cpu"), true);
    EXPECT_EQ(done.at("gpu_fallback_cause"), "gpu_error");  // the refusal is a plain error
    EXPECT_EQ(done.at("backend").get<std::string>().rfind("embree", 0), 0u) << done.dump();
    EXPECT_EQ(err, std::string("korrin serve: GPU scene out of memory, released 0 GPU scenes; baking on the CPU: ") +
                       kRefusal + "\n");
    EXPECT_TRUE(std::filesystem::exists(map));

    // The next job starts from its own settings again, and finds the CPU scene under "cpu".
    const std::vector<json> again = run(false, "low", "cpu");
    EXPECT_EQ(again.back().at("cache").dump(), R"({"scene":"hit","low":"hit"})");
    EXPECT_FALSE(again.back().contains("gpu_fallback_cpu"));
}

TEST_F(BakeFallback, FailuresOfTheInputsEndTheJobOnEveryBackend) {
    // A low mesh without UVs fails its preparation the same way on every backend: the job's
    // error, told once, with no notice, no fall-back and nothing on standard error.
    std::vector<json> lines = run(true, "flat", "cpu");
    const json error = lines.back();
    EXPECT_EQ(error.at("event"), "error");
    EXPECT_EQ(error.at("message"), "low mesh triangle 0 has no UV coordinates");
    for (const char* backend : {"auto", "gpu"}) {
        lines = run(true, "flat", backend);
        EXPECT_EQ(lines.back()["event"], "error") << backend;
        EXPECT_EQ(lines.back()["message"], error.at("message")) << backend;
        for (const json& e : lines) EXPECT_NE(e.at("event"), "notice") << backend;
        EXPECT_EQ(err, "") << backend;
    }
    EXPECT_FALSE(std::filesystem::exists(map));
}

}  // namespace
}  // namespace kr::service
