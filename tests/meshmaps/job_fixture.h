#pragma once
// Mesh-maps jobs for the runner's tests: mesh files in a scratch folder, requests parsed from
// command-line words, and a run with hooks that record what the job reported.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "bake_fixtures.h"
#include "core/error.h"
#include "mesh/mesh_load.h"
#include "meshmaps/bake_mesh_maps.h"
#include "meshmaps/job/job.h"
#include "meshmaps/job/job_steps.h"

namespace kr::test {

// A scratch folder per test, removed with everything in it.
struct JobFolder {
    std::filesystem::path dir;
    JobFolder() {
        static std::atomic<int> serial{0};
        dir = std::filesystem::temp_directory_path() /
              ("korrin_job_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    ~JobFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::filesystem::path operator/(const std::string& name) const { return dir / name; }
    std::filesystem::path write(const std::string& name, const std::string& bytes) const {
        const std::filesystem::path p = dir / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};

// The request of `korrin meshmaps` + words.
inline meshmaps_job::Request request_of(std::vector<std::string> words) {
    words.insert(words.begin(), {"korrin", "meshmaps"});
    meshmaps_job::Request r;
    meshmaps_job::parse_options(r, words, 2, true);
    return r;
}

// What a job told its hooks.
struct JobLog {
    std::mutex mutex;
    std::vector<std::string> phases;
    std::vector<std::string> maps_done;
    std::vector<std::string> tiles;  // "name first count done"
    std::vector<MemoryNotice> notices;
    int releases = 0;

    meshmaps_job::Hooks hooks(bool with_tiles = false) {
        meshmaps_job::Hooks h;
        h.phase = [this](std::string_view p) { phases.emplace_back(p); };
        h.map_done = [this](std::string_view m) {
            std::lock_guard<std::mutex> lock(mutex);
            maps_done.emplace_back(m);
        };
        if (with_tiles) {
            h.tile = [this](std::string_view m, uint32_t first, uint32_t count, int32_t done) {
                std::lock_guard<std::mutex> lock(mutex);
                tiles.push_back(std::string(m) + " " + std::to_string(first) + " " + std::to_string(count) + " " +
                                std::to_string(done));
            };
        }
        h.notice = [this](const MemoryNotice& n) {
            std::lock_guard<std::mutex> lock(mutex);
            notices.push_back(n);
        };
        h.release_caches = [this] {
            ++releases;
            return uint64_t(5);
        };
        return h;
    }
};

// Two OBJ files and their meshes.
struct JobMeshes {
    JobFolder folder;
    std::filesystem::path low_path;
    std::filesystem::path high_path;
    Mesh low;
    Mesh high;

    // OBJ texts of the two meshes.
    JobMeshes(const std::string& low_obj, const std::string& high_obj) {
        low_path = folder.write("low.obj", low_obj);
        high_path = folder.write("high.obj", high_obj);
        low = load_mesh(low_path, ObjReadOptions{});
        high = load_mesh(high_path, ObjReadOptions{});
    }

    // The request with the two meshes, absolute distances of 0.2 and two threads, + words.
    meshmaps_job::Request request(std::vector<std::string> words) const {
        std::vector<std::string> all = {"--low", low_path.string(), "--high", high_path.string(), "--size", "4",
                                        "--absolute-distances", "--front", "0.2", "--rear", "0.2", "--threads", "2"};
        all.insert(all.end(), words.begin(), words.end());
        return request_of(all);
    }

    std::string run(const meshmaps_job::Request& r, const meshmaps_job::Hooks& hooks, meshmaps_job::Cache& cache,
                    uint64_t key = 0) const {
        return meshmaps_job::run(low, high, r, r.outputs, hooks, cache, key, meshmaps_job::LoadInfo{});
    }
};

// The unit floor under a wide ceiling 0.3 above it: uniform AO rays of length 1 without
// attenuation see the open sky for 30 % of the hemisphere.
inline std::string floor_and_ceiling() {
    return ObjScene().floor(0, -1, 1, -1, 1).floor(0.3f, -50, 50, -50, 50, false).text();
}
inline std::string low_floor() { return ObjScene().floor(0, -1, 1, -1, 1).text(); }

// The runner's bake, failing for host memory as often as asked and then baking for real; its
// counters of secondary-ray calls done on the CPU may be set. Records what every attempt had.
struct FakeBake {
    struct Attempt {
        bool gpu;                     // a GPU secondary evaluator was given
        uint8_t compact_vector_maps;
    };
    int host_shortages = 0;
    bool set_cpu_calls = false;
    uint64_t secondary_calls = 0;
    uint64_t cpu_fallback_calls = 0;
    uint64_t cpu_fallback_jobs = 0;
    std::vector<Attempt> attempts;

    static FakeBake& active() {
        static FakeBake fake;
        return fake;
    }
    static MeshMapsResult bake(const Mesh& low, const Mesh& high, const Tracer& tracer, const MeshMapsSettings& s,
                               const MeshMapsSecondaryEvaluator& secondary, const MeshMapsResidentEvaluator& resident) {
        FakeBake& f = active();
        f.attempts.push_back({static_cast<bool>(secondary), s.compact_vector_maps});
        if (f.host_shortages > 0) {
            // Both forms of a host shortage reach the runner.
            if (f.host_shortages-- % 2 == 0) throw OutOfMemory(0, "test shortage", 1, 0);
            throw std::bad_alloc();
        }
        MeshMapsResult r = bake_mesh_maps(low, high, tracer, s, secondary, resident);
        if (f.set_cpu_calls) {
            r.secondary_calls = f.secondary_calls;
            r.cpu_fallback_calls = f.cpu_fallback_calls;
            r.cpu_fallback_jobs = f.cpu_fallback_jobs;
        }
        return r;
    }
};

// Puts a fresh FakeBake in place of the runner's bake for its scope.
struct ScopedFakeBake {
    meshmaps_job::BakeFunction previous;
    FakeBake& fake;
    ScopedFakeBake() : previous(meshmaps_job::replace_bake(&FakeBake::bake)), fake(FakeBake::active()) {
        fake = FakeBake{};
    }
    ~ScopedFakeBake() { meshmaps_job::replace_bake(previous); }
    ScopedFakeBake(const ScopedFakeBake&) = delete;
    ScopedFakeBake& operator=(const ScopedFakeBake&) = delete;
};

inline std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

}  // namespace kr::test
