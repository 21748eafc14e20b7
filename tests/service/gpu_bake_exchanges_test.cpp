// The bake job on the GPU (lavapipe): the resident scene kept in the scene cache, measured
// against the device's memory budget, reused by the next bake and dropped by memory.trim; and
// GPU scenes evicted, least recently used first, when a provider reports too little room.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bake_meshes.h"
#include "serve_client.h"
#include "service/scene_cache.h"
#include "support/run_korrin.h"
#include "support/scoped_env.h"
#include "support/sphere_pair.h"
#include "support/temp_path.h"

namespace kr::service {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::vector<char> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

json next(test::ServeClient& client) {
    const std::string line = client.next_line();
    EXPECT_FALSE(line.empty()) << "no line: the service " << client.end_state();
    return line.empty() ? json() : json::parse(line);
}

json reply(test::ServeClient& client, const json& request) {
    client.send(request.dump());
    return next(client);
}

json final_event(test::ServeClient& client) {
    for (;;) {
        const json e = next(client);
        if (e.is_null()) return e;
        const std::string name = e.value("event", "");
        if (name == "done" || name == "error" || name == "cancelled") return e;
    }
}

TEST(GpuBakeJob, TheResidentSceneIsKeptMeasuredAndReused) {
    // The children's shader cache goes into the folder too; the folder outlives the service,
    // whose destructor waits for it to end.
    const kr::test::TempFolder folder("korrin-gpu-bake-ex");
    const std::filesystem::path& dir = folder.path();
    kr::test::ScopedEnv env;
    env.set("XDG_CACHE_HOME", dir.c_str());
    const std::string low = (dir / "low.obj").string(), high = (dir / "high.obj").string();
    std::ofstream(low) << "o L\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvn 0 0 1\n"
                          "f 1/1/1 2/2/1 3/3/1\nf 1/1/1 3/3/1 4/4/1\n";
    std::ofstream(high) << "o H\nv -0.1 -0.1 0\nv 1.1 -0.1 0\nv 1.1 1.1 0\nv -0.1 1.1 0\nv 0.5 0.5 0.005\n"
                           "f 1 2 5\nf 2 3 5\nf 3 4 5\nf 4 1 5\n";
    const std::vector<std::string> settings{"--size", "32", "--backend", "gpu"};
    const std::filesystem::path by_command = dir / "command.exr";
    std::string args = "--low '" + low + "' --high '" + high + "' --out-normal '" + by_command.string() + "'";
    for (const std::string& s : settings) args += " " + s;
    ASSERT_EQ(kr::test::run_korrin(args).code, 0);

    test::ServeClient client(KORRIN_BINARY, {});
    ASSERT_TRUE(reply(client, {{"id", 1}, {"op", "mesh.load_file"}, {"key", "low"}, {"path", low}})["ok"]);
    ASSERT_TRUE(reply(client, {{"id", 2}, {"op", "mesh.load_file"}, {"key", "high"}, {"path", high}})["ok"]);
    ASSERT_TRUE(reply(client, {{"id", 3}, {"op", "scene.prepare"}, {"low", {"low"}}, {"high", {"high"}},
                               {"settings", settings}})["ok"]);
    const json ready = final_event(client);
    ASSERT_EQ(ready.at("event"), "done") << ready.dump();
    EXPECT_NE(ready.at("backend").get<std::string>().find("resident"), std::string::npos) << ready.dump();

    const json status = reply(client, {{"id", 4}, {"op", "cache.status"}});
    ASSERT_EQ(status.at("scenes").size(), 1u) << status.dump();
    EXPECT_EQ(status.at("scenes").at(0).at("pipeline"), "resident");
    EXPECT_GT(status.at("scenes").at(0).at("gpu_bytes").get<uint64_t>(), 0u);
    // The device is held, and lavapipe reports its memory budget.
    EXPECT_GT(status.at("vram_budget").get<uint64_t>(), 0u) << status.dump();
    EXPECT_TRUE(status.at("vram_usage").is_number()) << status.dump();

    const std::filesystem::path by_service = dir / "service.exr";
    ASSERT_TRUE(reply(client, {{"id", 5}, {"op", "bake"}, {"low", {"low"}}, {"high", {"high"}}, {"settings", settings},
                               {"outputs", {{"normal", by_service.string()}}}})["ok"]);
    const json done = final_event(client);
    ASSERT_EQ(done.at("event"), "done") << done.dump();
    EXPECT_EQ(done.at("cache").dump(), R"({"scene":"hit","low":"hit"})");
    EXPECT_EQ(done.at("gpu_pipeline"), "resident");
    EXPECT_EQ(done.at("seconds").at("gpu_scene"), 0.0);
    EXPECT_EQ(file_bytes(by_service), file_bytes(by_command));

    // The scene and the low mesh's GPU tables go with the device.
    EXPECT_EQ(reply(client, {{"id", 6}, {"op", "memory.trim"}})["scenes_released"], 2);
    const json empty = reply(client, {{"id", 7}, {"op", "cache.status"}});
    EXPECT_EQ(empty.at("scenes").size(), 0u);
    EXPECT_TRUE(empty.at("vram_budget").is_null());
}

// The bake's settings take --memory-budget-mb as the command does, and the scene the scene cache
// builds for the job takes part in the choice of the pipeline with it: in a service of its own,
// a budget far above what the job holds keeps the bake resident, with no memory notice; one
// below what any bake holds takes the batched pipeline, with the reason in
// gpu_pipeline_fallback, its bands cut to one row and the budget told as not kept, and its
// Normal map is that of a batched bake of the service.
TEST(GpuBakeJob, AnExplicitBudgetTheResidentBakeWouldNotKeepTakesTheBatchedPipeline) {
    const kr::test::TempFolder folder("korrin-gpu-bake-budget");
    const std::filesystem::path& dir = folder.path();
    kr::test::ScopedEnv env;
    env.set("XDG_CACHE_HOME", dir.c_str());
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir);
    const auto bake_in_new_service = [&](const std::vector<std::string>& more) {
        test::ServeClient client(KORRIN_BINARY, {});
        EXPECT_TRUE(reply(client, {{"id", 1}, {"op", "mesh.load_file"}, {"key", "low"}, {"path", pair.low.string()}})
                        .value("ok", false));
        EXPECT_TRUE(
            reply(client, {{"id", 2}, {"op", "mesh.load_file"}, {"key", "high"}, {"path", pair.high.string()}})
                .value("ok", false));
        std::vector<std::string> settings{"--size", "128", "--backend", "gpu", "--threads", "2"};
        settings.insert(settings.end(), more.begin(), more.end());
        EXPECT_TRUE(reply(client, {{"id", 3}, {"op", "bake"}, {"low", {"low"}}, {"high", {"high"}},
                                   {"settings", settings}, {"outputs", {{"normal", (dir / "n.png").string()}}}})
                        .value("ok", false));
        return final_event(client);
    };
    const auto reasons = [](const json& done) {
        std::vector<std::string> list;
        if (done.contains("memory"))
            for (const json& n : done.at("memory").at("notices")) list.push_back(n.at("reason"));
        return list;
    };
    const json direct = bake_in_new_service({"--gpu-pipeline", "batched"});
    ASSERT_EQ(direct.value("event", ""), "done") << direct.dump();
    const std::vector<char> batched_maps = file_bytes(dir / "n.png");
    struct Row {
        const char* budget_mib;
        const char* pipeline;
        std::vector<std::string> reasons;
    };
    const Row rows[] = {
        {"4096", "resident", {}},
        {"1", "batched", {"budget", "over_budget"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("--memory-budget-mb ") + row.budget_mib);
        std::filesystem::remove(dir / "n.png");
        const json done = bake_in_new_service({"--memory-budget-mb", row.budget_mib});
        ASSERT_EQ(done.value("event", ""), "done") << done.dump();
        EXPECT_EQ(done.at("gpu_pipeline"), row.pipeline) << done.dump();
        const std::string fallback = done.at("gpu_pipeline_fallback");
        EXPECT_EQ(fallback.find(std::string("more than --memory-budget-mb ") + row.budget_mib + " leaves") !=
                      std::string::npos,
                  std::string(row.pipeline) == "batched")
            << fallback;
        EXPECT_EQ(reasons(done), row.reasons) << done.dump();
        if (std::string(row.pipeline) == "batched") {
            EXPECT_EQ(done.at("memory").at("band_rows"), 1) << done.dump();
            EXPECT_EQ(file_bytes(dir / "n.png"), batched_maps);
        }
    }
}

TEST(GpuSceneCache, TheLeastRecentlyUsedGpuSceneMakesRoom) {
    // The device's budget is 4096 MiB; each kept GPU scene is taken to use 1800 MiB of it.
    SceneCache* watched = nullptr;
    SceneCache cache([&] {
        const uint64_t scenes = json::parse(watched->to_json()).size();
        return std::optional<SceneCache::VramState>(SceneCache::VramState{4096ull << 20, scenes * (1800ull << 20)});
    });
    watched = &cache;
    const pipeline::Options gpu = pipeline::parse_settings({"--size", "16", "--backend", "gpu", "--threads", "2"});
    const auto stored = test::resolved;
    using test::tent;
    const std::vector<ResolvedMesh> lows{stored("low", 1, test::square())};
    const std::vector<ResolvedMesh> a{stored("a", 2, tent("H", 0.01f))}, b{stored("b", 3, tent("H", 0.02f))},
        c{stored("c", 4, tent("H", 0.03f))};
    Prepared p;
    cache.prepare(p, lows, a, gpu, {});
    ASSERT_TRUE(p.scene->gpu);
    ASSERT_TRUE(p.scene->setup->resident);
    ASSERT_TRUE(p.low_entry->resident);
    cache.prepare(p, lows, b, gpu, {});  // 2296 MiB free: both kept
    cache.prepare(p, lows, a, gpu, {});  // a used last
    EXPECT_TRUE(p.scene_hit);
    cache.prepare(p, lows, c, gpu, {});  // 496 MiB free: b goes
    json scenes = json::parse(cache.to_json());
    ASSERT_EQ(scenes.size(), 2u);
    EXPECT_EQ(scenes[0]["high"].dump(), R"(["a"])");
    EXPECT_EQ(scenes[1]["high"].dump(), R"(["c"])");
    // The CPU scene is never evicted for room, and the GPU ones go with release_gpu, which also
    // drops the low preparation's tables.
    cache.prepare(p, lows, b, pipeline::parse_settings({"--size", "16", "--threads", "2"}), {});
    EXPECT_EQ(cache.release_gpu(), 3u);
    scenes = json::parse(cache.to_json());
    ASSERT_EQ(scenes.size(), 1u);
    EXPECT_EQ(scenes[0]["pipeline"], "");
    cache.prepare(p, lows, a, gpu, {});
    EXPECT_FALSE(p.scene_hit);
    EXPECT_TRUE(p.low_hit);
    EXPECT_TRUE(p.low_entry->resident);  // tables uploaded again on the new device
}

}  // namespace
}  // namespace kr::service
