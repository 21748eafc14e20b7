// `korrin serve` on lavapipe, a CPU device whose memory is the host's: a bake job, whose scene the
// service's scene cache builds, and a mesh-maps job, whose device and scene the service keeps
// between jobs, each in a service of its own inside a group limited to 85 and 100 % of the
// group's peak for the same job with room to spare. Each job ends "done" (with the maps of the
// job with room to spare where it went the same way) or with an "out_of_memory" error event,
// and the service answers hello after it: the kernel ends nothing. And GPU jobs in a service
// whose group kept meshes fill, each answered with every mesh kept. Skipped where the machine
// does not let the test make a cgroup.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kept_meshes_fill.h"
#include "maps_fixture.h"
#include "support/limited_cgroup.h"
#include "support/scoped_env.h"
#include "support/sphere_pair.h"

namespace kr::service::test {
namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;

enum class Fill { no, yes };

struct JobRun {
    json last;        // the job's final event
    bool hello = false;  // the service answered hello after it
    std::vector<std::string> kept;  // the meshes cache.status listed after it
    uint64_t peak = 0;
    std::string ended;  // how the service ended, where it did
};

class HostMemoryJobs : public MapsJob {
protected:
    kr::test::SpherePair pair;
    std::filesystem::path normal_map;

    void SetUp() override {
        MapsJob::SetUp();
        // 196,608 high triangles: a scene of about 50 MiB on the device while it is built.
        pair = kr::test::displaced_sphere_pair(dir / "spheres", 128);
        normal_map = dir / "normal.png";
        tex::ImageData image(1024, 1024, 3, tex::ComponentType::u16);
        auto* samples = reinterpret_cast<uint16_t*>(image.bytes.data());
        uint32_t state = 7;
        for (size_t i = 0; i < image.bytes.size() / 2; ++i) {
            state = state * 1664525u + 1013904223u;
            samples[i] = static_cast<uint16_t>(37000 + (state >> 16) % 6001);
        }
        png::write_file(normal_map, image.view());
    }

    // The note of compiled shaders is written as the device the service keeps goes. At the end of
    // its input a service gives its worker one second to let it go and then ends without waiting,
    // which on a loaded machine can leave the note unwritten; after shutdown it waits for its
    // state to go, device and note with it.
    static void end_keeping_the_note(ServeClient& client) {
        EXPECT_EQ(reply(client, {{"id", 100}, {"op", "shutdown"}})["bye"], true) << "the service " << client.end_state();
        client.close_input();
        while (!client.next_line().empty()) {
        }
        EXPECT_EQ(client.end_state(), "exited with code 0");
    }

    // A service of its own in a group limited to `limit`, with the spheres loaded, runs `request`.
    // With `fill`, it fills the shader cache and korrin's note of it for the runs after it.
    JobRun run_in_group(uint64_t limit, const json& request, Fill fill = Fill::no) {
        const kr::test::LimitedCgroup group(limit);
        if (!group.made()) return {};
        ServeClient client(KORRIN_BINARY, {});
        // The first hello probes the GPU, whose admission the cgroup tests hold: answered before
        // the service joins the group, so the group holds the jobs alone, as the peak they are
        // limited by did, and the hello after the job only shows that the service answers.
        EXPECT_EQ(reply(client, {{"id", 0}, {"op", "hello"}})["ok"], true);
        EXPECT_TRUE(group.join(client.pid()));
        load(client, 1, "low", pair.low.string());
        load(client, 2, "high", pair.high.string());
        JobRun run;
        const std::vector<json> events = run_job(client, request);
        if (!events.empty()) run.last = events.back();
        run.hello = reply(client, {{"id", 99}, {"op", "hello"}})["ok"] == true;
        const json status = reply(client, {{"id", 98}, {"op", "cache.status"}});
        if (status.contains("meshes"))
            for (const json& mesh : status.at("meshes")) run.kept.push_back(mesh.value("key", ""));
        run.peak = group.peak_bytes();
        run.ended = client.end_state();
        if (fill == Fill::yes) end_keeping_the_note(client);
        return run;
    }
};

const json& report_of(const json& done) { return done.contains("meshmaps") ? done.at("meshmaps") : done; }

// Each service of a test reads and writes its own note of compiled shaders, and each call of
// use_new gives the next one an empty Mesa cache, so that its kernels are compiled from nothing.
struct ColdShaderCaches {
    explicit ColdShaderCaches(const std::filesystem::path& dir) : dir(dir) {
        env.set("XDG_CACHE_HOME", (dir / "notes").c_str());
    }
    void use_new() {
        const std::filesystem::path folder = dir / ("mesa" + std::to_string(++serial));
        std::filesystem::create_directories(folder);
        env.set("MESA_SHADER_CACHE_DIR", folder.c_str());
    }
    std::filesystem::path dir;
    kr::test::ScopedEnv env;
    int serial = 0;
};

// The low-as-high curvature job whose kernel with mesh curvature lavapipe compiles from nothing
// for some 300 MiB for a while, about twice what the whole job takes with the kernel read back.
json curvature_from_nothing_job(const std::filesystem::path& dir, const char* policy) {
    return json{{"id", 3},
                {"op", "meshmaps"},
                {"low", {"low"}},
                {"settings",
                 {"--low-as-high", "--size", "64", "--antialias", "2", "--curvature-rays", "1", "--backend", "gpu",
                  "--threads", "2", "--gpu-wait-limit-ms", "0", "--gpu-failure-policy", policy}},
                {"outputs", {{"curvature", (dir / "cv.exr").string()}}}};
}

// A job whose kernels did not fit ends done on the CPU under the fall-back policy and
// out_of_memory under fail-fast.
void expect_ended_by_policy(const json& last, const char* policy, const std::string& service) {
    if (std::string(policy) == "fallback") {
        ASSERT_EQ(member(last, "event"), "done") << last.dump() << "; the service " << service;
        EXPECT_TRUE(report_of(last).value("gpu_fallback_cpu", false)) << last.dump();
    } else {
        EXPECT_EQ(member(last, "event"), "error") << last.dump() << "; the service " << service;
        EXPECT_EQ(member(last, "code"), "out_of_memory") << last.dump();
    }
}

// How a job ended in a group full of kept meshes, and what the service kept after it.
struct FullGroupRun {
    json last;            // the job's final event
    size_t kept = 0;      // meshes the service took
    size_t listed = 0;    // meshes cache.status listed after the job
    uint64_t grew = 0;    // the most the group held during the job above what it held before it
    std::string ended;    // how the service ended, where it did
};

// Where the first hello goes in a service filled with kept meshes.
enum class Hello { none, before_the_meshes };

// A service of its own (two threads) in a group of 96 MiB holding the fixtures' low and high
// meshes, filled with grids of 6,962 triangles sent by mesh.load_shm until the loads are refused,
// then given `left_mib` more by its limit, runs `request`.
class FullGroupJobs : public MapsJob {
protected:
    FullGroupRun run_in_full_group(uint64_t left_mib, const json& request, Hello hello = Hello::none) {
        const kr::test::LimitedCgroup group(96 * kMiB);
        if (!group.made()) return {};
        Arena arena;
        const ObjectDesc object = grid_object(arena, 60);
        const ClientShm section("full-gpu", arena.bytes);
        ServeClient client(KORRIN_BINARY, {"--threads", "2"});
        EXPECT_TRUE(group.join(client.pid()));
        if (hello == Hello::before_the_meshes) {
            EXPECT_EQ(member(reply(client, {{"id", 0}, {"op", "hello"}}), "ok"), true);
        }
        load(client, 1, "low", low);
        load(client, 2, "high", high);
        int64_t id = 10;
        std::vector<std::string> kept;
        fill_until_refused(client, section, arena.bytes.size(), object, [](int64_t k) { return padded_key(k, 0); },
                           id, kept);
        if (HasFatalFailure()) return {};
        FullGroupRun run;
        run.kept = kept.size() + 2;
        EXPECT_GT(kept.size(), 20u);
        const uint64_t before = group.usage_bytes();
        EXPECT_TRUE(group.set_limit(before + left_mib * kMiB));
        run.last = last_of(run_job(client, request));
        run.grew = group.peak_bytes() > before ? group.peak_bytes() - before : 0;
        const json status = reply(client, {{"id", 5}, {"op", "cache.status"}});
        if (member(status, "ok") == true) run.listed = listed_meshes(status);
        run.ended = client.end_state();
        return run;
    }

    // The job's rows at 10, 20 and 30 MiB left, with no hello first, and `hello_rows` at the
    // left given with the probe made before the meshes (its drivers loaded, the job's device
    // counted at its own start-up alone): each job answered, done or refused for memory, and
    // every kept mesh listed after it.
    void expect_answered(const json& request, std::initializer_list<uint64_t> hello_rows = {}) {
        {
            const kr::test::LimitedCgroup probe(64 * kMiB);
            if (!probe.made()) GTEST_SKIP() << probe.reason();
        }
        struct Row {
            uint64_t left_mib;
            Hello hello;
        };
        std::vector<Row> rows{{10, Hello::none}, {20, Hello::none}, {30, Hello::none}};
        for (const uint64_t left : hello_rows) rows.push_back({left, Hello::before_the_meshes});
        for (const Row& row : rows) {
            SCOPED_TRACE(std::to_string(row.left_mib) + " MiB left" +
                         (row.hello == Hello::none ? "" : ", hello before the meshes"));
            const FullGroupRun run = run_in_full_group(row.left_mib, request, row.hello);
            if (HasFatalFailure()) return;
            ASSERT_TRUE(member(run.last, "event") == "done" ||
                        (member(run.last, "event") == "error" && member(run.last, "code") == "out_of_memory"))
                << run.last.dump() << "; the service " << run.ended;
            EXPECT_EQ(run.listed, run.kept) << "the service " << run.ended;
        }
    }

    json job(const std::string& op, std::vector<std::string> settings) const {
        json request = {{"id", 3}, {"op", op}, {"settings", settings}};
        if (op == "transfer") {
            request["target"] = {"low"};
            request["source"] = {"high"};
            for (const std::string& word :
                 std::vector<std::string>{"--texture", texture.string(), "--out", (dir / "t.png").string()})
                request["settings"].push_back(word);
            return request;
        }
        request["low"] = {"low"};
        request["high"] = {"high"};
        if (op == "bake") request["outputs"] = {{"normal", (dir / "n.png").string()}};
        if (op == "meshmaps") request["outputs"] = {{"ao", (dir / "ao.exr").string()}};
        return request;
    }

    std::filesystem::path texture = dir / "paint.png";
    void SetUp() override {
        MapsJob::SetUp();
        png::write_file(texture, tex::ImageData(64, 64, 3, tex::ComponentType::u8).view());
    }
};

// A service's group filled with kept meshes, no hello first, then a GPU job, which opens the
// service's first device: its drivers' start-up (some 22 MiB of the process, whatever else the
// job takes) was counted by nothing, and the kernel ended the service with every kept mesh at
// 10 and 20 MiB left (a bake on the GPU and under auto and a scene.prepare, whose scene cache
// opened the device to measure it, and the mesh maps on the GPU). Each job is answered, on the
// GPU, on the CPU where it falls back, or with "out_of_memory", and cache.status lists every
// kept mesh after it. With the drivers loaded by a hello first, a device takes its own start-up
// alone and is counted at that, half of what a process's first opening is counted at: the rows
// at 10 and 20 MiB hold that figure.
TEST_F(FullGroupJobs, BakesOpeningTheirDeviceAreAnsweredAndTheMeshesStay) {
    expect_answered(job("bake", {"--size", "64", "--backend", "gpu"}), {10, 20});
    expect_answered(job("bake", {"--size", "256", "--backend", "auto"}));
    expect_answered(job("scene.prepare", {"--size", "64", "--backend", "gpu"}));
}

TEST_F(FullGroupJobs, MeshMapsOpeningTheirDeviceAreAnsweredAndTheMeshesStay) {
    expect_answered(job("meshmaps", {"--size", "64", "--backend", "gpu"}), {10, 20});
}

TEST_F(FullGroupJobs, TransfersOpeningTheirDeviceAreAnsweredAndTheMeshesStay) {
    expect_answered(job("transfer", {"--mode", "m2m", "--size", "64", "--backend", "gpu"}));
    expect_answered(job("transfer", {"--mode", "m2m", "--size", "64", "--backend", "auto"}));
}

// The low-as-high curvature job whose kernel with mesh curvature lavapipe compiles from nothing
// for some 300 MiB for a while, in a service whose group kept meshes fill, given half as much
// again as the job took above them with the kernel read back: between the job's warm and cold
// needs. Compiled at its first band with one figure counted for every kernel, it ended the
// service with all its meshes. With an empty cache it now runs on the CPU under the fall-back
// policy and is refused for memory under fail-fast; cache.status lists every kept mesh after it.
TEST_F(FullGroupJobs, AMeshMapsKernelCompiledFromNothingBetweenItsPeaksLeavesTheKeptMeshes) {
    {
        const kr::test::LimitedCgroup probe(64 * kMiB);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    ColdShaderCaches caches(dir);
    const auto request = [&](const char* policy) { return curvature_from_nothing_job(dir, policy); };
    constexpr uint64_t kAmple = 1024;
    caches.use_new();
    const FullGroupRun filling = run_in_full_group(kAmple, request("fallback"));
    ASSERT_EQ(member(filling.last, "event"), "done") << filling.last.dump();
    const FullGroupRun warm = run_in_full_group(kAmple, request("fallback"));
    ASSERT_EQ(member(warm.last, "event"), "done") << warm.last.dump();
    ASSERT_FALSE(report_of(warm.last).value("gpu_fallback_cpu", true)) << warm.last.dump();
    const uint64_t left_mib = warm.grew / kMiB / 2 * 3;
    SCOPED_TRACE(std::to_string(left_mib) + " MiB left, half as much again as the job took warm");
    for (const char* policy : {"fallback", "fail-fast"}) {
        SCOPED_TRACE(policy);
        caches.use_new();
        const FullGroupRun cold = run_in_full_group(left_mib, request(policy));
        if (HasFatalFailure()) return;
        EXPECT_EQ(cold.listed, cold.kept) << "the service " << cold.ended;
        expect_ended_by_policy(cold.last, policy, cold.ended);
    }
}

bool same_way(const json& done) {
    const json& report = report_of(done);
    return !report.value("gpu_fallback_cpu", true) && report.value("gpu_pipeline", "resident") == "resident";
}

TEST_F(HostMemoryJobs, JobsBelowTheirPeakEndDoneOrOutOfMemoryAndTheServiceGoesOn) {
    {
        const kr::test::LimitedCgroup probe(64 * kMiB);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    const std::vector<std::string> gpu{"--size", "512", "--backend", "gpu", "--threads", "2"};
    const auto with = [&](std::vector<std::string> settings) {
        settings.insert(settings.end(), gpu.begin(), gpu.end());
        return settings;
    };
    struct Row {
        const char* name;
        json request;
        std::filesystem::path output;
        std::vector<std::string> other_way;  // settings of a way a limited job may fall back to
    };
    // The mesh maps wait on their device without a limit (--gpu-wait-limit-ms 0): the service runs
    // below normal priority, and on lavapipe beside a loaded machine one band took more than the
    // ten minutes a device is given by default.
    const Row rows[] = {
        {"bake",
         {{"id", 3}, {"op", "bake"}, {"low", {"low"}}, {"high", {"high"}}, {"settings", with({})}},
         dir / "n.png",
         {"--gpu-pipeline", "batched"}},
        {"mesh maps",
         {{"id", 3},
          {"op", "meshmaps"},
          {"low", {"low"}},
          {"settings", with({"--low-as-high", "--normal-map", normal_map.string(), "--ao-rays", "4", "--gpu-resident",
                             "--gpu-failure-policy", "fail-fast", "--gpu-wait-limit-ms", "0"})}},
         dir / "ao.exr",
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        json request = row.request;
        request["outputs"] = {{row.output.extension() == ".png" ? "normal" : "ao", row.output.string()}};
        // The first runs read the mesh files and fill the mesh cache, whose pages the group is
        // charged for once, and have lavapipe compile the shaders of every way a limited job may
        // take: the memory checks count a shader as the driver keeps it once compiled, and its
        // first compile takes several times that. The peak is taken from the last.
        if (!row.other_way.empty()) {
            json other = request;
            for (const std::string& word : row.other_way) other["settings"].push_back(word);
            run_in_group(uint64_t{4} << 30, other, Fill::yes);
        }
        run_in_group(uint64_t{4} << 30, request, Fill::yes);
        const JobRun free = run_in_group(uint64_t{4} << 30, request);
        ASSERT_EQ(member(free.last, "event"), "done") << free.last.dump();
        ASSERT_TRUE(same_way(free.last)) << free.last.dump();
        const std::vector<char> maps = file_bytes(row.output);
        std::filesystem::remove(row.output);
        for (const uint64_t percent : {85, 100}) {
            SCOPED_TRACE(std::to_string(percent) + " % of " + std::to_string(free.peak / kMiB) + " MiB");
            const JobRun limited = run_in_group(free.peak / 100 * percent, request);
            EXPECT_TRUE(limited.hello) << "the service " << limited.ended;
            if (member(limited.last, "event") == "done") {
                if (same_way(limited.last)) {
                    EXPECT_TRUE(file_bytes(row.output) == maps) << "maps differ";
                }
            } else {
                EXPECT_EQ(member(limited.last, "event"), "error") << limited.last.dump();
                EXPECT_EQ(member(limited.last, "code"), "out_of_memory") << limited.last.dump();
                EXPECT_FALSE(std::filesystem::exists(row.output));
            }
            std::filesystem::remove(row.output);
        }
    }
}

// The jobs on a shader cache that does not hold their shaders, which lavapipe compiles from
// nothing for 60 to 85 MiB more than it reads them back: each job runs twice without a limit on
// an empty cache folder (the first fills it and korrin's note of it), ends "done" at 125 % of the
// second's peak with that cache (a bake resident or batched, the mesh maps on the GPU), and on a
// new, empty folder in a group of 150 % of that peak ends "done" or "out_of_memory", and the
// service answers hello after it: the kernel ends nothing.
TEST_F(HostMemoryJobs, JobsOnAColdShaderCacheEndDoneOrOutOfMemoryAndTheServiceGoesOn) {
    {
        const kr::test::LimitedCgroup probe(64 * kMiB);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    ColdShaderCaches caches(dir);
    const std::vector<std::string> gpu{"--size", "512", "--backend", "gpu", "--threads", "2"};
    // The mesh maps wait on their device without a limit, as above.
    std::vector<std::string> maps_settings{"--low-as-high", "--normal-map", normal_map.string(), "--ao-rays", "4",
                                           "--gpu-resident", "--gpu-wait-limit-ms", "0"};
    maps_settings.insert(maps_settings.end(), gpu.begin(), gpu.end());
    const json requests[] = {
        {{"id", 3}, {"op", "bake"}, {"low", {"low"}}, {"high", {"high"}}, {"settings", gpu},
         {"outputs", {{"normal", (dir / "n.png").string()}}}},
        {{"id", 3}, {"op", "meshmaps"}, {"low", {"low"}}, {"settings", maps_settings},
         {"outputs", {{"ao", (dir / "ao.exr").string()}}}},
    };
    for (const json& request : requests) {
        SCOPED_TRACE(request.at("op").get<std::string>());
        caches.use_new();
        run_in_group(uint64_t{4} << 30, request, Fill::yes);
        const JobRun free = run_in_group(uint64_t{4} << 30, request);
        ASSERT_EQ(member(free.last, "event"), "done") << free.last.dump();
        SCOPED_TRACE("peak " + std::to_string(free.peak / kMiB) + " MiB");
        const JobRun warm = run_in_group(free.peak / 100 * 125, request);
        EXPECT_TRUE(warm.hello) << "the service " << warm.ended;
        EXPECT_EQ(member(warm.last, "event"), "done") << warm.last.dump();
        // The mesh maps count each kernel as the cache is known to hold it, and stay on the GPU.
        if (request.at("op") == "meshmaps") {
            EXPECT_FALSE(report_of(warm.last).value("gpu_fallback_cpu", true)) << warm.last.dump();
        }

        caches.use_new();
        const JobRun cold = run_in_group(free.peak / 100 * 150, request);
        EXPECT_TRUE(cold.hello) << "the service " << cold.ended;
        if (member(cold.last, "event") != "done") {
            EXPECT_EQ(member(cold.last, "event"), "error") << cold.last.dump();
            EXPECT_EQ(member(cold.last, "code"), "out_of_memory") << cold.last.dump();
        }
    }
}

// A low-as-high curvature job on resident bands, whose compact kernel with mesh curvature
// lavapipe compiles from nothing for about 300 MiB for a while, twice the whole job's peak with
// the kernel read back: counted as 120 MiB for all its kernels and compiled at the first band on
// top of the bands, the job ended the service, and every mesh it kept, in groups between the
// job's two peaks. In a group half as large again as the warm peak, with an empty cache, the job
// now ends done on the CPU under the fall-back policy and out_of_memory under fail-fast; the
// service answers hello after it and still keeps both meshes.
TEST_F(HostMemoryJobs, AJobWhoseKernelIsCompiledFromNothingBetweenItsPeaksLeavesTheServiceItsMeshes) {
    {
        const kr::test::LimitedCgroup probe(64 * kMiB);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    ColdShaderCaches caches(dir);
    const auto request = [&](const char* policy) { return curvature_from_nothing_job(dir, policy); };
    caches.use_new();
    run_in_group(uint64_t{4} << 30, request("fallback"), Fill::yes);
    const JobRun free = run_in_group(uint64_t{4} << 30, request("fallback"));
    ASSERT_EQ(member(free.last, "event"), "done") << free.last.dump();
    ASSERT_FALSE(report_of(free.last).value("gpu_fallback_cpu", true)) << free.last.dump();
    const uint64_t limit = free.peak / 2 * 3;
    SCOPED_TRACE("a group of " + std::to_string(limit / kMiB) + " MiB, half as large again as the warm peak");
    for (const char* policy : {"fallback", "fail-fast"}) {
        SCOPED_TRACE(policy);
        caches.use_new();
        const JobRun cold = run_in_group(limit, request(policy));
        EXPECT_TRUE(cold.hello) << "the service " << cold.ended;
        EXPECT_EQ(cold.kept, (std::vector<std::string>{"high", "low"}));
        expect_ended_by_policy(cold.last, policy, cold.ended);
    }
}

// A service that runs a mesh-maps job of ambient occlusion alone and then one of curvature,
// ambient occlusion and thickness opens a device for each, the second with 64-bit shader
// arithmetic, once the first is gone; the driver reads back the kernel the first compiled. The
// second job, under fail-fast with a budget below what its kernel takes, is refused with that
// need: the figure of the job in a service after one that ran it and noted its kernel (read
// back), and where the first job was one of bent normals alone, whose kernel is another, the
// figure of the job on an empty cache (compiled from nothing). The second job counted the
// kernel of ambient occlusion alone as compiled from nothing.
class SharedKernelJobs : public MapsJob {
protected:
    json job(int64_t id, const json& outputs, const std::vector<std::string>& more = {}) const {
        std::vector<std::string> settings{"--low-as-high", "--size",  "64", "--backend", "gpu", "--threads", "2",
                                          "--gpu-wait-limit-ms", "0"};
        settings.insert(settings.end(), more.begin(), more.end());
        return {{"id", id}, {"op", "meshmaps"}, {"low", {"low"}}, {"settings", settings}, {"outputs", outputs}};
    }
    json all_maps() const {
        return {{"ao", (dir / "ao.exr").string()},
                {"curvature", (dir / "cv.exr").string()},
                {"thickness", (dir / "th.exr").string()}};
    }
    // A service of its own, the low mesh loaded, runs `firsts` in turn, each done, then the job of
    // all three maps refused for its kernel, and ends after shutdown (its devices, and the note of
    // what they ran, go first). The need the refusal states, in MB; 0 without `refused`.
    uint64_t need_after(const std::vector<json>& firsts, bool refused = true) {
        ServeClient client(KORRIN_BINARY, {});
        load(client, 1, "low", low);
        for (const json& first : firsts) {
            const json last = last_of(run_job(client, first));
            EXPECT_EQ(member(last, "event"), "done") << last.dump();
        }
        uint64_t need = 0;
        if (refused) {
            const json request =
                job(9, all_maps(), {"--gpu-failure-policy", "fail-fast", "--memory-budget-mb", "16"});
            const json last = last_of(run_job(client, request));
            EXPECT_EQ(member(last, "code"), "out_of_memory") << last.dump();
            EXPECT_NE(last.dump().find("compiling their kernels needs about"), std::string::npos) << last.dump();
            if (member(last, "need_mb").is_number()) need = member(last, "need_mb").get<uint64_t>();
        }
        EXPECT_EQ(member(reply(client, {{"id", 100}, {"op", "shutdown"}}), "bye"), true)
            << "the service " << client.end_state();
        client.close_input();
        while (!client.next_line().empty()) {
        }
        return need;
    }
};

TEST_F(SharedKernelJobs, AKernelAnEarlierJobOfOtherMapsCompiledCountsAsReadBack) {
    ColdShaderCaches caches(dir);
    caches.use_new();
    need_after({job(2, all_maps())}, false);
    const uint64_t read_back = need_after({});
    caches.use_new();
    const uint64_t from_nothing = need_after({});
    ASSERT_LT(read_back, from_nothing);
    struct Row {
        const char* first;
        json outputs;
        bool shared;  // the first job compiled the second's kernel
    };
    const Row rows[] = {
        {"ambient occlusion alone", {{"ao", (dir / "ao.exr").string()}}, true},
        {"bent normals alone", {{"bent_normals", (dir / "bn.exr").string()}}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.first);
        caches.use_new();
        EXPECT_EQ(need_after({job(2, row.outputs)}), row.shared ? read_back : from_nothing);
    }
}

// A service whose input ends (its client went away) notes the shaders its jobs compiled, as
// one told to shut down does: it ended before it destroyed its devices, which note them, so
// Mesa's cache held the kernel and korrin's note did not, and every later service counted it
// compiled from nothing, refused at 125 % of its peak. The service keeps the transfer's device
// between jobs, its driver's start-up held from the first job on: a second UV-to-UV job on the
// GPU counted it again and was refused in a group a quarter above the peak of a service that
// ran the two, where each job now ends done on the GPU. A job at 4096 in that group is still
// refused: its output alone (80 MiB with its flags of written texels) passes the whole group,
// and the service goes on.
TEST_F(HostMemoryJobs, TransferJobsAfterAServiceThatNotedItsKernelFitAQuarterAboveThePeak) {
    {
        const kr::test::LimitedCgroup probe(64 * kMiB);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    kr::test::ScopedEnv env;
    env.set("XDG_CACHE_HOME", (dir / "notes").c_str());
    std::filesystem::create_directories(dir / "mesa");
    env.set("MESA_SHADER_CACHE_DIR", (dir / "mesa").c_str());
    tex::ImageData texture(256, 256, 4, tex::ComponentType::u8);
    png::write_file(dir / "paint.png", texture.view());
    const auto transfer = [&](int id, const char* size) {
        return json{{"id", id},
                    {"op", "transfer"},
                    {"target", {"low"}},
                    {"source", {"low"}},
                    {"settings",
                     {"--mode", "uv2uv", "--size", size, "--backend", "gpu", "--threads", "2", "--texture",
                      (dir / "paint.png").string(), "--out", (dir / "t.png").string()}}};
    };
    // Both jobs in a service of its own in a group limited to `limit`; their final events, and
    // the job at 2048 after them where `larger`.
    const auto run_jobs = [&](uint64_t limit, bool larger, uint64_t* peak, Fill fill = Fill::no) {
        const kr::test::LimitedCgroup group(limit);
        ServeClient client(KORRIN_BINARY, {});
        EXPECT_EQ(reply(client, {{"id", 0}, {"op", "hello"}})["ok"], true);  // the probe, as above
        EXPECT_TRUE(group.join(client.pid()));
        load(client, 1, "low", pair.low.string());
        std::vector<json> ends;
        for (const json& request : {transfer(2, "512"), transfer(3, "512")}) ends.push_back(run_job(client, request).back());
        if (larger) ends.push_back(run_job(client, transfer(4, "4096")).back());
        EXPECT_EQ(reply(client, {{"id", 5}, {"op", "hello"}})["ok"], true) << "the service ended";
        if (peak != nullptr) *peak = group.peak_bytes();
        if (fill == Fill::yes) end_keeping_the_note(client);
        return ends;
    };
    run_jobs(uint64_t{4} << 30, false, nullptr, Fill::yes);
    EXPECT_TRUE(std::filesystem::exists(dir / "notes" / "korrin" / "compiled-shaders"));
    uint64_t peak = 0;
    for (const json& end : run_jobs(uint64_t{4} << 30, false, &peak)) ASSERT_EQ(end.at("event"), "done") << end.dump();
    ASSERT_GT(peak, 0u);
    SCOPED_TRACE("peak " + std::to_string(peak / kMiB) + " MiB");
    const std::vector<json> ends = run_jobs(peak / 100 * 125, true, nullptr);
    for (size_t j = 0; j < 2; ++j) {
        EXPECT_EQ(ends[j].at("event"), "done") << ends[j].dump();
        EXPECT_EQ(ends[j].value("engine", ""), "gpu") << ends[j].dump();
    }
    EXPECT_EQ(ends[2].at("event"), "error") << ends[2].dump();
    EXPECT_EQ(ends[2].value("code", ""), "out_of_memory") << ends[2].dump();
}

}  // namespace
}  // namespace kr::service::test
