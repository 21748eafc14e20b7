// A client that never reads korrin's standard error stalls the service once the pipe fills, so a
// job's diagnostics stay short: a warning that every output of a job shares is one line per job,
// however many outputs there are.
#include <algorithm>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image/png.h"
#include "service/meshmaps_service_job.h"
#include "service/transfer_service_job.h"

#include "bake_meshes.h"
#include "support/temp_path.h"

namespace kr::service {
namespace {

using json = nlohmann::ordered_json;

// The square with its UVs moved out of UDIM tile 1001: no texel of a map lies on it.
Mesh square_off_the_tile() {
    Mesh m = test::square("L");
    for (Vec2d& uv : m.uvs) uv.u += 3;
    return m;
}

class JobDiagnostics : public ::testing::Test {
protected:
    Service service;
    std::ostringstream out;
    LineWriter writer{out};
    std::filesystem::path dir = kr::test::process_temp_path("korrin-job-diagnostics");

    void SetUp() override {
        std::filesystem::create_directories(dir);
        service.threads = 2;
        service.meshes.insert("off", test::stored_mesh(square_off_the_tile()));
        service.meshes.insert("high", test::stored_mesh(test::tent()));
        service.meshes.insert("source", test::stored_mesh(test::square("S")));
        tex::ImageData texture{4, 4, 3, tex::ComponentType::u8};
        png::write_file(dir / "in.png", texture.view());
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The job's final event; `err` receives what it wrote to standard error.
    template <typename Run>
    json run(const Job& job, Run run_job, std::string& err) {
        auto state = std::make_shared<JobState>(3);
        service.jobs.emplace(3, state);
        out.str("");
        ::testing::internal::CaptureStderr();
        run_job(state, job, std::chrono::steady_clock::now(), service, writer);
        err = ::testing::internal::GetCapturedStderr();
        std::string last;
        std::istringstream lines(out.str());
        for (std::string line; std::getline(lines, line);) last = line;
        return json::parse(last);
    }
};

TEST_F(JobDiagnostics, AWarningOfEveryOutputIsOneLinePerJob) {
    Job transfer;
    transfer.low = {"off"};
    transfer.high = {"source"};
    transfer.settings = {"--mode", "m2m", "--size", "16", "--backend", "cpu"};
    for (int o = 0; o < 8; ++o)
        transfer.settings.insert(transfer.settings.end(), {"--texture", (dir / "in.png").string(), "--out",
                                                           (dir / ("out" + std::to_string(o) + ".png")).string()});
    std::string err;
    const json transferred = run(transfer, run_transfer_job, err);
    ASSERT_EQ(transferred["event"], "done") << transferred.dump();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("korrin transfer: warning: no texel of the 16 x 16 outputs", 0), 0u) << err;

    Job maps;
    maps.low = {"off"};
    maps.high = {"high"};
    maps.settings = {"--size", "16", "--ao-rays", "4"};
    for (size_t m = 0; m < maps.maps.size(); ++m) {
        if (kMeshMapNames[m] == "id") continue;  // its colours need materials the square lacks
        maps.maps[m].present = true;
        maps.maps[m].path = (dir / (std::string(kMeshMapNames[m]) + ".exr")).string();
    }
    const json baked = run(maps, run_meshmaps_job, err);
    ASSERT_EQ(baked["event"], "done") << baked.dump();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("korrin meshmaps: warning: no texel of the 16 x 16 maps", 0), 0u) << err;
}

}  // namespace
}  // namespace kr::service
