#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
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
#include "core/memory_reservations.h"
#include "platform/os.h"
#include "service/reply.h"
#include "service/service_loop.h"
#include "support/gate.h"
#include "support/temp_path.h"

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
    EXPECT_EQ(reply.at("version"), "0.4.0");
    EXPECT_EQ(reply.at("protocol"), 1);
    EXPECT_EQ(reply.at("threads"), 3);
    EXPECT_EQ(reply.at("fixes").size(), 42u);
    EXPECT_EQ(reply.at("fixes").front(), "mirror_winding");
    EXPECT_EQ(reply.at("fixes").back(), "position_options");
    EXPECT_EQ(reply.at("meshmaps_outputs").dump(),
              R"(["opacity","ao","thickness","curvature","height","world_normal","id","position","bent_normals"])");
    EXPECT_EQ(reply.at("transfer_modes").dump(), R"(["uv2uv","m2m"])");
    std::vector<std::string> gpu_keys;
    for (const auto& item : reply.at("gpu").items()) gpu_keys.push_back(item.key());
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


// A running job may see its cancel flag at once and end: its final event still comes after the
// cancel's reply. Each round's job stands for a running one that stops the moment it is told,
// ending as the jobs do (Service::end_job, then its final event); without the order kept, the
// job's event overtook the reply in some of the rounds.
TEST(ServiceLoop, TheCancellingReplyComesBeforeTheFinalEventOfARunningJob) {
    Fixture f;
    kr::service::Service& service = f.loop->service();
    constexpr int kRounds = 1000;
    for (int round = 0; round < kRounds; ++round) {
        const int64_t job_id = 1000 + round;
        const auto job = std::make_shared<kr::service::JobState>(job_id);
        {
            std::lock_guard<std::mutex> lock(service.jobs_mutex);
            service.jobs.emplace(job_id, job);
        }
        ASSERT_TRUE(service.start_job(job));
        std::thread running([&service, &f, job] {
            while (!job->cancel.load()) std::this_thread::yield();
            service.end_job(job);
            f.loop->writer().write_line(kr::service::make_event("cancelled", job->id));
        });
        f.loop->handle_line(R"({"id":)" + std::to_string(round) + R"(,"op":"cancel","job":)" +
                            std::to_string(job_id) + "}");
        running.join();
    }
    const std::vector<std::string> lines = f.lines();
    ASSERT_EQ(lines.size(), 2u * kRounds);
    int overtaken = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string reply = R"({"id":)" + std::to_string(round) + R"(,"ok":true,"cancelling":true})";
        const std::string event = R"({"event":"cancelled","job":)" + std::to_string(1000 + round) + "}";
        const bool in_order = lines[size_t(2 * round)] == reply && lines[size_t(2 * round + 1)] == event;
        const bool swapped = lines[size_t(2 * round)] == event && lines[size_t(2 * round + 1)] == reply;
        EXPECT_TRUE(in_order || swapped) << lines[size_t(2 * round)] << '\n' << lines[size_t(2 * round + 1)];
        overtaken += swapped ? 1 : 0;
    }
    EXPECT_EQ(overtaken, 0);
    EXPECT_TRUE(service.jobs.empty());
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

TEST(ServiceLoop, InlineAnswersComeBeforePostedOnesQueuedEarlier) {
    Fixture f;
    f.loop->handle_line(R"({"id":1,"op":"mesh.release","keys":["a","b","a"]})");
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
                             R"x({"id":2,"ok":false,"error":"cannot open mesh file: korrin-no-such-file.obj: No such file or directory (errno 2)"})x",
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

// A folder of this process's own with a one-triangle OBJ file, and a loop whose mesh cache
// lives in it.
struct FileFixture : Fixture {
    std::filesystem::path dir;
    std::string path;  // the OBJ file's path as JSON text
    explicit FileFixture(const std::string& name)
        : Fixture(0, kr::test::process_temp_path(name) / "cache"), dir(kr::test::process_temp_path(name)) {
        std::filesystem::create_directories(dir);
        const std::filesystem::path obj = dir / "mesh.obj";
        std::ofstream(obj) << "o A\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
        path = nlohmann::json(obj.string()).dump();
    }
    ~FileFixture() {
        loop.reset();
        std::filesystem::remove_all(dir);
    }
    std::string load(int id, const std::string& key, const std::string& extra = "") const {
        return R"({"id":)" + std::to_string(id) + R"(,"op":"mesh.load_file","key":)" + nlohmann::json(key).dump() +
               R"(,"path":)" + path + extra + "}";
    }
};

TEST(ServiceLoop, AFileMeshKeepsItsFilesAttributesUnlessObjectsWereSelected) {
    // The path is what the jobs read an OBJ file's materials and vertex colours through.
    FileFixture f("korrin-loop-path");
    const std::vector<std::pair<std::string, bool>> rows = {
        {"", true},
        {R"(,"up":"Z")", true},
        {R"(,"up":"Y")", true},
        {R"(,"matrix":[1,0,0,5,0,1,0,0,0,0,1,0,0,0,0,1])", true},
        {R"(,"objects":["A"])", false},
        {R"(,"objects":["A"],"up":"Y")", false},
    };
    for (size_t i = 0; i < rows.size(); ++i) f.loop->handle_line(f.load(int(i), std::to_string(i) + "k", rows[i].first));
    EXPECT_EQ(f.lines().size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto info = f.loop->service().meshes.find_info(std::to_string(i) + "k");
        ASSERT_TRUE(info) << rows[i].first;
        EXPECT_EQ(info->mesh->path.empty(), !rows[i].second) << rows[i].first;
    }
}

TEST(ServiceLoop, TheReleaseFenceHoldsOnlyKeysThatLoadsAreWaitingFor) {
    FileFixture f("korrin-loop-fence");
    kr::service::Service& service = f.loop->service();
    const auto fenced_keys = [&service] {
        std::lock_guard<std::mutex> lock(service.fence_mutex);
        return service.fences.size();
    };
    const auto generation = [&service](const std::string& key) {
        std::lock_guard<std::mutex> lock(service.fence_mutex);
        const auto it = service.fences.find(key);
        return it == service.fences.end() ? uint64_t{0} : it->second.generation;
    };
    // Keys that nothing loads leave nothing behind, however many are released.
    std::string keys;
    for (int i = 0; i < 2000; ++i) keys += (i ? ",\"" : "\"") + std::string(200, 'u') + std::to_string(i) + "\"";
    f.loop->handle_line(R"({"id":1,"op":"mesh.release","keys":[)" + keys + "]}");
    EXPECT_EQ(f.lines(), (std::vector<std::string>{R"({"id":1,"ok":true,"released":[]})"}));
    EXPECT_EQ(fenced_keys(), 0u);

    // A queued load holds its key's fence: a release meanwhile makes it keep nothing.
    Gate gate;
    f.loop->normal_worker().post([&] { gate.wait(); });
    f.loop->handle_line(f.load(2, "a"));
    f.loop->handle_line(R"({"id":3,"op":"mesh.release","keys":["a","b","a"]})");
    EXPECT_EQ(fenced_keys(), 1u);
    EXPECT_EQ(generation("a"), 2u);
    EXPECT_EQ(generation("b"), 0u);
    f.loop->handle_line(f.load(4, "a"));  // after the release: it keeps its mesh
    gate.open();
    const std::vector<std::string> lines = f.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], R"({"id":3,"ok":true,"released":[]})");
    EXPECT_EQ(lines[1], R"({"id":2,"ok":false,"error":"mesh.load_file: the key was released while the mesh loaded; )"
                        R"(nothing was kept","code":"released"})");
    EXPECT_EQ(lines[2].rfind(R"({"id":4,"ok":true,"key":"a")", 0), 0u) << lines[2];
    EXPECT_EQ(fenced_keys(), 0u);
    EXPECT_EQ(generation("a"), 0u);
    // A load dropped unrun lets go of its fence too.
    Gate last;
    f.loop->normal_worker().post([&] { last.wait(); });
    f.loop->handle_line(f.load(5, "c"));
    EXPECT_EQ(fenced_keys(), 1u);
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        last.open();
    });
    f.loop->stop_workers(true);
    opener.join();
    EXPECT_EQ(fenced_keys(), 0u);
}

TEST(ServiceLoop, KeysAreBoundedAndLongListsInRepliesAreCut) {
    FileFixture f("korrin-loop-keys");
    kr::service::Service& service = f.loop->service();
    // A key one byte too long is refused before anything is posted; the longest one loads.
    const std::string longest(kr::service::kMaxKeyBytes, 'k');
    f.loop->handle_line(f.load(1, longest + "k"));
    f.loop->handle_line(f.load(2, longest));
    std::vector<std::string> lines = f.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"({"id":1,"ok":false,"error":"mesh.load_file: key: must be at most 4096 bytes"})");
    EXPECT_EQ(lines[1].rfind(R"({"id":2,"ok":true,"key":")" + longest + "\"", 0), 0u);
    EXPECT_FALSE(service.meshes.find(longest + "k"));
    service.meshes.release({longest});

    // More kept meshes than one reply can list: the lists are cut, never the answers.
    constexpr size_t kMeshes = 20000;
    std::vector<std::string> keys;
    for (size_t i = 0; i < kMeshes; ++i) {
        const std::string number = std::to_string(100000 + i);  // in key order
        keys.push_back(std::string(50 - number.size(), 'm') + number);
        service.meshes.insert(keys.back(), kr::service::test::stored_mesh(kr::service::test::square()));
    }
    f.loop->handle_line(R"({"id":3,"op":"cache.status"})");
    f.loop->handle_line(R"({"id":4,"op":"mesh.release","keys":)" + nlohmann::json(keys).dump() + "}");
    lines = f.lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) EXPECT_LE(line.size(), kr::service::kMaxReplyBytes);
    const auto status = nlohmann::ordered_json::parse(lines[0]);
    ASSERT_TRUE(status.at("ok")) << lines[0].substr(0, 200);
    EXPECT_TRUE(status.at("truncated"));
    EXPECT_EQ(status.at("meshes_total"), kMeshes);
    EXPECT_GT(status.at("meshes").size(), 1000u);
    EXPECT_LT(status.at("meshes").size(), kMeshes);
    EXPECT_EQ(status.at("meshes").at(0).at("key"), keys[0]);
    EXPECT_FALSE(status.contains("scenes_total"));
    const auto released = nlohmann::ordered_json::parse(lines[1]);
    ASSERT_TRUE(released.at("ok")) << lines[1].substr(0, 200);
    EXPECT_TRUE(released.at("truncated"));
    EXPECT_EQ(released.at("released_total"), kMeshes);
    ASSERT_GT(released.at("released").size(), 1000u);
    EXPECT_LT(released.at("released").size(), kMeshes);
    EXPECT_EQ(released.at("released").back(), keys[released.at("released").size() - 1]);
    EXPECT_EQ(service.meshes.resident_bytes(), 0u);
}

TEST(ServiceLoop, RequestsPastTheQueueLimitAreRefusedAtOnceAndTheRestIsStillRead) {
    using kr::service::held_bytes;
    using kr::service::parse_request;
    // Lines of 400 bytes padded with blanks: each is charged its line, more than its record holds.
    const auto preview = [](int id) {
        const std::string head =
            R"({"id":)" + std::to_string(id) + R"(,"op":"mesh.preview","key":"k","section":"s","size":4)";
        return head + std::string(400 - head.size() - 1, ' ') + "}";
    };
    // A short line that holds far more than its length once read: 100 one-letter keys.
    const auto keys_line = [](int id) {
        std::string keys;
        for (int i = 0; i < 100; ++i) keys += std::string(i == 0 ? "" : ",") + "\"a\"";
        return R"({"id":)" + std::to_string(id) + R"(,"op":"rays.hit","high":[)" + keys +
               R"(],"count":1,"t_max":1,"rays":{"section":"r","size":24},"hits":{"section":"h","size":1}})";
    };
    const std::string bake = R"({"id":3,"op":"bake","low":["l"],"high":["h"],"settings":[],"outputs":{"normal":"n.exr"}})";
    const uint64_t bake_bytes = held_bytes(parse_request(bake));
    ASSERT_LT(held_bytes(parse_request(preview(1))), 400u);
    // Room for the bake and two of the lines, not for three.
    const uint64_t limit = bake_bytes + 2 * 400 + 100;
    ASSERT_LT(400 + keys_line(1).size(), limit);
    ASSERT_GT(400 + held_bytes(parse_request(keys_line(1))), limit);

    Fixture f;
    f.loop = std::make_unique<ServiceLoop>(f.options, f.out, 8, limit);
    // Runs the lines on a reading thread of their own: a loop that waited for the worker would
    // leave them unhandled while the worker is held.
    const auto read_while_held = [&f](const std::vector<std::string>& lines) {
        Gate gate;
        f.loop->normal_worker().post([&] { gate.wait(); });
        std::atomic<size_t> handled{0};
        std::thread reader([&] {
            for (const std::string& line : lines) {
                f.loop->handle_line(line);
                ++handled;
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (handled.load() < lines.size() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(handled.load(), lines.size());
        gate.open();
        reader.join();
        return f.lines();
    };

    std::vector<std::string> lines = read_while_held(
        {bake, preview(4), preview(5), preview(6), preview(7), R"({"id":8,"op":"hello"})", R"({"id":9,"op":"cancel","job":3})"});
    ASSERT_EQ(lines.size(), 8u);
    const std::string full = R"(,"ok":false,"error":"mesh.preview: the queue of requests is full; nothing was queued","code":"queue_full"})";
    EXPECT_EQ(lines[0], R"({"id":3,"ok":true,"queued":true})");
    EXPECT_EQ(lines[1], R"({"id":6)" + full);
    EXPECT_EQ(lines[2], R"({"id":7)" + full);
    EXPECT_EQ(lines[3].rfind(R"({"id":8,"ok":true,"version":)", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4], R"({"id":9,"ok":true,"cancelling":true})");
    EXPECT_EQ(lines[5], R"({"event":"cancelled","job":3})");
    // The queued ones ran in their turn; the refused ones left nothing behind.
    for (int id = 4; id <= 5; ++id)
        EXPECT_EQ(lines[id + 2], R"({"id":)" + std::to_string(id) + R"(,"ok":false,"error":"mesh.preview: unknown mesh key \"k\""})");

    // Charged with what it holds, not with its line, the short line of keys does not fit behind
    // one queued request; alone it passes, even past the limit.
    lines = read_while_held({preview(11), keys_line(12)});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              R"({"id":12,"ok":false,"error":"rays.hit: the queue of requests is full; nothing was queued","code":"queue_full"})");
    EXPECT_EQ(lines[1], R"({"id":11,"ok":false,"error":"mesh.preview: unknown mesh key \"k\""})");
    f.loop->handle_line(keys_line(13));
    lines = f.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(R"({"id":13,"ok":false,"error":"rays.hit: unknown mesh key)", 0), 0u) << lines[0];

    // Shutdown is acted on whatever is queued: the queue drains first.
    Gate gate;
    f.loop->normal_worker().post([&] { gate.wait(); });
    f.loop->handle_line(preview(14));
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gate.open();
    });
    f.loop->handle_line(R"({"id":15,"op":"shutdown"})");
    opener.join();
    EXPECT_TRUE(f.loop->shut_down());
    EXPECT_EQ(f.lines(), (std::vector<std::string>{R"({"id":14,"ok":false,"error":"mesh.preview: unknown mesh key \"k\""})",
                                                   R"({"id":15,"ok":true,"bye":true})"}));
}

TEST(ServiceLoop, ARequestPastTheQueueIsRefusedBeforeItsMembersAreRead) {
    // 2,000 one-letter keys hold about 64 KB once read, far past a queue of 8 KB, and the count
    // of 0 is a fault of the members. Refused after the scan, the line is never built, so the
    // queue's answer comes first; with the queue empty the member's fault is found.
    std::string keys;
    for (int i = 0; i < 2000; ++i) keys += std::string(i == 0 ? "" : ",") + "\"a\"";
    const auto line = [&keys](int id) {
        return R"({"id":)" + std::to_string(id) + R"(,"op":"rays.hit","high":[)" + keys +
               R"(],"count":0,"t_max":1,"rays":{"section":"r","size":0},"hits":{"section":"h","size":0}})";
    };
    const std::string preview = R"({"id":1,"op":"mesh.preview","key":"k","section":"s","size":4})";
    Fixture f;
    f.loop = std::make_unique<ServiceLoop>(f.options, f.out, 8, 8192);
    Gate gate;
    f.loop->normal_worker().post([&] { gate.wait(); });
    f.loop->handle_line(preview);
    f.loop->handle_line(line(2));
    gate.open();
    EXPECT_EQ(f.lines(),
              (std::vector<std::string>{
                  R"({"id":2,"ok":false,"error":"rays.hit: the queue of requests is full; nothing was queued","code":"queue_full"})",
                  R"({"id":1,"ok":false,"error":"mesh.preview: unknown mesh key \"k\""})"}));
    f.loop->handle_line(line(3));
    EXPECT_EQ(f.lines(), (std::vector<std::string>{R"({"id":3,"ok":false,"error":"rays.hit: count: must be 1 to 268435456"})"}));
}

// Output whose first write from a thread other than the test's waits at a gate: holds a
// request's task running, in the middle of writing its reply.
class HeldOutput : public std::stringbuf {
public:
    explicit HeldOutput(Gate& gate) : gate_(gate), owner_(std::this_thread::get_id()) {}
    std::atomic<bool> holding{false};

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        hold();
        return std::stringbuf::xsputn(s, n);
    }
    int_type overflow(int_type c) override {
        hold();
        return std::stringbuf::overflow(c);
    }

private:
    void hold() {
        if (std::this_thread::get_id() == owner_ || held_) return;
        held_ = true;
        holding = true;
        gate_.wait();
    }
    Gate& gate_;
    std::thread::id owner_;
    bool held_ = false;
};

TEST(ServiceLoop, OnlyWaitingRequestsAreChargedToTheQueue) {
    // 2,000 one-letter keys hold about 64 KB once read, far past a queue of 8 KB: alone, behind
    // a running request, it is queued; behind it another request is refused.
    std::string keys;
    for (int i = 0; i < 2000; ++i) keys += std::string(i == 0 ? "" : ",") + "\"a\"";
    const std::string large = R"({"id":2,"op":"rays.hit","high":[)" + keys +
                              R"(],"count":1,"t_max":1,"rays":{"section":"r","size":24},"hits":{"section":"h","size":1}})";
    Gate gate, between;
    HeldOutput buffer(gate);
    std::ostream out(&buffer);
    kr::service::ServeOptions options;
    ServiceLoop loop(options, out, 8, 8192);
    // However the test ends, the worker is let go before the loop waits for it.
    struct Release {
        Gate& first;
        Gate& second;
        ~Release() {
            first.open();
            second.open();
        }
    } release{gate, between};
    loop.handle_line(R"({"id":1,"op":"mesh.preview","key":"k","section":"s","size":4})");
    for (int i = 0; i < 10000 && !buffer.holding; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(buffer.holding.load()) << "the first request's task did not start";
    // A task of the test's own behind it keeps what follows waiting once the first has ended,
    // without the writer, so the third request's refusal is written here at once.
    std::atomic<bool> waiting{false};
    loop.normal_worker().post([&] {
        waiting = true;
        between.wait();
    });
    // Behind the running request, which holds the writer, the large one is queued: it is
    // answered by the worker, and its reading writes nothing. Were it refused, the refusal
    // would wait for the writer: read on a thread of its own, so that fails rather than hangs.
    std::atomic<bool> read{false};
    std::thread reader([&] {
        loop.handle_line(large);
        read = true;
    });
    for (int i = 0; i < 10000 && !read; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!read) gate.open();
    reader.join();
    ASSERT_EQ(buffer.str(), "") << "the large request was answered while the first one ran";
    gate.open();
    for (int i = 0; i < 10000 && !waiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(waiting.load()) << "the first request's task did not end";
    loop.handle_line(R"({"id":3,"op":"mesh.preview","key":"k","section":"s","size":4})");
    between.open();
    ASSERT_TRUE(loop.normal_worker().wait_idle(10000));
    std::vector<std::string> lines;
    std::istringstream in(buffer.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], R"({"id":1,"ok":false,"error":"mesh.preview: unknown mesh key \"k\""})");
    EXPECT_EQ(lines[1],
              R"({"id":3,"ok":false,"error":"mesh.preview: the queue of requests is full; nothing was queued","code":"queue_full"})");
    EXPECT_EQ(lines[2].rfind(R"({"id":2,"ok":false,"error":"rays.hit: unknown mesh key)", 0), 0u) << lines[2];
}

// A running request no longer counts in the queue, but its record is held until its task is
// destroyed: until then the room it takes stays out of what the promises leave to other work.
TEST(ServiceLoop, ARunningRequestsRecordStaysOutOfThePromisedRoom) {
    std::string keys;
    for (int i = 0; i < 2000; ++i) keys += std::string(i == 0 ? "" : ",") + "\"a\"";
    const std::string large = R"({"id":1,"op":"rays.hit","high":[)" + keys +
                              R"(],"count":1,"t_max":1,"rays":{"section":"r","size":24},"hits":{"section":"h","size":1}})";
    constexpr uint64_t kRoom = uint64_t{1} << 30, kNeed = uint64_t{1} << 20;
    const kr::MemoryReservation promise;
    uint64_t measured = kRoom;
    ASSERT_TRUE(kr::admit_within_promises(kNeed, measured));
    // The room as another thread, which holds no promise of its own, is admitted against.
    const auto room_elsewhere = [] {
        uint64_t room = 0;
        std::thread([&] { room = kr::room_left_by_promises(kRoom); }).join();
        return room;
    };
    ASSERT_EQ(room_elsewhere(), kRoom - kNeed);
    Gate gate;
    HeldOutput buffer(gate);
    std::ostream out(&buffer);
    kr::service::ServeOptions options;
    ServiceLoop loop(options, out, 8, 8192);
    loop.handle_line(large);
    for (int i = 0; i < 10000 && !buffer.holding; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(buffer.holding.load()) << "the request's task did not start";
    // 2,000 keys hold tens of kilobytes once read.
    EXPECT_LT(room_elsewhere(), kRoom - kNeed - 16384);
    gate.open();
    ASSERT_TRUE(loop.normal_worker().wait_idle(10000));
    EXPECT_EQ(room_elsewhere(), kRoom - kNeed);
}
