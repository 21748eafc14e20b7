// A client that never reads korrin's standard error stalls the service once the pipe fills, so a
// job's diagnostics stay short: a warning that every output of a job shares is one line per job,
// however many outputs there are. The warnings about maps that are empty or mostly made up are
// the same in every bake, the commands' and the service's jobs', where they are also events.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image/png.h"
#include "mesh/mesh_load.h"
#include "service/bake_job.h"
#include "service/meshmaps_service_job.h"
#include "service/transfer_service_job.h"

#include "bake_meshes.h"
#include "support/lens_obj.h"
#include "support/run_korrin.h"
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

    // Every event of the job; `err` receives what it wrote to standard error.
    template <typename Run>
    std::vector<json> run_all(Job& job, Run run_job, std::string& err) {
        auto state = std::make_shared<JobState>(3);
        service.jobs.erase(3);
        service.jobs.emplace(3, state);
        out.str("");
        ::testing::internal::CaptureStderr();
        run_job(state, job);
        err = ::testing::internal::GetCapturedStderr();
        std::vector<json> events;
        std::istringstream lines(out.str());
        for (std::string line; std::getline(lines, line);) events.push_back(json::parse(line));
        return events;
    }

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

// The lens standing on y with a small second object `sign` after it, whose UVs lie inside the
// layout and which has no high partner.
std::string lens_with_sign(const std::string& object, const std::string& sign) {
    constexpr int v = 17 * 33;  // the lens's vertex count: 16 + 1 rings of 32 + 1 points
    std::ostringstream obj;
    obj << kr::test::lens_obj(object, kr::test::LensUp::y) << "o " << sign
        << "\nv 3 0 0\nv 3.1 0 0\nv 3 0.1 0\nvt 0.01 0.01\nvt 0.03 0.01\nvt 0.01 0.03\n"
        << "vn 0 0 1\nf " << v + 1 << '/' << v + 1 << '/' << v + 1 << ' ' << v + 2 << '/' << v + 2 << '/' << v + 1
        << ' ' << v + 3 << '/' << v + 3 << '/' << v + 1 << '\n';
    return obj.str();
}

// The three warnings about maps that came out empty or mostly made up, from the three commands
// and the service's three jobs on the same meshes: on standard error with the command's prefix,
// one line each, and in the service also as a "notice" event before the job's "done".
TEST_F(JobDiagnostics, EveryBakeWarnsOfMapsMostlyMadeUp) {
    const std::string matching = "(--match name, low suffix \"_low\", high suffix \"_high\")";
    struct Kind {
        const char* reason;
        std::string low;                    // OBJ text of the low mesh; the high is the upright lens
        std::vector<std::string> settings;  // for every bake
        std::string warning;                // how the warning begins, after the prefix
    };
    const std::vector<Kind> kinds = {
        {"nothing_covered", kr::test::lens_obj("lens_low", kr::test::LensUp::z_turned, 3), {}, "no texel of the 64 x 64 "},
        {"few_hits", kr::test::lens_obj("lens_low", kr::test::LensUp::z_turned), {}, "only 164 of the 4096 covered "},
        {"unmatched_low_objects", lens_with_sign("lens_low", "sign_low"), {"--match", "name"},
         "these low objects have no high object of their name, so their rays find nothing " + matching +
             ": sign_low"},
    };
    std::ofstream(dir / "high.obj") << kr::test::lens_obj("lens_high", kr::test::LensUp::y);
    service.meshes.insert("lens_high", test::stored_mesh(load_mesh(dir / "high.obj", ObjReadOptions{})));
    const std::string texture = (dir / "in.png").string();

    using Runner = std::function<void(const std::shared_ptr<JobState>&, Job&)>;
    struct Bake {
        const char* name;
        const char* prefix;          // of its standard error lines
        std::string command;         // the command's arguments before the common ones; empty for a job
        const char* stage;           // the job's notice stage
        Runner job;
    };
    const auto bake_job = [this](const std::shared_ptr<JobState>& state, Job& job) {
        job.normal = {(dir / "n.exr").string(), "", 0, true};
        run_bake_job(state, job, true, std::chrono::steady_clock::now(), service, writer);
    };
    const auto maps_job = [this](const std::shared_ptr<JobState>& state, Job& job) {
        job.settings.insert(job.settings.end(), {"--ao-rays", "4"});
        const auto ao = std::find(kMeshMapNames.begin(), kMeshMapNames.end(), std::string_view("ao"));
        job.maps[size_t(ao - kMeshMapNames.begin())] = {(dir / "ao.exr").string(), "", 0, true};
        run_meshmaps_job(state, job, std::chrono::steady_clock::now(), service, writer);
    };
    const auto transfer_job = [this, texture](const std::shared_ptr<JobState>& state, Job& job) {
        job.settings.insert(job.settings.end(),
                            {"--mode", "m2m", "--texture", texture, "--out", (dir / "t.png").string()});
        run_transfer_job(state, job, std::chrono::steady_clock::now(), service, writer);
    };
    const std::vector<Bake> bakes = {
        {"korrin", "korrin: warning: ", "--out-normal " + (dir / "n.exr").string() + " --low", nullptr, nullptr},
        {"korrin meshmaps", "korrin meshmaps: warning: ",
         "meshmaps --ao-rays 4 --out-ao " + (dir / "ao.exr").string() + " --low", nullptr, nullptr},
        {"korrin transfer", "korrin transfer: warning: ",
         "transfer --mode m2m --texture " + texture + " --out " + (dir / "t.png").string() + " --target", nullptr,
         nullptr},
        {"the bake job", "korrin serve: warning: ", "", "normal", bake_job},
        {"the mesh-maps job", "korrin meshmaps: warning: ", "", "meshmaps", maps_job},
        {"the transfer job", "korrin transfer: warning: ", "", "transfer", transfer_job},
    };

    for (const Kind& kind : kinds) {
        const std::filesystem::path low = dir / (std::string(kind.reason) + "_low.obj");
        std::ofstream(low) << kind.low;
        service.meshes.insert(kind.reason, test::stored_mesh(load_mesh(low, ObjReadOptions{})));
        for (const Bake& bake : bakes) {
            SCOPED_TRACE(std::string(kind.reason) + " from " + bake.name);
            std::string err;
            if (!bake.job) {
                std::string args = bake.command + " " + low.string() + " --high " + (dir / "high.obj").string() +
                                   " --size 64 --threads 2";
                for (const std::string& s : kind.settings) args += " " + s;
                const kr::test::Outcome r = kr::test::run_korrin(args);
                ASSERT_EQ(r.code, 0) << r.err;
                err = r.err;
            } else {
                Job job;
                job.low = {kind.reason};
                job.high = {"lens_high"};
                job.settings = {"--size", "64", "--backend", "cpu"};
                job.settings.insert(job.settings.end(), kind.settings.begin(), kind.settings.end());
                const std::vector<json> events = run_all(job, bake.job, err);
                ASSERT_EQ(events.back()["event"], "done") << events.back().dump();
                std::vector<json> notices;
                for (const json& e : events)
                    if (e["event"] == "notice") notices.push_back(e);
                ASSERT_EQ(notices.size(), 1u) << out.str();
                EXPECT_EQ(notices[0]["notice"], "warning");
                EXPECT_EQ(notices[0]["stage"], bake.stage);
                EXPECT_EQ(notices[0]["reason"], kind.reason);
                EXPECT_EQ(bake.prefix + notices[0]["message"].get<std::string>() + "\n", err);
            }
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_EQ(err.rfind(bake.prefix + kind.warning, 0), 0u) << err;
        }
    }
}

}  // namespace
}  // namespace kr::service
