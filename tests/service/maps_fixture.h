#pragma once
// What the mesh-maps and transfer exchange tests share: a small low mesh and a dish-shaped high
// mesh in OBJ files, and a client that queues jobs and collects their events.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image/png.h"
#include "serve_client.h"

namespace kr::service::test {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A service whose standard error goes to a file of the test's.
class ServiceWithErrors {
public:
    explicit ServiceWithErrors(const std::filesystem::path& file) : file_(file) {
        const int saved = ::dup(2);
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
        client.emplace(KORRIN_BINARY, std::vector<std::string>{});
        ::dup2(saved, 2);
        ::close(saved);
    }
    std::string errors() const {
        std::ifstream in(file_);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::optional<ServeClient> client;

private:
    std::filesystem::path file_;
};

inline std::vector<char> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A unit square with UVs; above and below it a shallow dish of 3 x 3 vertices whose middle is
// sunk, so that occlusion, height and normals vary over the map. The dish is also written as
// two files, one object each, split along x = 0.5.
inline constexpr const char* kLow = "o L\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvn 0 0 1\n"
                             "f 1/1/1 2/2/1 3/3/1\nf 1/1/1 3/3/1 4/4/1\n";
inline constexpr const char* kDishVertices = "v -0.1 -0.1 0.15\nv 0.5 -0.1 0.15\nv 1.1 -0.1 0.15\n"
                                      "v -0.1 0.5 0.15\nv 0.5 0.5 -0.15\nv 1.1 0.5 0.15\n"
                                      "v -0.1 1.1 0.15\nv 0.5 1.1 0.15\nv 1.1 1.1 0.15\n";
inline constexpr const char* kDishLeft = "f 1 2 5\nf 1 5 4\nf 4 5 8\nf 4 8 7\n";
inline constexpr const char* kDishRight = "f 2 3 6\nf 2 6 5\nf 5 6 9\nf 5 9 8\n";

// The member `key` of a reply or event, or null when it has none (or is no object): operator[]
// of a const json reads past the end of the object's members for a key it lacks.
inline json member(const json& j, const std::string& key) {
    return j.is_object() && j.contains(key) ? j.at(key) : json();
}

// The last of a job's events, or null where there are none (the service ended first), so that
// what a test reads of it fails as a mismatch, not as an exception or a read past the end.
inline json last_of(const std::vector<json>& events) { return events.empty() ? json() : events.back(); }

class MapsJob : public ::testing::Test {
protected:
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("korrin-maps-ex-" + std::to_string(::getpid()));
    std::string low, high, high_left, high_right;
    void SetUp() override {
        std::filesystem::create_directories(dir);
        ::setenv("XDG_CACHE_HOME", dir.c_str(), 1);
        low = (dir / "low.obj").string();
        high = (dir / "high.obj").string();
        high_left = (dir / "high_left.obj").string();
        high_right = (dir / "high_right.obj").string();
        std::ofstream(low) << kLow;
        std::ofstream(high) << "o H\n" << kDishVertices << kDishLeft << kDishRight;
        std::ofstream(high_left) << "o H\n" << kDishVertices << kDishLeft;
        std::ofstream(high_right) << "o H\n" << kDishVertices << kDishRight;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    static json reply(ServeClient& client, const json& request) {
        client.send(request.dump());
        return next(client);
    }
    // The next line as JSON, or null (a failure) once the service has ended.
    static json next(ServeClient& client) {
        const std::string line = client.next_line();
        EXPECT_FALSE(line.empty()) << "no line: the service " << client.end_state();
        return line.empty() ? json() : json::parse(line);
    }
    static void load(ServeClient& client, int64_t id, const std::string& key, const std::string& path) {
        const json answer = reply(client, {{"id", id}, {"op", "mesh.load_file"}, {"key", key}, {"path", path}});
        ASSERT_TRUE(answer.at("ok")) << answer.dump();
    }
    // The events of job `id` up to and including its final one.
    static std::vector<json> events_until_final(ServeClient& client, int64_t id) {
        std::vector<json> events;
        for (;;) {
            const json e = next(client);
            if (e.is_null()) return events;
            EXPECT_EQ(member(e, "job"), id) << e.dump();
            events.push_back(e);
            const json name = member(e, "event");
            if (name == "done" || name == "error" || name == "cancelled") return events;
        }
    }
    // Queues a job and returns its events up to the final one.
    static std::vector<json> run_job(ServeClient& client, const json& request) {
        const json queued = reply(client, request);
        EXPECT_EQ(queued.dump(), R"({"id":)" + std::to_string(request.at("id").get<int64_t>()) +
                                     R"(,"ok":true,"queued":true})");
        return events_until_final(client, request.at("id"));
    }
    static std::vector<std::string> values_of(const std::vector<json>& events, const std::string& event,
                                              const std::string& field) {
        std::vector<std::string> values;
        for (const json& e : events)
            if (member(e, "event") == event) values.push_back(member(e, field).get<std::string>());
        return values;
    }
    static bool has_phase(const std::vector<json>& events, const std::string& phase) {
        const std::vector<std::string> phases = values_of(events, "phase", "phase");
        return std::find(phases.begin(), phases.end(), phase) != phases.end();
    }
    json meshmaps(int64_t id, const json& high_keys, const std::vector<std::string>& settings,
                  const std::string& tag) const {
        json request = {{"id", id},
                        {"op", "meshmaps"},
                        {"low", {"low"}},
                        {"settings", settings},
                        {"outputs",
                         {{"ao", (dir / (tag + "_ao.exr")).string()},
                          {"height", (dir / (tag + "_height.exr")).string()},
                          {"world_normal", (dir / (tag + "_wn.exr")).string()}}}};
        if (!high_keys.is_null()) request["high"] = high_keys;
        return request;
    }
    void expect_same_maps(const std::string& a, const std::string& b) const {
        for (const char* map : {"_ao.exr", "_height.exr", "_wn.exr"}) {
            const std::vector<char> first = file_bytes(dir / (a + map));
            EXPECT_FALSE(first.empty()) << a << map;
            EXPECT_EQ(first, file_bytes(dir / (b + map))) << a << " and " << b << map;
        }
    }
};

inline const std::vector<std::string> kMapSettings{"--size", "32", "--ao-rays", "16", "--rear", "0.4", "--front", "0.4"};

// The transfer's texture, with a half in each of two materials of the source.
inline constexpr const char* kSourceObj = "mtllib source.mtl\no S\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                                          "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nusemtl Skin\nf 1/1 2/2 3/3\nusemtl Cloth\nf 1/1 3/3 4/4\n";

// The transfer target's square without UVs.
inline constexpr const char* kFlatTarget = "o T\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3\nf 1 3 4\n";

class TransferJob : public MapsJob {
protected:
    std::string source, target;
    void SetUp() override {
        MapsJob::SetUp();
        source = (dir / "source.obj").string();
        target = (dir / "target.obj").string();
        std::ofstream(source) << kSourceObj;
        std::ofstream(dir / "source.mtl") << "newmtl Skin\nKd 1 0 0\nnewmtl Cloth\nKd 0 1 0\n";
        // The target's UVs turn the square by a quarter, so the copy is no identity.
        std::ofstream(target) << "o T\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                                 "vt 1 0\nvt 1 1\nvt 0 1\nvt 0 0\nf 1/1 2/2 3/3\nf 1/1 3/3 4/4\n";
        kr::tex::ImageData texture{8, 8, 3, kr::tex::ComponentType::u8};
        for (size_t i = 0; i < texture.bytes.size(); ++i) texture.bytes[i] = static_cast<uint8_t>(i * 37 + 5);
        kr::png::write_file(dir / "in.png", texture.view());
    }
    std::vector<std::string> settings(const std::string& out, const std::vector<std::string>& bind = {},
                                      const std::string& backend = "cpu") const {
        std::vector<std::string> s{"--mode", "m2m", "--size", "16", "--backend", backend};
        s.insert(s.end(), {"--texture", (dir / "in.png").string()});
        s.insert(s.end(), bind.begin(), bind.end());
        s.insert(s.end(), {"--out", (dir / out).string()});
        return s;
    }
};

}  // namespace kr::service::test
