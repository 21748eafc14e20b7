// The Normal bake job of `korrin serve` end to end: meshes loaded from files, baked by the
// service and compared with the command's own bake of the same files, the events of a bake,
// section outputs, settings mistakes and cancellation.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client_mesh_fixture.h"
#include "serve_client.h"
#include "support/run_korrin.h"

namespace kr::service {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::vector<char> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class BakeJob : public ::testing::Test {
protected:
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("korrin-bake-ex-" + std::to_string(::getpid()));
    std::string low, high;
    void SetUp() override {
        std::filesystem::create_directories(dir);
        ::setenv("XDG_CACHE_HOME", dir.c_str(), 1);
        low = (dir / "low.obj").string();
        high = (dir / "high.obj").string();
        // A unit square with UVs, and above it a shallow tent whose slopes the Normal map shows.
        std::ofstream(low) << "o L\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvn 0 0 1\n"
                              "f 1/1/1 2/2/1 3/3/1\nf 1/1/1 3/3/1 4/4/1\n";
        std::ofstream(high) << "o H\nv -0.1 -0.1 0\nv 1.1 -0.1 0\nv 1.1 1.1 0\nv -0.1 1.1 0\nv 0.5 0.5 0.005\n"
                               "f 1 2 5\nf 2 3 5\nf 3 4 5\nf 4 1 5\n";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    static json reply(test::ServeClient& client, const json& request) {
        client.send(request.dump());
        return next(client);
    }
    static json next(test::ServeClient& client) {
        const std::string line = client.next_line();
        EXPECT_FALSE(line.empty()) << "no line: the service " << client.end_state();
        return line.empty() ? json() : json::parse(line);
    }
    void load(test::ServeClient& client) const {
        ASSERT_TRUE(reply(client, {{"id", 1}, {"op", "mesh.load_file"}, {"key", "low"}, {"path", low}})["ok"]);
        ASSERT_TRUE(reply(client, {{"id", 2}, {"op", "mesh.load_file"}, {"key", "high"}, {"path", high}})["ok"]);
    }
    // The events of job `id` up to and including its final one.
    static std::vector<json> events_until_final(test::ServeClient& client, int64_t id) {
        std::vector<json> events;
        for (;;) {
            const json e = next(client);
            if (e.is_null()) return events;
            EXPECT_EQ(e.at("job"), id) << e.dump();
            events.push_back(e);
            const std::string name = e.at("event");
            if (name == "done" || name == "error" || name == "cancelled") return events;
        }
    }
};

TEST_F(BakeJob, BakesTheSameMapAsTheCommand) {
    const std::vector<std::string> settings{"--size", "64", "--aa", "2"};
    const std::filesystem::path by_command = dir / "command.png";
    std::string args = "--low '" + low + "' --high '" + high + "' --out-normal '" + by_command.string() + "'";
    for (const std::string& s : settings) args += " " + s;
    const kr::test::Outcome command = kr::test::run_korrin(args);
    ASSERT_EQ(command.code, 0) << command.err;

    test::ServeClient client(KORRIN_BINARY, {});
    load(client);
    const std::filesystem::path by_service = dir / "service.png";
    const json queued = reply(client, {{"id", 3}, {"op", "bake"}, {"low", {"low"}}, {"high", {"high"}},
                                       {"settings", settings}, {"outputs", {{"normal", by_service.string()}}}});
    EXPECT_EQ(queued.dump(), R"({"id":3,"ok":true,"queued":true})");
    const std::vector<json> events = events_until_final(client, 3);
    ASSERT_FALSE(events.empty());
    std::vector<std::string> phases;
    for (const json& e : events)
        if (e.at("event") == "phase") phases.push_back(e.at("phase"));
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.front(), "prepare");
    EXPECT_NE(std::find(phases.begin(), phases.end(), "bake"), phases.end());
    const json& done = events.back();
    ASSERT_EQ(done.at("event"), "done") << done.dump();
    EXPECT_EQ(done.at("outputs").dump(), json({{"normal", {{"path", by_service.string()}}}, {"opacity", nullptr}}).dump());
    EXPECT_TRUE(done.at("seconds").contains("queue"));
    EXPECT_TRUE(done.at("seconds").contains("prepare"));
    EXPECT_EQ(done.at("gpu_fallback_cpu"), false);
    EXPECT_TRUE(done.at("process_memory").contains("caches_released"));
    EXPECT_FALSE(done.contains("out_normal"));
    // The last tile event names the whole map as done.
    json last_tile;
    for (const json& e : events)
        if (e.at("event") == "tile") last_tile = e;
    EXPECT_EQ(last_tile["done"], last_tile["total"]);
    EXPECT_EQ(last_tile["rows_done"], 64);
    EXPECT_EQ(file_bytes(by_service), file_bytes(by_command));
}

TEST_F(BakeJob, SectionOutputsAreCheckedAndFilled) {
    test::ServeClient client(KORRIN_BINARY, {});
    load(client);
    const std::string name = "korrin-test-bake-" + std::to_string(::getpid());
    const uint64_t size = 16 * 16 * 16;  // float32 RGBA texels
    const int fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    // The live preview goes to a section of its own: a 64-byte header and 8 x 8 RGBA8 pixels.
    const std::string preview = name + "-preview";
    const int preview_fd = ::shm_open(("/" + preview).c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    ASSERT_GE(preview_fd, 0);
    ASSERT_EQ(::ftruncate(preview_fd, 64 + 8 * 8 * 4), 0);
    ::close(preview_fd);
    std::vector<json> events;
    const auto bake = [&](int64_t id, uint64_t claimed) {
        EXPECT_TRUE(reply(client, {{"id", id}, {"op", "bake"}, {"low", {"low"}}, {"high", {"high"}},
                                   {"settings", {"--size", "16"}},
                                   {"outputs", {{"normal", {{"section", name}, {"size", claimed}}}}},
                                   {"preview", {{"section", preview}, {"width", 8}, {"height", 8}}}})["ok"]);
        events = events_until_final(client, id);
        return events.back();
    };
    const json wrong = bake(3, size - 16);  // one texel short
    EXPECT_EQ(wrong.at("event"), "error") << wrong.dump();
    const json done = bake(4, size);
    ASSERT_EQ(done.at("event"), "done") << done.dump();
    ::shm_unlink(("/" + preview).c_str());
    // At least one frame announced, with an even sequence number past the empty start.
    json last_preview;
    for (const json& e : events)
        if (e.at("event") == "preview") last_preview = e;
    ASSERT_FALSE(last_preview.is_null());
    EXPECT_GT(last_preview["seq"].get<uint32_t>(), 0u);
    EXPECT_EQ(last_preview["seq"].get<uint32_t>() % 2, 0u);
    EXPECT_EQ(done.at("outputs").dump(), json({{"normal", {{"section", name}}}, {"opacity", nullptr}}).dump());
    std::vector<float> texels(size / 4);
    ASSERT_EQ(::pread(fd, texels.data(), size, 0), static_cast<ssize_t>(size));
    ::close(fd);
    ::shm_unlink(("/" + name).c_str());
    // Up in the middle of the map: blue near full, red and green near the middle.
    const size_t centre = (8 * 16 + 8) * 4;
    EXPECT_GT(texels[centre + 2], 0.9f);
    EXPECT_NEAR(texels[centre], 0.5f, 0.05f);
    EXPECT_EQ(texels[centre + 3], 1.0f);
}

TEST_F(BakeJob, FailuresEndInOneErrorEvent) {
    test::ServeClient client(KORRIN_BINARY, {});
    load(client);
    struct Case {
        json low, high, settings;
        std::string message;
    };
    int64_t id = 10;
    const std::string size_range = "output size must be 1 to 16384 texels per side";
    for (const Case& c : {Case{{"low"}, {"nope"}, json::array(), "unknown mesh key \"nope\""},
                          Case{{"low"}, {"high"}, {"--size", "0"}, size_range},
                          // A size beyond the range is the settings' fault, not a shortage of memory.
                          Case{{"low"}, {"high"}, {"--size", "65537"}, size_range},
                          Case{{"low"}, {"high"}, {"--out-normal", "x.exr"}, ""},
                          Case{{"low"}, {"high"}, {"--size", "8", "--version"}, "--version is not a setting"},
                          Case{{"low"}, {"high"}, {"--gpu-info", "--size", "8"}, "--gpu-info is not a setting"}}) {
        ++id;
        EXPECT_TRUE(reply(client, {{"id", id}, {"op", "bake"}, {"low", c.low}, {"high", c.high}, {"settings", c.settings},
                                   {"outputs", {{"normal", (dir / "never.exr").string()}}}})["ok"]);
        const json final_event = events_until_final(client, id).back();
        EXPECT_EQ(final_event.at("event"), "error") << final_event.dump();
        EXPECT_TRUE(final_event.at("process_memory").is_object()) << final_event.dump();
        if (!c.message.empty()) {
            EXPECT_EQ(final_event.at("message"), c.message);
            // Refused before any preparation: nothing to drop on its account.
            EXPECT_NE(final_event.at("process_memory").at("caches_released"), "failed");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "never.exr"));
}

// A map file that cannot be made is refused before the job prepares anything: no phase after
// "prepare", and the folders tried for it are gone again, those the check made and no other: a
// folder of the user's that a path passes through ("t/..") keeps its inode and mode, whether the
// job is refused or bakes (its writer, like "mkdir -p", leaves "t"). The size of the refused
// jobs would take the bake minutes.
TEST_F(BakeJob, AMapFileThatCannotBeMadeIsRefusedBeforeTheWork) {
    test::ServeClient client(KORRIN_BINARY, {});
    load(client);
    std::ofstream(dir / "file.txt") << "a file, not a folder\n";
    std::filesystem::create_directory(dir / "keep");
    ASSERT_EQ(::chmod((dir / "keep").c_str(), 0750), 0);
    const auto keep = [&] {
        struct stat status {};
        return ::stat((dir / "keep").c_str(), &status) == 0 ? std::make_pair(status.st_ino, status.st_mode)
                                                            : std::make_pair(ino_t{0}, mode_t{0});
    };
    const auto kept = keep();
    const std::filesystem::path deeper = dir / "made" / "deeper" / "n.exr";
    const std::filesystem::path through = dir / "t" / ".." / "keep" / "n.exr";
    const std::filesystem::path refused = dir / "file.txt" / "sub" / "o.exr";
    const std::string refusal = "cannot create the folder " + refused.parent_path().string() + " for " +
                                refused.string() + ": Not a directory (errno 20)";
    struct Case {
        json outputs;
        const char* size;
        std::string message;  // empty: the job is done
    };
    const std::vector<Case> cases = {
        {{{"normal", deeper.string()}, {"opacity", refused.string()}}, "8192", refusal},
        {{{"normal", through.string()}, {"opacity", refused.string()}}, "8192", refusal},
        {{{"normal", through.string()}}, "8", ""},
    };
    int64_t id = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outputs.dump());
        ++id;
        EXPECT_TRUE(reply(client, {{"id", id}, {"op", "bake"}, {"low", {"low"}}, {"high", {"high"}},
                                   {"settings", {"--size", c.size, "--aa", "8"}}, {"outputs", c.outputs}})["ok"]);
        const std::vector<json> events = events_until_final(client, id);
        ASSERT_FALSE(events.empty());
        if (c.message.empty()) {
            EXPECT_EQ(events.back().at("event"), "done") << events.back().dump();
        } else {
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(events[0].dump(), R"({"event":"phase","job":)" + std::to_string(id) + R"(,"phase":"prepare"})");
            EXPECT_EQ(events[1].at("event"), "error");
            EXPECT_EQ(events[1].at("message"), c.message);
            EXPECT_FALSE(std::filesystem::exists(dir / "t"));
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "made"));
        EXPECT_EQ(keep(), kept);
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "keep" / "n.exr"));
    EXPECT_EQ(reply(client, {{"id", ++id}, {"op", "hello"}})["ok"], true);
}

TEST_F(BakeJob, CancelOfARunningBake) {
    test::ServeClient client(KORRIN_BINARY, {});
    load(client);
    const std::filesystem::path out = dir / "cancelled.exr";
    EXPECT_TRUE(reply(client, {{"id", 5}, {"op", "bake"}, {"low", {"low"}}, {"high", {"high"}},
                               {"settings", {"--size", "4096", "--aa", "8"}}, {"outputs", {{"normal", out.string()}}}})["ok"]);
    // Cancelled once the bake has begun to trace.
    for (;;) {
        const json e = next(client);
        ASSERT_FALSE(e.is_null());
        ASSERT_TRUE(e.at("event") == "phase") << e.dump();
        if (e.at("phase") == "bake") break;
    }
    client.send(json{{"id", 6}, {"op", "cancel"}, {"job", 5}}.dump());
    bool acknowledged = false;
    json final_event;
    for (;;) {
        const json e = next(client);
        ASSERT_FALSE(e.is_null());
        if (e.contains("id")) {
            EXPECT_EQ(e.dump(), R"({"id":6,"ok":true,"cancelling":true})");
            acknowledged = true;
            continue;
        }
        const std::string name = e.at("event");
        if (name == "done" || name == "error" || name == "cancelled") {
            final_event = e;
            break;
        }
    }
    EXPECT_TRUE(acknowledged);
    EXPECT_EQ(final_event.dump(), R"({"event":"cancelled","job":5})");
    EXPECT_FALSE(std::filesystem::exists(out));
    // The id is free again and the service still bakes.
    EXPECT_TRUE(reply(client, {{"id", 5}, {"op", "bake"}, {"low", {"low"}}, {"high", {"high"}},
                               {"settings", {"--size", "16"}}, {"outputs", {{"normal", out.string()}}}})["ok"]);
    EXPECT_EQ(events_until_final(client, 5).back()["event"], "done");
    EXPECT_TRUE(std::filesystem::exists(out));
}

TEST_F(BakeJob, AKeyListedTwentyThousandTimesBakes) {
    // Every listing is merged: 20,000 copies of the high mesh bake as one mesh of 20,000 times
    // its triangles. How long the merge takes is bench/service_key_list's figure.
    test::ServeClient client(KORRIN_BINARY, {});
    load(client);
    const std::filesystem::path out = dir / "many.exr";
    EXPECT_TRUE(reply(client, {{"id", 3}, {"op", "bake"}, {"low", {"low"}}, {"high", std::vector<std::string>(20000, "high")},
                               {"settings", {"--size", "16"}}, {"outputs", {{"normal", out.string()}}}})["ok"]);
    const json done = events_until_final(client, 3).back();
    ASSERT_EQ(done.at("event"), "done") << done.dump();
    EXPECT_EQ(done.at("high_triangles"), 4 * 20000);
    EXPECT_TRUE(std::filesystem::exists(out));
}

TEST_F(BakeJob, ACancelBehindQueuedBigRequestsIsReadWhileTheBakeRuns) {
    test::ServeClient client(KORRIN_BINARY, {});
    load(client);
    const std::filesystem::path out = dir / "behind.exr";
    EXPECT_TRUE(reply(client, {{"id", 5}, {"op", "bake"}, {"low", {"low"}}, {"high", {"high"}},
                               {"settings", {"--size", "4096", "--aa", "8"}}, {"outputs", {{"normal", out.string()}}}})["ok"]);
    for (;;) {
        const json e = next(client);
        ASSERT_FALSE(e.is_null());
        if (e.at("event") == "phase" && e.at("phase") == "bake") break;
    }
    // Behind the running bake, four rays.hit requests of 8 MiB each, every one holding 64 MiB
    // once read (2^21 one-letter keys): three fit the service's 256 MiB of queued requests, the
    // fourth is refused at once, and the cancel behind them is read and acted on while the bake
    // still runs. Sent from a thread of their own while this one reads, as a client does.
    std::string keys = "[";
    for (int i = 0; i < (1 << 21); ++i) keys += i == 0 ? "\"a\"" : ",\"a\"";
    keys += "]";
    std::thread sender([&] {
        for (int id = 10; id < 14; ++id)
            client.send(R"({"id":)" + std::to_string(id) + R"(,"op":"rays.hit","high":)" + keys +
                        R"(,"count":1,"t_max":1,"rays":{"section":"r","size":24},"hits":{"section":"h","size":1}})");
        client.send(json{{"id", 20}, {"op", "cancel"}, {"job", 5}}.dump());
    });
    // Every answer and the bake's final event, in the order they came.
    std::vector<json> lines;
    size_t replies = 0;
    bool ended = false;
    while (replies < 5 || !ended) {
        const json e = next(client);
        if (e.is_null()) break;
        if (e.contains("id")) {
            ++replies;
        } else {
            const std::string name = e.at("event");
            if (name != "done" && name != "error" && name != "cancelled") continue;
            ended = true;
        }
        lines.push_back(e);
    }
    sender.join();
    ASSERT_EQ(lines.size(), 6u);
    // The refused request and the cancel are answered on the reading thread while the bake runs
    // (a reading thread that waited for room would read the cancel only after the bake had
    // finished); the queued ones in their turn after the bake, each with its own answer.
    EXPECT_EQ(lines[0].dump(),
              R"({"id":13,"ok":false,"error":"rays.hit: the queue of requests is full; nothing was queued","code":"queue_full"})");
    EXPECT_EQ(lines[1].dump(), R"({"id":20,"ok":true,"cancelling":true})");
    EXPECT_EQ(lines[2].dump(), R"({"event":"cancelled","job":5})");
    EXPECT_FALSE(std::filesystem::exists(out));
    for (int i = 3; i < 6; ++i) {
        EXPECT_EQ(lines[i]["id"], 7 + i);
        EXPECT_EQ(lines[i]["error"], "rays.hit: unknown mesh key \"a\"") << lines[i].dump();
    }
}

// The phases of the events, in order.
std::vector<std::string> phases_of(const std::vector<json>& events) {
    std::vector<std::string> phases;
    for (const json& e : events)
        if (e.at("event") == "phase") phases.push_back(e.at("phase"));
    return phases;
}

TEST_F(BakeJob, PreparedScenesAreReusedUntilTheirMeshesGo) {
    const std::vector<std::string> settings{"--size", "64", "--aa", "2"};
    const std::filesystem::path by_command = dir / "command.exr";
    std::string args = "--low '" + low + "' --high '" + high + "' --out-normal '" + by_command.string() + "'";
    for (const std::string& s : settings) args += " " + s;
    ASSERT_EQ(kr::test::run_korrin(args).code, 0);

    test::ServeClient client(KORRIN_BINARY, {});
    load(client);
    EXPECT_EQ(reply(client, {{"id", 3}, {"op", "scene.prepare"}, {"low", {"low"}}, {"high", {"high"}},
                             {"settings", settings}})
                  .dump(),
              R"({"id":3,"ok":true,"queued":true})");
    const std::vector<json> prepared = events_until_final(client, 3);
    EXPECT_EQ(phases_of(prepared), (std::vector<std::string>{"prepare", "bvh"}));
    const json& ready = prepared.back();
    ASSERT_EQ(ready.at("event"), "done") << ready.dump();
    EXPECT_EQ(ready.at("cache").dump(), R"({"scene":"built","low":"built"})");
    EXPECT_EQ(ready.at("backend").get<std::string>().rfind("embree", 0), 0u) << ready.dump();
    EXPECT_GT(ready.at("seconds").at("bvh").get<double>(), 0.0);
    EXPECT_TRUE(ready.at("process_memory").is_object());

    int64_t id = 4;
    const auto bake = [&](std::vector<std::string> s, const std::filesystem::path& out) {
        EXPECT_TRUE(reply(client, {{"id", ++id}, {"op", "bake"}, {"low", {"low"}}, {"high", {"high"}},
                                   {"settings", s}, {"outputs", {{"normal", out.string()}}}})["ok"]);
        return events_until_final(client, id);
    };
    // The bake after the preparation builds nothing: no "bvh" phase, no scene time.
    const std::filesystem::path by_service = dir / "service.exr";
    const std::vector<json> events = bake(settings, by_service);
    EXPECT_EQ(phases_of(events), (std::vector<std::string>{"prepare", "bake", "padding", "write"}));
    const json& done = events.back();
    ASSERT_EQ(done.at("event"), "done") << done.dump();
    EXPECT_EQ(done.at("cache").dump(), R"({"scene":"hit","low":"hit"})");
    EXPECT_EQ(done.at("seconds").at("bvh"), 0.0);
    EXPECT_EQ(done.at("seconds").at("gpu_scene"), 0.0);
    EXPECT_TRUE(done.at("process_memory").is_object());
    EXPECT_EQ(file_bytes(by_service), file_bytes(by_command));

    // A new size prepares the low mesh again on the same scene; a new backend builds a scene on
    // the same low preparation.
    EXPECT_EQ(bake({"--size", "32"}, dir / "a.exr").back()["cache"].dump(), R"({"scene":"hit","low":"built"})");
    const std::vector<json> other = bake({"--size", "32", "--backend", "auto"}, dir / "b.exr");
    EXPECT_EQ(other.back().at("cache").dump(), R"({"scene":"built","low":"hit"})");
    EXPECT_EQ(phases_of(other)[1], "bvh");
    json status = reply(client, {{"id", 20}, {"op", "cache.status"}});
    ASSERT_EQ(status["scenes"].size(), 2u) << status.dump();
    EXPECT_EQ(status["scenes"][0]["high"].dump(), R"(["high"])");
    EXPECT_EQ(status["scenes"][0]["triangles"], 4);

    // Releasing the high mesh drops its scenes; loading it again builds a new one.
    EXPECT_TRUE(reply(client, {{"id", 21}, {"op", "mesh.release"}, {"keys", {"high"}}})["ok"]);
    status = reply(client, {{"id", 22}, {"op", "cache.status"}});
    EXPECT_EQ(status["scenes"].size(), 0u) << status.dump();
    ASSERT_TRUE(reply(client, {{"id", 23}, {"op", "mesh.load_file"}, {"key", "high"}, {"path", high}})["ok"]);
    EXPECT_EQ(bake({"--size", "32"}, dir / "c.exr").back()["cache"].dump(), R"({"scene":"built","low":"hit"})");
    // Loading the low key again replaces its mesh: its preparations go with the old one.
    ASSERT_TRUE(reply(client, {{"id", 24}, {"op", "mesh.load_file"}, {"key", "low"}, {"path", low}})["ok"]);
    EXPECT_EQ(bake({"--size", "32"}, dir / "d.exr").back()["cache"].dump(), R"({"scene":"hit","low":"built"})");
    // memory.trim empties the cache.
    EXPECT_EQ(reply(client, {{"id", 25}, {"op", "memory.trim"}})["scenes_released"], 2);
    EXPECT_EQ(bake({"--size", "32"}, dir / "e.exr").back()["cache"].dump(), R"({"scene":"built","low":"built"})");
}

TEST_F(BakeJob, CancelsBeforeTheStartAndDuringThePreparation) {
    test::ServeClient client(KORRIN_BINARY, {});
    load(client);
    const json busy = {{"id", 5}, {"op", "bake"}, {"low", {"low"}}, {"high", {"high"}},
                       {"settings", {"--size", "4096", "--aa", "8"}}, {"outputs", {{"normal", (dir / "x.exr").string()}}}};
    EXPECT_TRUE(reply(client, busy)["ok"]);
    json waiting = busy;
    waiting["id"] = 6;
    // Job 6 waits behind job 5: its cancel answers and ends it at once, and it never starts.
    client.send(waiting.dump());
    client.send(json{{"id", 7}, {"op", "cancel"}, {"job", 6}}.dump());
    client.send(json{{"id", 8}, {"op", "cancel"}, {"job", 5}}.dump());
    std::vector<json> of_six;
    json five_final;
    while (five_final.is_null()) {
        const json e = next(client);
        ASSERT_FALSE(e.is_null());
        if (e.contains("id")) {
            EXPECT_EQ(e.at(e.at("id") == 6 ? "queued" : "cancelling"), true) << e.dump();
            continue;
        }
        if (e.at("job") == 6) of_six.push_back(e);
        const std::string name = e.at("event");
        if (e.at("job") == 5 && (name == "done" || name == "error" || name == "cancelled")) five_final = e;
    }
    ASSERT_EQ(of_six.size(), 1u);
    EXPECT_EQ(of_six[0].dump(), R"({"event":"cancelled","job":6})");
    EXPECT_EQ(five_final.dump(), R"({"event":"cancelled","job":5})");

    // Cancelled once its scene is being built: the bake stops, and what was prepared is kept.
    const json fresh = {{"id", 9}, {"op", "bake"}, {"low", {"low"}}, {"high", {"high"}},
                        {"settings", {"--size", "4096", "--aa", "8", "--backend", "auto"}},
                        {"outputs", {{"normal", (dir / "y.exr").string()}}}};
    EXPECT_TRUE(reply(client, fresh)["ok"]);
    for (;;) {
        const json e = next(client);
        ASSERT_FALSE(e.is_null());
        if (e.at("event") == "phase" && e.at("phase") == "bvh") break;
    }
    client.send(json{{"id", 10}, {"op", "cancel"}, {"job", 9}}.dump());
    json final_event;
    while (final_event.is_null()) {
        const json e = next(client);
        ASSERT_FALSE(e.is_null());
        const std::string name = e.value("event", "");
        if (name == "done" || name == "error" || name == "cancelled") final_event = e;
    }
    EXPECT_EQ(final_event.dump(), R"({"event":"cancelled","job":9})");
    EXPECT_FALSE(std::filesystem::exists(dir / "y.exr"));
    json again = fresh;
    again["settings"] = {"--size", "64", "--backend", "auto"};
    EXPECT_TRUE(reply(client, again)["ok"]);
    EXPECT_EQ(events_until_final(client, 9).back()["cache"].dump(), R"({"scene":"hit","low":"built"})");
}

TEST_F(BakeJob, MeshesFromClientMemoryBakeTheSameMap) {
    // A steep tent whose face normals are exact in binary: 3-4-5 triangles.
    const std::string steep = (dir / "steep.obj").string();
    std::ofstream(steep) << "o H\nv -0.1 -0.1 0\nv 1.1 -0.1 0\nv 1.1 1.1 0\nv -0.1 1.1 0\nv 0.5 0.5 0.45\n"
                            "vn 0 -0.6 0.8\nvn 0.6 0 0.8\nvn 0 0.6 0.8\nvn -0.6 0 0.8\n"
                            "f 1//1 2//1 5//1\nf 2//2 3//2 5//2\nf 3//3 4//3 5//3\nf 4//4 1//4 5//4\n";
    const std::vector<std::string> settings{"--size", "32", "--front", "1", "--rear", "1"};
    const std::filesystem::path by_command = dir / "command.exr";
    std::string args = "--low '" + low + "' --high '" + steep + "' --out-normal '" + by_command.string() + "'";
    for (const std::string& s : settings) args += " " + s;
    ASSERT_EQ(kr::test::run_korrin(args).code, 0);

    test::Arena arena;
    ObjectDesc square = test::make_object(arena, "L", {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {{0, 1, 2}, {0, 2, 3}});
    square.uvs = arena.put(std::vector<float>{0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1}, 2);
    ObjectDesc tent = test::make_object(arena, "H", {-0.1f, -0.1f, 0, 1.1f, -0.1f, 0, 1.1f, 1.1f, 0, -0.1f, 1.1f, 0, 0.5f, 0.5f, 0.45f},
                                        {{0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}});
    tent.normals = arena.put(std::vector<float>{0, -0.6f, 0.8f, 0.6f, 0, 0.8f, 0, 0.6f, 0.8f, -0.6f, 0, 0.8f}, 3);
    tent.normals_domain = NormalsDomain::face;
    const uint64_t base = reinterpret_cast<uint64_t>(arena.bytes.data());

    test::ServeClient client(KORRIN_BINARY, {});
    for (const auto& [key, object] : {std::pair<std::string, const ObjectDesc*>{"low", &square}, {"high", &tent}}) {
        const json loaded = reply(client, {{"id", 1}, {"op", "mesh.load_process"}, {"key", key}, {"pid", ::getpid()},
                                           {"objects", {test::object_json(*object, base)}}});
        ASSERT_TRUE(loaded.at("ok")) << loaded.dump();
    }
    const std::filesystem::path by_service = dir / "service.exr";
    EXPECT_TRUE(reply(client, {{"id", 3}, {"op", "bake"}, {"low", {"low"}}, {"high", {"high"}}, {"settings", settings},
                               {"outputs", {{"normal", by_service.string()}}}})["ok"]);
    EXPECT_EQ(events_until_final(client, 3).back()["event"], "done");
    EXPECT_EQ(file_bytes(by_service), file_bytes(by_command));
}

}  // namespace
}  // namespace kr::service
