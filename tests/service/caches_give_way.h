#pragma once
// A service whose group holds what its earlier jobs left in its caches (scenes, devices, merged
// meshes, tracers) and a few MiB more: enough for the service's checks before a job's own work,
// too little for that work. A job or load whose peak fits once the caches are gone must be
// admitted once they are gone; one that does not fit even then is refused; every kept mesh
// stays. Shared by the CPU and the GPU tables.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kept_meshes_fill.h"
#include "maps_fixture.h"
#include "support/limited_cgroup.h"
#include "support/process_status.h"
#include "support/scoped_env.h"
#include "support/sphere_pair.h"

namespace kr::service::test {

constexpr uint64_t kMiB = uint64_t{1} << 20;

enum class Answer { done, refused };

struct CachesRow {
    const char* name;
    std::vector<json> leave;  // jobs whose caches the service keeps for the next job
    json request;             // a job or a mesh load, asked beside those caches
    Answer answer;
    // The room the group's limit leaves beside the caches: above what the service's checks
    // before the request's own work ask, below what that work asks (a mesh-maps job's working
    // memory alone is 14 MiB).
    uint64_t room_beside_mib = 8;
    bool cold = false;       // the request's shaders compiled from nothing beside the caches
    bool from_file = false;  // a load read from its file, the mesh cache's entries removed first
};

// How one row went.
struct CachesRun {
    json alone;                     // the request's answer with no caches and no limit
    json last;                      // the request's answer: its reply or the job's final event
    uint64_t caches = 0;            // what the caches held when it was asked
    uint64_t peak = 0;              // what the request took at most, run alone without them
    std::vector<std::string> kept;  // the meshes cache.status listed after it
    json again;                     // the first leaving job's final event, run once more after
    std::string ended;              // how the service ended, where it did
    bool ran = false;               // the group was made and the service ran in it
};

// What the group holds that the kernel cannot take back at its limit, as the service measures
// it: its usage less the clean file pages, those on the reclaim lists that no process maps (the
// service's own mapped shared memory, lavapipe's device memory, is on neither list) and that are
// neither dirty nor under writeback.
inline uint64_t held_bytes(const kr::test::LimitedCgroup& group, pid_t service) {
    const uint64_t files = group.stat_bytes("inactive_file", "total_inactive_file") +
                           group.stat_bytes("active_file", "total_active_file");
    const uint64_t mapped = group.stat_bytes("file_mapped", "total_mapped_file");
    const uint64_t shared = kr::test::status_bytes(service, "RssShmem:");
    const uint64_t kept = (mapped > shared ? mapped - shared : 0) + group.stat_bytes("file_dirty", "total_dirty") +
                          group.stat_bytes("file_writeback", "total_writeback");
    const uint64_t clean = files > kept ? files - kept : 0;
    const uint64_t usage = group.usage_bytes();
    return usage > clean ? usage - clean : 0;
}

class CachesGiveWay : public MapsJob {
protected:
    kr::test::SpherePair spheres;  // the jobs' pair: 3,072 low and 49,152 high triangles
    std::filesystem::path big;     // 786,432 triangles, whose scenes and tracers fill the caches
    std::filesystem::path large;   // 307,200 triangles in a file of some 25 MB, for the loads
    std::filesystem::path texture;
    const ClientShm rays{"rays", ray_bytes()};
    const ClientShm hits{"hits", 1};

    static std::vector<unsigned char> ray_bytes() {
        const float ray[6] = {0, 0, 3, 0, 0, -1};
        const auto* bytes = reinterpret_cast<const unsigned char*>(ray);
        return {bytes, bytes + sizeof ray};
    }

    kr::test::ScopedEnv env;
    int shader_caches = 0;

    void SetUp() override {
        MapsJob::SetUp();
        spheres = kr::test::displaced_sphere_pair(dir / "spheres");
        big = kr::test::displaced_sphere_pair(dir / "big", 256).high;
        large = kr::test::displaced_sphere_pair(dir / "large", 160).high;
        texture = dir / "paint.png";
        tex::ImageData image(256, 256, 3, tex::ComponentType::u8);
        for (size_t i = 0; i < image.bytes.size(); ++i) image.bytes[i] = static_cast<unsigned char>(i * 7 % 251);
        png::write_file(texture, image.view());
    }

    // The output file of request `id`.
    std::string output(const char* stem, int64_t id, const char* extension) const {
        std::string name = stem;
        name += std::to_string(id);
        name += extension;
        return (dir / name).string();
    }

    json bake(int64_t id, const std::string& high, const std::string& size, const std::string& backend) const {
        return {{"id", id},
                {"op", "bake"},
                {"low", {"low"}},
                {"high", {high}},
                {"settings", {"--size", size, "--backend", backend, "--threads", "2"}},
                {"outputs", {{"normal", output("n", id, ".png")}}}};
    }
    // Mesh maps of `high`, or of the low mesh as its own high where `high` is empty.
    json meshmaps(int64_t id, const std::string& high, std::vector<std::string> settings) const {
        for (const char* word : {"--threads", "2", "--ao-rays", "4"}) settings.push_back(word);
        if (high.empty()) settings.push_back("--low-as-high");
        json request = {{"id", id},
                        {"op", "meshmaps"},
                        {"low", {"low"}},
                        {"settings", settings},
                        {"outputs", {{"ao", output("ao", id, ".exr")}}}};
        if (!high.empty()) request["high"] = {high};
        return request;
    }
    // A transfer onto the low mesh: UV to UV from itself, or mesh to mesh from `source`.
    json transfer(int64_t id, const std::string& source, const std::string& size, const std::string& backend) const {
        return {{"id", id},
                {"op", "transfer"},
                {"target", {"low"}},
                {"source", {source.empty() ? "low" : source}},
                {"settings",
                 {"--mode", source.empty() ? "uv2uv" : "m2m", "--size", size, "--backend", backend, "--threads", "2",
                  "--texture", texture.string(), "--out", output("t", id, ".png")}}};
    }
    // One ray onto `high` from outside: the query keeps the high scene it built for the next.
    json rays_hit(int64_t id, const std::string& high) const {
        return {{"id", id},     {"op", "rays.hit"}, {"high", {high}},        {"count", 1},
                {"t_max", 10}, {"rays", rays.at()}, {"hits", hits.at()}};
    }
    json load(int64_t id, const std::filesystem::path& path) const {
        return {{"id", id}, {"op", "mesh.load_file"}, {"key", "loaded"}, {"path", path.string()}};
    }

    // A job's final event, or a load's reply.
    json answer(ServeClient& client, const CachesRow& row) const {
        if (row.from_file) std::filesystem::remove_all(dir / "korrin" / "mesh-cache");
        return answer(client, row.request);
    }
    static json answer(ServeClient& client, const json& request) {
        const json first = reply(client, request);
        if (member(first, "queued") != true) return first;
        return last_of(events_until_final(client, request.at("id")));
    }
    static bool finished(const json& answer) {
        return member(answer, "ok") == true || member(answer, "event") == "done";
    }
    // Drops what the request kept: the caches, and the mesh it loaded.
    static void let_go(ServeClient& client, const json& request) {
        if (member(request, "op") == "mesh.load_file")
            reply(client, {{"id", 97}, {"op", "mesh.release"}, {"keys", {request.at("key")}}});
        EXPECT_EQ(member(reply(client, {{"id", 96}, {"op", "memory.trim"}, {"caches", true}}), "ok"), true);
    }

    // One row in a service of its own (a cold row's on an empty shader cache of its own). Every
    // request that must be done runs once first, so that its shaders are compiled and noted and
    // the files' pages read, and then alone for its peak (a cold row's runs only beside the
    // caches); then the leaving jobs run, and the group's limit is set the row's room above what
    // it holds.
    CachesRun run_row(const CachesRow& row) {
        const kr::test::LimitedCgroup group(uint64_t{4} << 30);
        if (!group.made()) {
            ADD_FAILURE() << group.reason();
            return {};
        }
        std::string shaders = "mesa";
        if (row.cold) shaders += std::to_string(++shader_caches);
        std::filesystem::create_directories(dir / shaders);
        env.set("MESA_SHADER_CACHE_DIR", (dir / shaders).c_str());
        const bool measured = row.answer == Answer::done && !row.cold;
        ServeClient client(KORRIN_BINARY, {"--threads", "2"});
        // The probe of the GPU, answered before the service joins, stays out of the figures.
        EXPECT_EQ(member(reply(client, {{"id", 0}, {"op", "hello"}}), "ok"), true);
        EXPECT_TRUE(group.join(client.pid()));
        MapsJob::load(client, 1, "low", spheres.low.string());
        MapsJob::load(client, 2, "high", spheres.high.string());
        MapsJob::load(client, 3, "big", big.string());
        if (measured) {
            answer(client, row);
            let_go(client, row.request);
        }
        for (const json& job : row.leave) EXPECT_TRUE(finished(answer(client, job))) << job.dump();
        let_go(client, nullptr);

        CachesRun run;
        run.ran = true;
        const uint64_t without = held_bytes(group, client.pid());
        if (measured) {
            const uint64_t before = group.usage_bytes();
            EXPECT_TRUE(group.reset_peak());
            run.alone = answer(client, row);
            EXPECT_TRUE(finished(run.alone)) << run.alone.dump();
            run.peak = group.peak_bytes() > before ? group.peak_bytes() - before : 0;
            let_go(client, row.request);
        }

        for (const json& job : row.leave) EXPECT_TRUE(finished(answer(client, job))) << job.dump();
        const uint64_t with = held_bytes(group, client.pid());
        run.caches = with > without ? with - without : 0;
        std::cerr << row.name << ": " << without / kMiB << " MiB held without the caches, " << run.caches / kMiB
                  << " MiB of caches, a peak of " << run.peak / kMiB << " MiB alone\n";
        // Once the caches are gone, the room holds what the request took alone and a quarter more.
        const uint64_t room = row.room_beside_mib * kMiB;
        EXPECT_GT(room + run.caches, run.peak / 4 * 5) << "the caches are too small";
        EXPECT_TRUE(group.set_limit(with + room));
        run.last = answer(client, row);
        const json status = reply(client, {{"id", 95}, {"op", "cache.status"}});
        for (const json& mesh : member(status, "meshes")) run.kept.push_back(mesh.value("key", ""));
        EXPECT_TRUE(group.set_limit(uint64_t{4} << 30));
        if (!row.leave.empty()) run.again = answer(client, row.leave.front());
        run.ended = client.end_state();
        return run;
    }

    // Runs the rows and holds each to its answer: done, or refused for memory where it does not
    // fit even once the caches are gone; every kept mesh stays, and a cache that went is built
    // again by the job after, which says so.
    void expect_rows(const std::vector<CachesRow>& rows) {
        {
            const kr::test::LimitedCgroup probe(64 * kMiB);
            if (!probe.made()) GTEST_SKIP() << probe.reason();
        }
        for (const CachesRow& row : rows) {
            SCOPED_TRACE(row.name);
            const CachesRun run = run_row(row);
            if (!run.ran) continue;
            std::vector<std::string> meshes{"big", "high", "low"};
            if (row.answer == Answer::done) {
                EXPECT_TRUE(finished(run.last)) << run.last.dump() << "; the service " << run.ended;
                // Nor did the request take a smaller way beside the caches than it took alone.
                for (const char* way : {"backend", "engine", "backend_effective", "gpu_fallback_cpu"})
                    if (run.alone.contains(way)) {
                        EXPECT_EQ(member(run.last, way), run.alone.at(way)) << way;
                    }
                if (member(row.request, "op") == "mesh.load_file") {
                    meshes.push_back("loaded");
                    EXPECT_EQ(member(run.last, "source"), row.from_file ? "obj" : "krc") << run.last.dump();
                }
            } else {
                EXPECT_EQ(member(run.last, "code"), "out_of_memory") << run.last.dump();
            }
            std::vector<std::string> kept = run.kept;
            std::sort(kept.begin(), kept.end());
            std::sort(meshes.begin(), meshes.end());
            EXPECT_EQ(kept, meshes);
            if (run.again.contains("cache")) {
                EXPECT_EQ(run.again.at("cache").value("scene", ""), "built") << run.again.dump();
            }
            if (run.again.contains("gpu_scene")) {
                EXPECT_EQ(run.again.at("gpu_scene"), "built") << run.again.dump();
            }
        }
    }
};

}  // namespace kr::service::test
