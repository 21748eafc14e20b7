// The mesh-maps and transfer jobs of `korrin serve` end to end: meshes loaded from files or sent
// from the client's memory, maps and transferred textures compared with the commands' own
// outputs of the same files, the high mesh kept between jobs, events, mistakes and cancellation.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client_mesh_fixture.h"
#include "image/png.h"
#include "maps_fixture.h"
#include "serve_client.h"
#include "support/run_korrin.h"

namespace kr::service {
namespace {

using json = nlohmann::ordered_json;
using test::MapsJob;
using test::kMapSettings;
using test::kDishVertices;
using test::file_bytes;
using test::TransferJob;

TEST_F(MapsJob, MapsEqualTheCommandsAndTheHighMeshIsKeptBetweenJobs) {
    std::string args = "meshmaps --low '" + low + "' --high '" + high + "' --out-ao '" + (dir / "cmd_ao.exr").string() +
                       "' --out-height '" + (dir / "cmd_height.exr").string() + "' --out-world-normal '" +
                       (dir / "cmd_wn.exr").string() + "'";
    for (const std::string& s : kMapSettings) args += " " + s;
    const kr::test::Outcome command = kr::test::run_korrin(args);
    ASSERT_EQ(command.code, 0) << command.err;

    test::ServeClient client(KORRIN_BINARY, {});
    load(client, 1, "low", low);
    load(client, 2, "high", high);
    const std::vector<json> first = run_job(client, meshmaps(3, {"high"}, kMapSettings, "first"));
    ASSERT_FALSE(first.empty());
    const json& done = first.back();
    ASSERT_EQ(done.at("event"), "done") << done.dump();
    EXPECT_EQ(values_of(first, "phase", "phase").front(), "prepare");
    EXPECT_TRUE(has_phase(first, "bvh"));
    std::vector<std::string> finished = values_of(first, "map_done", "map");
    std::sort(finished.begin(), finished.end());
    EXPECT_EQ(finished, (std::vector<std::string>{"ao", "height", "world_normal"}));
    EXPECT_TRUE(values_of(first, "tile", "map").empty());  // not streamed
    EXPECT_EQ(done.at("width"), 32);
    EXPECT_GT(done.at("texels_covered").get<uint64_t>(), 0u);
    // The report's own fields, then the service's two timings, the warnings (none here) and the
    // memory figures.
    const std::vector<std::string> keys = [&] {
        std::vector<std::string> k;
        for (const auto& [key, value] : done.items()) k.push_back(key);
        return k;
    }();
    ASSERT_GE(keys.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()),
              (std::vector<std::string>{"seconds_queue", "seconds_prepare", "warnings", "process_memory"}));
    EXPECT_EQ(done.at("warnings"), json::array());
    expect_same_maps("first", "cmd");

    // The same high key again: the kept tracer serves it, and the maps are the same.
    const std::vector<json> second = run_job(client, meshmaps(4, {"high"}, kMapSettings, "second"));
    ASSERT_EQ(second.back().at("event"), "done") << second.back().dump();
    EXPECT_FALSE(has_phase(second, "bvh"));
    expect_same_maps("second", "cmd");

    // Two keys are merged into one high mesh; the merge is kept for the next job on the same keys,
    // and a released and reloaded key (a new store entry) makes the next job merge and build again.
    load(client, 5, "left", high_left);
    load(client, 6, "right", high_right);
    const std::vector<json> merged = run_job(client, meshmaps(7, {"left", "right"}, kMapSettings, "merged"));
    ASSERT_EQ(merged.back().at("event"), "done") << merged.back().dump();
    EXPECT_TRUE(has_phase(merged, "bvh"));
    const std::vector<json> again = run_job(client, meshmaps(8, {"left", "right"}, kMapSettings, "again"));
    ASSERT_EQ(again.back().at("event"), "done") << again.back().dump();
    EXPECT_FALSE(has_phase(again, "bvh"));
    expect_same_maps("again", "merged");
    EXPECT_EQ(reply(client, {{"id", 9}, {"op", "mesh.release"}, {"keys", {"right"}}}).dump(),
              R"({"id":9,"ok":true,"released":["right"]})");
    load(client, 10, "right", high_right);
    const std::vector<json> reloaded = run_job(client, meshmaps(11, {"left", "right"}, kMapSettings, "reloaded"));
    ASSERT_EQ(reloaded.back().at("event"), "done") << reloaded.back().dump();
    EXPECT_TRUE(has_phase(reloaded, "bvh"));
    expect_same_maps("reloaded", "merged");
    // A key listed twice is merged twice: the dish on top of itself bakes, and the job ends.
    const std::vector<json> twice = run_job(client, meshmaps(12, {"high", "high"}, kMapSettings, "twice"));
    EXPECT_EQ(twice.back().at("event"), "done") << twice.back().dump();
}

TEST_F(MapsJob, LowAsHighAndMistakes) {
    test::ServeClient client(KORRIN_BINARY, {});
    load(client, 1, "low", low);
    load(client, 2, "high", high);
    // The low mesh as its own high mesh, with no high keys.
    std::vector<std::string> own = kMapSettings;
    own.push_back("--low-as-high");
    const std::vector<json> lah = run_job(client, meshmaps(3, nullptr, own, "lah"));
    ASSERT_EQ(lah.back().at("event"), "done") << lah.back().dump();

    struct Case {
        json high;
        std::vector<std::string> settings;
        std::string message;
    };
    int64_t id = 10;
    for (const Case& c : {Case{{"high"}, own, "meshmaps: --low-as-high takes no high keys"},
                          Case{nullptr, kMapSettings, "meshmaps: high keys are needed unless --low-as-high"},
                          Case{{"nope"}, kMapSettings, "unknown mesh key \"nope\""},
                          Case{{"high"}, {"--size", "8", "--out-ao", "x.exr"}, "meshmaps settings: --out-ao is not a setting"},
                          Case{{"high"}, {"--ao-rays", "4"}, "meshmaps settings need --size"}}) {
        const std::vector<json> events = run_job(client, meshmaps(++id, c.high, c.settings, "never"));
        ASSERT_FALSE(events.empty());
        const json& final_event = events.back();
        EXPECT_EQ(final_event.at("event"), "error") << final_event.dump();
        EXPECT_EQ(final_event.at("message"), c.message);
        // Refused before anything was prepared: nothing was dropped on its account.
        EXPECT_EQ(final_event.at("process_memory").at("caches_released"), "no") << final_event.dump();
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "never_ao.exr"));

    // Mesh maps are EXR files: an output named .png is refused by the job as by the command.
    json png = meshmaps(15, {"high"}, kMapSettings, "never");
    const std::string png_path = (dir / "never_ao.png").string();
    png["outputs"]["ao"] = png_path;
    const std::vector<json> png_events = run_job(client, png);
    ASSERT_FALSE(png_events.empty());
    EXPECT_EQ(png_events.back().at("event"), "error") << png_events.back().dump();
    EXPECT_EQ(png_events.back().at("message"), png_path + ": mesh maps are written as float32 EXR files, not PNG");
    EXPECT_FALSE(std::filesystem::exists(png_path));
    EXPECT_FALSE(std::filesystem::exists(dir / "never_height.exr"));

    // A budget the job cannot fit: refused by the run, with the memory fields of the mesh maps.
    const std::vector<json> refused =
        run_job(client, meshmaps(20, {"high"}, {"--size", "4096", "--memory-budget-mb", "1"}, "never"));
    ASSERT_FALSE(refused.empty());
    const json& oom = refused.back();
    ASSERT_EQ(oom.at("event"), "error") << oom.dump();
    EXPECT_EQ(oom.at("message").get<std::string>().rfind("Not enough memory for the mesh maps", 0), 0u) << oom.dump();
    EXPECT_EQ(oom.at("code"), "out_of_memory");
    EXPECT_EQ(oom.at("out_of_memory"), "host");
    EXPECT_EQ(oom.at("limit_mb"), 1);
    EXPECT_GT(oom.at("need_mb").get<uint64_t>(), 1u);
    EXPECT_EQ(oom.at("process_memory").at("caches_released"), "failed");
    EXPECT_FALSE(std::filesystem::exists(dir / "never_ao.exr"));
}

TEST_F(MapsJob, StreamedSections) {
    test::ServeClient client(KORRIN_BINARY, {});
    load(client, 1, "low", low);
    load(client, 2, "high", high);
    const std::string name = "korrin-test-maps-" + std::to_string(::getpid());
    const uint64_t size = 32 * 32 * 16;
    const int fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    json request = meshmaps(3, {"high"}, kMapSettings, "files");
    request["stream"] = true;
    request["outputs"]["ao"] = {{"path", (dir / "files_ao.exr").string()}, {"section", name}, {"size", size}};
    const std::vector<json> events = run_job(client, request);
    ASSERT_EQ(events.back().at("event"), "done") << events.back().dump();
    // The AO map's rows arrive as tiles of the whole width; the last one says every row is done.
    json last_ao_tile;
    for (const json& e : events) {
        if (e.at("event") != "tile") continue;
        EXPECT_EQ(e.at("x"), 0);
        EXPECT_EQ(e.at("w"), 32);
        if (e.at("map") == "ao") last_ao_tile = e;
    }
    ASSERT_FALSE(last_ao_tile.is_null());
    EXPECT_EQ(last_ao_tile["rows_done"], 32);
    std::vector<float> texels(size / 4);
    ASSERT_EQ(::pread(fd, texels.data(), size, 0), static_cast<ssize_t>(size));
    ::close(fd);
    ::shm_unlink(("/" + name).c_str());
    // The sunk middle of the dish is occluded, its rim is open.
    const auto ao = [&](int x, int y) { return texels[size_t(y * 32 + x) * 4]; };
    EXPECT_LT(ao(16, 16), ao(2, 2)) << ao(16, 16) << " " << ao(2, 2);
    EXPECT_GT(ao(2, 2), 0.5f);
}

TEST_F(MapsJob, ClientMeshesBakeTheSameMapsAsTheirFiles) {
    // The dish with the normals a client sends (up everywhere), as a file and from this process.
    std::ofstream(dir / "dish_n.obj") << "o H\n" << kDishVertices << "vn 0 0 1\n"
                                      << "f 1//1 2//1 5//1\nf 1//1 5//1 4//1\nf 4//1 5//1 8//1\nf 4//1 8//1 7//1\n"
                                      << "f 2//1 3//1 6//1\nf 2//1 6//1 5//1\nf 5//1 6//1 9//1\nf 5//1 9//1 8//1\n";
    test::Arena arena;
    ObjectDesc square = test::make_object(arena, "L", {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {{0, 1, 2}, {0, 2, 3}});
    square.uvs = arena.put(std::vector<float>{0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1}, 2);
    const ObjectDesc dish = test::make_object(
        arena, "H", {-0.1f, -0.1f, 0.15f, 0.5f, -0.1f, 0.15f, 1.1f, -0.1f, 0.15f, -0.1f, 0.5f, 0.15f, 0.5f, 0.5f, -0.15f,
                     1.1f, 0.5f, 0.15f, -0.1f, 1.1f, 0.15f, 0.5f, 1.1f, 0.15f, 1.1f, 1.1f, 0.15f},
        {{0, 1, 4}, {0, 4, 3}, {3, 4, 7}, {3, 7, 6}, {1, 2, 5}, {1, 5, 4}, {4, 5, 8}, {4, 8, 7}});
    const uint64_t base = reinterpret_cast<uint64_t>(arena.bytes.data());

    test::ServeClient client(KORRIN_BINARY, {});
    load(client, 1, "low", low);
    load(client, 2, "high", (dir / "dish_n.obj").string());
    int64_t id = 3;
    for (const auto& [key, object] : {std::pair<std::string, const ObjectDesc*>{"mem-low", &square},
                                      std::pair<std::string, const ObjectDesc*>{"mem-high", &dish}}) {
        const json answer = reply(client, {{"id", id++}, {"op", "mesh.load_process"}, {"key", key},
                                           {"pid", ::getpid()}, {"objects", {test::object_json(*object, base)}}});
        ASSERT_TRUE(answer.at("ok")) << answer.dump();
    }
    const std::vector<json> files = run_job(client, meshmaps(id++, {"high"}, kMapSettings, "files"));
    ASSERT_EQ(files.back().at("event"), "done") << files.back().dump();
    json from_memory = meshmaps(id++, {"mem-high"}, kMapSettings, "memory");
    from_memory["low"] = {"mem-low"};
    const std::vector<json> memory = run_job(client, from_memory);
    ASSERT_EQ(memory.back().at("event"), "done") << memory.back().dump();
    expect_same_maps("memory", "files");
}

TEST_F(TransferJob, OutputsEqualTheCommands) {
    test::ServeClient client(KORRIN_BINARY, {});
    load(client, 1, "target", target);
    load(client, 2, "source", source);
    int64_t id = 3;
    // Plain, and bound to one material, which the service reads from the source's OBJ file.
    for (const std::vector<std::string>& bind :
         {std::vector<std::string>{}, std::vector<std::string>{"--bind-material", "Cloth"}}) {
        std::string args = "transfer --target '" + target + "' --high '" + source + "'";
        for (const std::string& s : settings("cmd.png", bind)) args += " '" + s + "'";
        const kr::test::Outcome command = kr::test::run_korrin(args);
        ASSERT_EQ(command.code, 0) << command.err;
        const std::vector<json> events =
            run_job(client, {{"id", id++}, {"op", "transfer"}, {"target", {"target"}}, {"source", {"source"}},
                             {"settings", settings("svc.png", bind)}});
        ASSERT_FALSE(events.empty());
        const json& done = events.back();
        ASSERT_EQ(done.at("event"), "done") << done.dump();
        EXPECT_EQ(done.at("mode"), "m2m");
        EXPECT_TRUE(done.contains("seconds_queue") && done.contains("seconds_prepare"));
        EXPECT_TRUE(has_phase(events, "transfer"));
        json last_progress;
        for (const json& e : events)
            if (e.at("event") == "progress") last_progress = e;
        ASSERT_FALSE(last_progress.is_null());
        EXPECT_EQ(last_progress["phase"], "transfer");
        EXPECT_EQ(last_progress["done"], last_progress["total"]);
        const std::vector<char> by_service = file_bytes(dir / "svc.png");
        EXPECT_FALSE(by_service.empty());
        EXPECT_EQ(by_service, file_bytes(dir / "cmd.png")) << bind.size();
    }
    // The two runs differ: the binding left the other material's half out.
    std::string args = "transfer --target '" + target + "' --high '" + source + "'";
    for (const std::string& s : settings("plain.png")) args += " '" + s + "'";
    ASSERT_EQ(kr::test::run_korrin(args).code, 0);
    EXPECT_NE(file_bytes(dir / "plain.png"), file_bytes(dir / "svc.png"));

    // Mistakes end in one error event and write nothing.
    struct Case {
        json target, source;
        std::vector<std::string> settings;
        std::string message;
    };
    std::vector<std::string> with_target = settings("never.png");
    with_target.insert(with_target.end(), {"--target", target});
    for (const Case& c : {Case{{"target"}, {"nope"}, settings("never.png"), "unknown mesh key \"nope\""},
                          Case{{"target"}, {"source"}, with_target,
                               "--target is not a service option (the service takes meshes by key)"}}) {
        const std::vector<json> events = run_job(client, {{"id", id++}, {"op", "transfer"}, {"target", c.target},
                                                          {"source", c.source}, {"settings", c.settings}});
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().at("event"), "error") << events.back().dump();
        EXPECT_EQ(events.back().at("message"), c.message);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "never.png"));
}

TEST_F(TransferJob, MaterialBindingsOfAYUpFile) {
    // How an add-on loads the Y-up OBJ files it is given: the axes turn, the materials stay.
    test::ServeClient client(KORRIN_BINARY, {});
    for (const auto& [id, key, path] : {std::tuple{1, "target", target}, {2, "source", source}}) {
        const json answer = reply(client, {{"id", id}, {"op", "mesh.load_file"}, {"key", key}, {"path", path}, {"up", "Y"}});
        ASSERT_TRUE(answer.at("ok")) << answer.dump();
        EXPECT_EQ(answer.at("transformed"), true);
    }
    const std::vector<std::string> bind{"--bind-material", "Cloth"};
    const std::vector<json> events = run_job(client, {{"id", 3}, {"op", "transfer"}, {"target", {"target"}},
                                                      {"source", {"source"}}, {"settings", settings("y.png", bind)}});
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back().at("event"), "done") << events.back().dump();
    // Both meshes turned alike: the same texels as the command bakes from the files as they are.
    std::string args = "transfer --target '" + target + "' --high '" + source + "'";
    for (const std::string& s : settings("cmd.png", bind)) args += " '" + s + "'";
    const kr::test::Outcome command = kr::test::run_korrin(args);
    ASSERT_EQ(command.code, 0) << command.err;
    EXPECT_EQ(file_bytes(dir / "y.png"), file_bytes(dir / "cmd.png"));
}

// Words that are no settings, and inputs that fail on every backend, end the job in one error
// event that names the fault: nothing is run, retried or written, and standard error says
// nothing of the GPU. Under auto the transfers meet the fault in their GPU run where a device
// is allowed, else on the CPU after a GPU that would not start; the outcome is the same.
TEST_F(TransferJob, NonSettingsAndInputFailuresAreReportedAsThemselves) {
    const std::string flat = (dir / "flat.obj").string();
    std::ofstream(flat) << test::kFlatTarget;
    test::ServiceWithErrors service(dir / "stderr.txt");
    test::ServeClient& client = *service.client;
    load(client, 1, "target", target);
    load(client, 2, "flat", flat);
    load(client, 3, "source", source);
    load(client, 4, "high", high);
    load(client, 5, "low", low);

    const auto transfer = [&](const std::string& to, const std::string& from, const std::string& mode,
                              const std::vector<std::string>& more) {
        std::vector<std::string> s = settings("never.png", {}, "auto");
        s[1] = mode;
        s.insert(s.end(), more.begin(), more.end());
        return json{{"op", "transfer"}, {"target", {to}}, {"source", {from}}, {"settings", s}};
    };
    const auto maps = [&](const std::string& word) {
        std::vector<std::string> s = kMapSettings;
        s.push_back(word);
        return meshmaps(0, {"high"}, s, "never");
    };
    const std::string no_uvs = "transfer: target mesh triangle 0 has no UV coordinates";
    const struct {
        json request;
        std::string message;
        bool before_work;  // refused before anything was prepared
    } cases[] = {
        {transfer("flat", "flat", "uv2uv", {}), no_uvs, false},
        {transfer("flat", "source", "m2m", {}), no_uvs, false},
        {transfer("target", "high", "uv2uv", {}), "transfer: the source UV mesh has 8 triangles, the target 2", false},
        {transfer("target", "source", "m2m", {"--help"}), "--help is not a setting", true},
        {transfer("target", "source", "m2m", {"--version"}), "--version is not a setting", true},
        {transfer("target", "source", "m2m", {"--gpu-info"}), "--gpu-info is not a setting", true},
        {maps("--help"), "meshmaps settings: --help is not a setting", true},
        {maps("--version"), "meshmaps settings: --version is not a setting", true},
        {maps("--gpu-info"), "meshmaps settings: --gpu-info is not a setting", true},
    };
    int64_t id = 10;
    for (const auto& c : cases) {
        json request = c.request;
        request["id"] = ++id;
        const std::vector<json> events = run_job(client, request);
        ASSERT_FALSE(events.empty());
        const json& final_event = events.back();
        EXPECT_EQ(final_event.at("event"), "error") << final_event.dump();
        EXPECT_EQ(final_event.at("message"), c.message) << request.dump();
        if (c.before_work) {
            EXPECT_EQ(final_event.at("process_memory").at("caches_released"), "no") << final_event.dump();
            EXPECT_EQ(values_of(events, "phase", "phase"), std::vector<std::string>{"prepare"}) << request.dump();
        } else {
            // One transfer, not a second on the CPU.
            const std::vector<std::string> phases = values_of(events, "phase", "phase");
            EXPECT_LE(std::count(phases.begin(), phases.end(), "transfer"), 1) << request.dump();
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "never.png"));
    EXPECT_FALSE(std::filesystem::exists(dir / "never_ao.exr"));

    service.client.reset();  // the service has ended and written everything
    const std::string errors = service.errors();
    EXPECT_EQ(errors.find("GPU"), std::string::npos) << errors;
    EXPECT_EQ(errors.find(no_uvs), std::string::npos) << errors;
}

TEST_F(MapsJob, CancelBeforeTheStartAndDuringTheBake) {
    test::ServeClient client(KORRIN_BINARY, {});
    load(client, 1, "low", low);
    load(client, 2, "high", high);
    const std::vector<std::string> slow{"--size", "2048", "--ao-rays", "256", "--rear", "0.2", "--front", "0.2"};
    EXPECT_TRUE(reply(client, meshmaps(3, {"high"}, slow, "slow"))["ok"]);
    // Job 4 waits behind job 3 and is cancelled before it starts: the only event is "cancelled".
    client.send(meshmaps(4, {"high"}, kMapSettings, "waiting").dump());
    client.send(json{{"id", 5}, {"op", "cancel"}, {"job", 4}}.dump());
    // Job 3 is cancelled once it bakes.
    // A cancel's reply always comes before the final event of the job it stops.
    bool cancelled_waiting = false, waiting_reply = false;
    for (;;) {
        const json e = next(client);
        ASSERT_FALSE(e.is_null());
        if (e.contains("id")) {
            EXPECT_TRUE(e.dump() == R"({"id":4,"ok":true,"queued":true})" ||
                        e.dump() == R"({"id":5,"ok":true,"cancelling":true})")
                << e.dump();
            waiting_reply = waiting_reply || e.at("id") == 5;
            continue;
        }
        if (e.at("job") == 4) {
            EXPECT_EQ(e.dump(), R"({"event":"cancelled","job":4})");
            EXPECT_TRUE(waiting_reply) << "the cancelled event came before the cancel's reply";
            cancelled_waiting = true;
            continue;
        }
        ASSERT_EQ(e.at("job"), 3) << e.dump();
        ASSERT_EQ(e.at("event"), "phase") << e.dump();
        if (e.at("phase") == "bake") break;
    }
    client.send(json{{"id", 6}, {"op", "cancel"}, {"job", 3}}.dump());
    json final_event;
    bool running_reply = false;
    for (;;) {
        const json e = next(client);
        ASSERT_FALSE(e.is_null());
        if (e.contains("id")) {
            EXPECT_EQ(e.dump(), R"({"id":6,"ok":true,"cancelling":true})");
            running_reply = true;
            continue;
        }
        if (e.at("job") == 4) {
            EXPECT_TRUE(waiting_reply) << "the cancelled event came before the cancel's reply";
            cancelled_waiting = true;
            continue;
        }
        const std::string name = e.at("event");
        if (name == "done" || name == "error" || name == "cancelled") {
            final_event = e;
            break;
        }
    }
    EXPECT_TRUE(running_reply) << "the job's final event came before the cancel's reply";
    EXPECT_TRUE(cancelled_waiting);
    EXPECT_EQ(final_event.dump(), R"({"event":"cancelled","job":3})");
    EXPECT_FALSE(std::filesystem::exists(dir / "slow_ao.exr"));
    EXPECT_FALSE(std::filesystem::exists(dir / "waiting_ao.exr"));
    // The service still bakes, and the cancelled job's id is free again.
    EXPECT_EQ(run_job(client, meshmaps(3, {"high"}, kMapSettings, "after")).back()["event"], "done");
    EXPECT_TRUE(std::filesystem::exists(dir / "after_ao.exr"));
}

}  // namespace
}  // namespace kr::service
