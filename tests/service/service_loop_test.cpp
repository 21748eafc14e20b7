#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "bake_meshes.h"
#include "platform/os.h"
#include "service/service_loop.h"
#include "support/gate.h"

using kr::service::ServiceLoop;

using kr::test::Gate;

namespace {

// A loop over an in-memory output; the lines are read once the worker is idle.
struct Fixture {
    std::ostringstream out;
    kr::service::ServeOptions options;
    std::unique_ptr<ServiceLoop> loop;
    size_t taken = 0;

    explicit Fixture(int threads = 0,
                     std::filesystem::path cache = std::filesystem::temp_directory_path() /
                                                   ("korrin-service-loop-test-cache-" + std::to_string(kr::platform::process_id()))) {
        options.threads = threads;
        options.cache_dir = std::move(cache);
        loop = std::make_unique<ServiceLoop>(options, out, 8);
    }
    // The lines written since the last call.
    std::vector<std::string> lines() {
        EXPECT_TRUE(loop->normal_worker().wait_idle(10000));
        const std::string all = out.str();
        std::vector<std::string> result;
        std::istringstream in(all.substr(taken));
        taken = all.size();
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }
};

}  // namespace

TEST(ServiceLoop, HelloMembersInOrder) {
    Fixture f(3);
    f.loop->handle_line(R"({"id":1,"op":"hello"})");
    f.loop->handle_line(R"({"id":2,"op":"hello"})");
    const std::vector<std::string> lines = f.lines();
    ASSERT_EQ(lines.size(), 2u);
    const auto reply = nlohmann::ordered_json::parse(lines[0]);
    std::vector<std::string> keys;
    for (const auto& item : reply.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "ok", "version", "protocol", "gpu", "threads", "pid", "transfer",
                                              "meshmaps", "lod", "load_objects", "fixes", "cage_fields",
                                              "meshmaps_outputs", "transfer_modes"}));
    EXPECT_EQ(reply["version"], "0.4.0");
    EXPECT_EQ(reply["protocol"], 1);
    EXPECT_EQ(reply["threads"], 3);
    EXPECT_EQ(reply["fixes"].size(), 42u);
    EXPECT_EQ(reply["fixes"].front(), "mirror_winding");
    EXPECT_EQ(reply["fixes"].back(), "position_options");
    EXPECT_EQ(reply["meshmaps_outputs"].dump(),
              R"(["opacity","ao","thickness","curvature","height","world_normal","id","position","bent_normals"])");
    EXPECT_EQ(reply["transfer_modes"].dump(), R"(["uv2uv","m2m"])");
    std::vector<std::string> gpu_keys;
    for (const auto& item : reply["gpu"].items()) gpu_keys.push_back(item.key());
    EXPECT_EQ(gpu_keys, (std::vector<std::string>{"available", "name", "resident"}));
    // Identical apart from the id.
    EXPECT_EQ(lines[1].substr(lines[1].find(",\"ok\"")), lines[0].substr(lines[0].find(",\"ok\"")));
}

TEST(ServiceLoop, JobsQueueCancelAndFinish) {
    Fixture f;
    Gate gate;
    f.loop->normal_worker().post([&] { gate.wait(); });
    const std::string keys = R"("low":["l"],"high":["h"],"settings":[])";
    f.loop->handle_line(R"({"id":4,"op":"bake",)" + keys + R"(,"outputs":{"normal":"n.exr"}})");
    f.loop->handle_line(R"({"id":4,"op":"bake",)" + keys + R"(,"outputs":{"normal":"n.exr"}})");
    f.loop->handle_line(R"({"id":4,"op":"transfer","target":["t"],"source":["s"],"settings":[]})");
    f.loop->handle_line(R"({"id":5,"op":"cancel","job":4})");
    f.loop->handle_line(R"({"id":6,"op":"cancel","job":4})");
    f.loop->handle_line(R"({"id":8,"op":"meshmaps","low":["l"],"settings":[],"outputs":{"ao":"a.exr"}})");
    gate.open();
    std::vector<std::string> lines = f.lines();
    // Job 8 ran and ended on its settings; its memory figures vary from run to run.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind(R"({"event":"error","job":8,"message":"meshmaps settings need --size","process_memory":)", 0),
              0u)
        << lines.back();
    lines.pop_back();
    EXPECT_EQ(lines.back(), R"({"event":"phase","job":8,"phase":"prepare"})");
    lines.pop_back();
    EXPECT_EQ(lines, (std::vector<std::string>{
                             R"({"id":4,"ok":true,"queued":true})",
                             R"({"id":4,"ok":false,"error":"bake: job 4 is already queued or running"})",
                             R"({"id":4,"ok":false,"error":"transfer: job 4 is already queued or running"})",
                             R"({"id":5,"ok":true,"cancelling":true})",
                             R"({"event":"cancelled","job":4})",
                             R"({"id":6,"ok":false,"error":"cancel: job 4 is not queued or running"})",
                             R"({"id":8,"ok":true,"queued":true})",
                             // The cancelled job's task found nothing to do.
                         }));
    // The id is free again once the job's final event was written.
    f.loop->handle_line(R"({"id":8,"op":"scene.prepare",)" + keys + "}");
    lines = f.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], R"({"id":8,"ok":true,"queued":true})");
    EXPECT_EQ(lines[1], R"({"event":"phase","job":8,"phase":"prepare"})");
    EXPECT_EQ(lines[2].rfind(R"({"event":"error","job":8,"message":"unknown mesh key \"l\"")", 0), 0u) << lines[2];
}

TEST(ServiceLoop, CancelAllJobsInIdOrder) {
    Fixture f;
    Gate gate;
    f.loop->normal_worker().post([&] { gate.wait(); });
    for (const int id : {9, 3, 5})
        f.loop->handle_line(R"({"id":)" + std::to_string(id) + R"(,"op":"transfer","target":["t"],"source":["s"],"settings":[]})");
    f.loop->cancel_all_jobs();
    gate.open();
    EXPECT_EQ(f.lines(), (std::vector<std::string>{
                             R"({"id":9,"ok":true,"queued":true})", R"({"id":3,"ok":true,"queued":true})",
                             R"({"id":5,"ok":true,"queued":true})", R"({"event":"cancelled","job":3})",
                             R"({"event":"cancelled","job":5})", R"({"event":"cancelled","job":9})"}));
}

TEST(ServiceLoop, LoadRegistrationErasesOnlyItsOwnEntry) {
    Fixture f;
    kr::service::Service& service = f.loop->service();
    auto first = std::make_unique<kr::service::LoadRegistration>(service, 3);
    auto second = std::make_unique<kr::service::LoadRegistration>(service, 3);
    first.reset();  // the first load ends after the second took its id
    f.loop->handle_line(R"({"id":10,"op":"cancel","job":3})");
    EXPECT_EQ(f.lines(), (std::vector<std::string>{R"({"id":10,"ok":true,"cancelling":true})"}));
    EXPECT_TRUE(second->flag()->load());
    second.reset();
    f.loop->handle_line(R"({"id":11,"op":"cancel","job":3})");
    EXPECT_EQ(f.lines(), (std::vector<std::string>{R"({"id":11,"ok":false,"error":"cancel: job 3 is not queued or running"})"}));
}

TEST(ServiceLoop, ReleaseAdvancesGenerationsAndPostedOperationsAnswerInOrder) {
    Fixture f;
    f.loop->handle_line(R"({"id":1,"op":"mesh.release","keys":["a","b","a"]})");
    EXPECT_EQ(f.loop->service().mesh_generation("a"), 2u);
    EXPECT_EQ(f.loop->service().mesh_generation("c"), 0u);
    Gate gate;
    f.loop->normal_worker().post([&] { gate.wait(); });
    f.loop->handle_line(R"({"id":2,"op":"mesh.objects","path":"korrin-no-such-file.obj"})");
    f.loop->handle_line(R"({"id":3,"op":"mesh.load_process","key":"k","pid":77,"objects":[{}]})");
    f.loop->handle_line(R"({"id":4,"op":"mesh.preview","key":"k","section":"s","size":4})");
    f.loop->handle_line(R"({"id":5,"op":"cache.status"})");
    gate.open();
    EXPECT_EQ(f.lines(), (std::vector<std::string>{
                             R"({"id":1,"ok":true,"released":[]})",
                             // Inline answers come before the posted ones queued earlier.
                             R"({"id":3,"ok":false,"error":"mesh.load_process: missing field \"objects[0].name\""})",
                             R"({"id":5,"ok":true,"meshes":[],"scenes":[],"vram_budget":null,"vram_usage":null,"krc":{"dir":")" +
                                 f.options.cache_dir.string() + R"(","bytes":0,"files":0}})",
                             R"({"id":2,"ok":false,"error":"cannot open mesh file: korrin-no-such-file.obj"})",
                             R"({"id":4,"ok":false,"error":"mesh.preview: unknown mesh key \"k\""})",
                         }));
}

TEST(ServiceLoop, LoadProcessOnlyFromTheParent) {
    Fixture f;
    // The test is the parent: its memory is read, and the empty object is then refused.
    f.options.parent_pid = static_cast<uint32_t>(::getpid());
    f.loop = std::make_unique<ServiceLoop>(f.options, f.out, 8);
    const std::string object =
        R"("objects":[{"name":"a","matrix":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1],"normal_matrix":[1,0,0,0,1,0,0,0,1],)"
        R"("vertices":0,"corners":0,"faces":0,"positions":{"at":0,"count":0},"corner_verts":{"at":0,"count":0},)"
        R"("face_starts":{"at":0,"count":0},"normals":{"at":0,"count":0},"normals_domain":"FACE"}])";
    const std::string parent = std::to_string(::getpid());
    f.loop->handle_line(R"({"id":1,"op":"mesh.load_process","key":"k","pid":1,)" + object + "}");
    f.loop->handle_line(R"({"id":2,"op":"mesh.load_process","key":"k","pid":)" + parent + "," + object + "}");
    EXPECT_EQ(f.lines(), (std::vector<std::string>{
                             R"x({"id":1,"ok":false,"error":"mesh.load_process: pid must be the parent process (--parent-pid)"})x",
                             R"({"id":2,"ok":false,"error":"object 'a', face_starts: the objects have no faces","object":"a","field":"face_starts"})",
                         }));
}

TEST(ServiceLoop, ShutdownDrainsTheQueueBeforeBye) {
    Fixture f;
    Gate gate;
    f.loop->normal_worker().post([&] { gate.wait(); });
    f.loop->handle_line(R"({"id":1,"op":"bake","low":["l"],"high":["h"],"settings":[],"outputs":{"normal":"n.exr"}})");
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gate.open();
    });
    f.loop->handle_line(R"({"id":2,"op":"shutdown"})");
    opener.join();
    EXPECT_TRUE(f.loop->finished());
    const std::vector<std::string> lines = f.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], R"({"id":1,"ok":true,"queued":true})");
    EXPECT_EQ(lines[1], R"({"event":"phase","job":1,"phase":"prepare"})");
    EXPECT_EQ(lines[2].rfind(R"({"event":"error","job":1,"message":"unknown mesh key \"l\"","process_memory":{)", 0), 0u)
        << lines[2];
    EXPECT_EQ(lines[3], R"({"id":2,"ok":true,"bye":true})");
}

TEST(ServiceLoop, LowMemoryReleaseOnlyWhileIdleAndHoldingSomething) {
    Fixture f;
    testing::internal::CaptureStderr();
    // Nothing held: nothing to release.
    f.loop->on_low_memory();
    EXPECT_TRUE(f.loop->normal_worker().wait_idle(10000));
    // Something held, but a job is queued: the job may need it.
    f.loop->service().transfer_busy = true;
    Gate gate;
    f.loop->normal_worker().post([&] { gate.wait(); });
    f.loop->handle_line(R"({"id":4,"op":"transfer","target":["t"],"source":["s"],"settings":[]})");
    f.loop->on_low_memory();
    gate.open();
    EXPECT_TRUE(f.loop->normal_worker().wait_idle(10000));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Idle and holding something: one release task, however often the watch calls. (The
    // transfer job that ran wrote the flag from its own cache, which holds nothing.)
    EXPECT_FALSE(f.loop->service().transfer_busy.load());
    f.loop->service().transfer_busy = true;
    testing::internal::CaptureStderr();
    Gate second;
    f.loop->normal_worker().post([&] { second.wait(); });
    f.loop->on_low_memory();
    f.loop->on_low_memory();
    second.open();
    EXPECT_TRUE(f.loop->normal_worker().wait_idle(10000));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("korrin serve: low system memory, released 0 cached scenes and low-mesh preparations (meshes "
                        "stay until mesh.release); private ",
                        0),
              0u)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(ServiceLoop, PreparedScenesGoWithTheirMeshesAndOnLowMemory) {
    Fixture f;
    kr::service::Service& service = f.loop->service();
    service.meshes.insert("l", kr::service::test::stored_mesh(kr::service::test::square()));
    service.meshes.insert("h", kr::service::test::stored_mesh(kr::service::test::tent()));
    const std::string prepare = R"({"id":3,"op":"scene.prepare","low":["l"],"high":["h"],"settings":["--size","8"]})";
    f.loop->handle_line(prepare);
    ASSERT_EQ(f.lines().back().rfind(R"({"event":"done","job":3,)", 0), 0u);
    EXPECT_FALSE(service.scenes.is_empty());
    EXPECT_FALSE(service.caches_empty());
    // The scene cache alone is reason enough for the low-memory release.
    testing::internal::CaptureStderr();
    f.loop->on_low_memory();
    EXPECT_TRUE(f.loop->normal_worker().wait_idle(10000));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("korrin serve: low system memory, released 2 cached scenes and low-mesh preparations", 0), 0u)
        << err;
    EXPECT_TRUE(service.scenes.is_empty());
    // Releasing the high mesh drops its scene and leaves the low preparation.
    f.loop->handle_line(prepare);
    f.lines();
    f.loop->handle_line(R"({"id":4,"op":"mesh.release","keys":["h"]})");
    f.lines();
    EXPECT_EQ(service.scenes.to_json(), "[]");
    EXPECT_EQ(service.scenes.release_all(), 1u);
}

TEST(ServiceLoop, AFileMeshKeepsItsPathOnlyWhenItIsTheFileAsIs) {
    // A cache folder of its own: the loads fill it.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("korrin-loop-path-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    Fixture f(0, dir / "cache");
    const std::filesystem::path obj = dir / "mesh.obj";
    {
        std::ofstream(obj) << "o A\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    }
    const std::string path = nlohmann::json(obj.string()).dump();
    f.loop->handle_line(R"({"id":1,"op":"mesh.load_file","key":"plain","path":)" + path + "}");
    f.loop->handle_line(R"({"id":2,"op":"mesh.load_file","key":"z","path":)" + path + R"(,"up":"Z"})");
    f.loop->handle_line(R"({"id":3,"op":"mesh.load_file","key":"y","path":)" + path + R"(,"up":"Y"})");
    f.loop->handle_line(R"({"id":4,"op":"mesh.load_file","key":"moved","path":)" + path +
                        R"(,"matrix":[1,0,0,5,0,1,0,0,0,0,1,0,0,0,0,1]})");
    EXPECT_EQ(f.lines().size(), 4u);
    for (const auto& [key, kept] : {std::pair{"plain", true}, {"z", true}, {"y", false}, {"moved", false}}) {
        const auto info = f.loop->service().meshes.find_info(key);
        ASSERT_TRUE(info) << key;
        EXPECT_EQ(info->mesh->path.empty(), !kept) << key;
    }
    f.loop.reset();
    std::filesystem::remove_all(dir);
}
