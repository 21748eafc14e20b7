// The Normal bake job of `korrin serve` end to end: meshes loaded from files, baked by the
// service and compared with the command's own bake of the same files, the events of a bake,
// section outputs, settings mistakes and cancellation.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
        const std::string line = client.next_line(60s);
        EXPECT_FALSE(line.empty()) << "no line from the service";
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
            EXPECT_EQ(e["job"], id) << e.dump();
            events.push_back(e);
            const std::string name = e["event"];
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
        if (e["event"] == "phase") phases.push_back(e["phase"]);
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.front(), "prepare");
    EXPECT_NE(std::find(phases.begin(), phases.end(), "bake"), phases.end());
    const json& done = events.back();
    ASSERT_EQ(done["event"], "done") << done.dump();
    EXPECT_EQ(done["outputs"].dump(), json({{"normal", {{"path", by_service.string()}}}, {"opacity", nullptr}}).dump());
    EXPECT_TRUE(done["seconds"].contains("queue"));
    EXPECT_TRUE(done["seconds"].contains("prepare"));
    EXPECT_EQ(done["gpu_fallback_cpu"], false);
    EXPECT_TRUE(done["process_memory"].contains("caches_released"));
    EXPECT_FALSE(done.contains("out_normal"));
    // The last tile event names the whole map as done.
    json last_tile;
    for (const json& e : events)
        if (e["event"] == "tile") last_tile = e;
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
    EXPECT_EQ(wrong["event"], "error") << wrong.dump();
    const json done = bake(4, size);
    ASSERT_EQ(done["event"], "done") << done.dump();
    ::shm_unlink(("/" + preview).c_str());
    // At least one frame announced, with an even sequence number past the empty start.
    json last_preview;
    for (const json& e : events)
        if (e["event"] == "preview") last_preview = e;
    ASSERT_FALSE(last_preview.is_null());
    EXPECT_GT(last_preview["seq"].get<uint32_t>(), 0u);
    EXPECT_EQ(last_preview["seq"].get<uint32_t>() % 2, 0u);
    EXPECT_EQ(done["outputs"].dump(), json({{"normal", {{"section", name}}}, {"opacity", nullptr}}).dump());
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
    for (const Case& c : {Case{{"low"}, {"nope"}, json::array(), "unknown mesh key \"nope\""},
                          Case{{"low"}, {"high"}, {"--size", "0"}, ""},
                          Case{{"low"}, {"high"}, {"--out-normal", "x.exr"}, ""}}) {
        ++id;
        EXPECT_TRUE(reply(client, {{"id", id}, {"op", "bake"}, {"low", c.low}, {"high", c.high}, {"settings", c.settings},
                                   {"outputs", {{"normal", (dir / "never.exr").string()}}}})["ok"]);
        const json final_event = events_until_final(client, id).back();
        EXPECT_EQ(final_event["event"], "error") << final_event.dump();
        EXPECT_TRUE(final_event["process_memory"].is_object()) << final_event.dump();
        if (!c.message.empty()) {
            EXPECT_EQ(final_event["message"], c.message);
            // Refused before any preparation: nothing to drop on its account.
            EXPECT_NE(final_event["process_memory"]["caches_released"], "failed");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "never.exr"));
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
        ASSERT_TRUE(e["event"] == "phase") << e.dump();
        if (e["phase"] == "bake") break;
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
        const std::string name = e["event"];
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

}  // namespace
}  // namespace kr::service
