// A client that never reads korrin's standard error stalls the service once the pipe fills, so a
// job's diagnostics stay short: a warning that every output of a job shares is one line per job,
// however many outputs there are. The warnings about maps that are empty or mostly made up are
// the same in every bake, the commands' and the service's jobs', whose final events list them.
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
#include "support/turned_away_obj.h"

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
    ASSERT_EQ(transferred.at("event"), "done") << transferred.dump();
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
    ASSERT_EQ(baked.at("event"), "done") << baked.dump();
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

// The warnings about maps that came out empty or mostly made up, from the three commands and
// the service's three jobs on the same meshes: on standard error with the command's prefix, one
// line each, and in the service also in the "done" event's "warnings", the field before
// "process_memory", never as a "notice" (a client reads "from" and "to" of every notice).
TEST_F(JobDiagnostics, EveryBakeWarnsOfMapsMostlyMadeUp) {
    const std::string matching = "(--match name, low suffix \"_low\", high suffix \"_high\")";
    const std::string upright = kr::test::lens_obj("lens_high", kr::test::LensUp::y);
    const std::string turned = "the high mesh's faces point away from the low one: for all ";
    struct Kind {
        const char* name;
        const char* reason;                 // "" for a bake that goes well
        std::string low;                    // OBJ text of the low mesh
        std::string high;                   // OBJ text of the high mesh
        std::vector<std::string> settings;  // for every bake
        std::string begins;                 // how the warning begins, after the prefix
        std::string holds;                  // what it says further on
        bool keep = false;                  // it names the bake's option that keeps back-face hits
    };
    const std::vector<Kind> kinds = {
        {"a bake that goes well", "", kr::test::lens_obj("lens_low", kr::test::LensUp::y), upright, {}, "", ""},
        {"UVs off the tile", "nothing_covered", kr::test::lens_obj("lens_low", kr::test::LensUp::z_turned, 3),
         upright, {}, "no texel of the 64 x 64 ", ""},
        {"a turned low", "few_hits", kr::test::lens_obj("lens_low", kr::test::LensUp::z_turned), upright, {},
         "only 164 of the 4096 covered ", "; check that both meshes have the same up axis"},
        {"a low object without a partner", "unmatched_low_objects", lens_with_sign("lens_low", "sign_low"), upright,
         {"--match", "name"},
         "these low objects have no high object of their name, so their rays find nothing " + matching +
             ": sign_low",
         ""},
        {"the high turned away", "nothing_hit", kr::test::lens_obj("lens_low", kr::test::LensUp::y),
         kr::test::turned_away_obj(upright), {}, "none of the ", "found the high mesh; " + turned, true},
        {"three quarters of the high turned away", "few_hits", kr::test::lens_obj("lens_low", kr::test::LensUp::y),
         kr::test::turned_away_obj(upright, 0.75), {}, "only ", "; " + turned, true},
    };
    const std::string texture = (dir / "in.png").string();

    using Runner = std::function<void(const std::shared_ptr<JobState>&, Job&)>;
    struct Bake {
        const char* name;
        const char* prefix;          // of its standard error lines
        std::string command;         // the command's arguments before the common ones; empty for a job
        const char* stage;           // the job's warning stage
        const char* keep;            // its option that keeps back-face hits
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
        {"korrin", "korrin: warning: ", "--out-normal " + (dir / "n.exr").string() + " --low", nullptr,
         "--ignore-backface 0", nullptr},
        {"korrin meshmaps", "korrin meshmaps: warning: ",
         "meshmaps --ao-rays 4 --out-ao " + (dir / "ao.exr").string() + " --low", nullptr, "--keep-backface", nullptr},
        {"korrin transfer", "korrin transfer: warning: ",
         "transfer --mode m2m --texture " + texture + " --out " + (dir / "t.png").string() + " --target", nullptr,
         "--ignore-backface 0", nullptr},
        {"the bake job", "korrin serve: warning: ", "", "normal", "--ignore-backface 0", bake_job},
        {"the mesh-maps job", "korrin meshmaps: warning: ", "", "meshmaps", "--keep-backface", maps_job},
        {"the transfer job", "korrin transfer: warning: ", "", "transfer", "--ignore-backface 0", transfer_job},
    };

    for (const Kind& kind : kinds) {
        const std::string low_key = std::string(kind.name) + " low", high_key = std::string(kind.name) + " high";
        const std::filesystem::path low = dir / "low.obj", high = dir / "high.obj";
        std::ofstream(low) << kind.low;
        std::ofstream(high) << kind.high;
        service.meshes.insert(low_key, test::stored_mesh(load_mesh(low, ObjReadOptions{})));
        service.meshes.insert(high_key, test::stored_mesh(load_mesh(high, ObjReadOptions{})));
        for (const Bake& bake : bakes) {
            SCOPED_TRACE(std::string(kind.name) + " from " + bake.name);
            std::string err;
            if (!bake.job) {
                std::string args = bake.command + " " + low.string() + " --high " + high.string() +
                                   " --size 64 --threads 2";
                for (const std::string& s : kind.settings) args += " " + s;
                const kr::test::Outcome r = kr::test::run_korrin(args);
                ASSERT_EQ(r.code, 0) << r.err;
                err = r.err;
            } else {
                Job job;
                job.low = {low_key};
                job.high = {high_key};
                job.settings = {"--size", "64", "--backend", "cpu"};
                job.settings.insert(job.settings.end(), kind.settings.begin(), kind.settings.end());
                const std::vector<json> events = run_all(job, bake.job, err);
                const json& done = events.back();
                ASSERT_EQ(done.at("event"), "done") << done.dump();
                for (const json& e : events) EXPECT_NE(e.at("event"), "notice") << e.dump();
                std::vector<std::string> keys;
                for (const auto& item : done.items()) keys.push_back(item.key());
                ASSERT_GE(keys.size(), 2u);
                EXPECT_EQ(keys[keys.size() - 2], "warnings");
                EXPECT_EQ(keys.back(), "process_memory");
                const json& warnings = done.at("warnings");
                ASSERT_TRUE(warnings.is_array()) << done.dump();
                if (*kind.reason == '\0') {
                    EXPECT_TRUE(warnings.empty()) << warnings.dump();
                } else {
                    ASSERT_EQ(warnings.size(), 1u) << warnings.dump();
                    const json& w = warnings.at(0);
                    EXPECT_EQ(w.size(), 3u) << w.dump();
                    EXPECT_EQ(w.at("stage"), bake.stage);
                    EXPECT_EQ(w.at("reason"), kind.reason);
                    EXPECT_EQ(bake.prefix + w.at("message").get<std::string>() + "\n", err);
                }
            }
            if (*kind.reason == '\0') {
                EXPECT_EQ(err, "");
                continue;
            }
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_EQ(err.rfind(bake.prefix + kind.begins, 0), 0u) << err;
            EXPECT_NE(err.find(kind.holds), std::string::npos) << err;
            EXPECT_EQ(err.find(" keeps such hits") != std::string::npos, kind.keep) << err;
            if (kind.keep) {
                EXPECT_NE(err.find(std::string("; ") + bake.keep + " keeps such hits; otherwise check"),
                          std::string::npos) << err;
            }
        }
    }
}

}  // namespace
}  // namespace kr::service
