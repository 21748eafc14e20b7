// GPU runs on lavapipe, a CPU device whose memory is the host's, in memory-limited cgroups at
// 85 and 100 % of the group's peak in the same run without a limit. Each finishes on the
// GPU with the maps of the run without a limit byte for byte, finishes another way (the batched
// pipeline, the CPU), or is refused with the out-of-memory message: none is ended by the
// kernel, as each was while the memory checks counted what the device allocates as device
// memory only. One row per command, on a fixture whose memory on the device outweighs what its
// CPU path holds: a dense high mesh's scene, a large texture's words, a normal map's resident
// bands. Skipped where the machine does not let the test make a cgroup.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/png.h"
#include "support/crafted_files.h"
#include "support/last_json_line.h"
#include "support/limited_cgroup.h"
#include "support/mesa_cache_parts.h"
#include "support/read_text.h"
#include "support/run_korrin.h"
#include "support/sphere_pair.h"
#include "support/temp_path.h"

namespace fs = std::filesystem;

namespace {

using kr::test::last_json_line;
using kr::test::quoted;
using kr::test::read_text;
using nlohmann::ordered_json;

constexpr uint64_t kMiB = uint64_t(1) << 20;

// Random 16-bit samples around `base`, `spread` either way.
void write_noise_png(const fs::path& path, int side, int channels, uint16_t base, uint16_t spread) {
    kr::tex::ImageData image(side, side, channels, kr::tex::ComponentType::u16);
    uint32_t state = 2024;
    auto* samples = reinterpret_cast<uint16_t*>(image.bytes.data());
    for (size_t i = 0; i < image.bytes.size() / 2; ++i) {
        state = state * 1664525u + 1013904223u;
        samples[i] = static_cast<uint16_t>(base - spread + (state >> 16) % (2u * spread + 1u));
    }
    kr::png::write_file(path, image.view());
}

struct GroupRun {
    kr::test::Outcome outcome;
    uint64_t peak = 0;
};

// `env`: VAR=value assignments for the run.
GroupRun run_in_group(uint64_t limit, const std::string& args, const std::string& env = "") {
    const kr::test::LimitedCgroup group(limit);
    if (!group.made()) return {};
    GroupRun r;
    r.outcome = kr::test::run_korrin(args, group.join_shell() + " " + env);
    r.peak = group.peak_bytes();
    return r;
}

struct Row {
    const char* name;
    std::string args;  // without the output
    std::string output_option;
    // Whether a finished run went the way the run without a limit went, and so must match its
    // maps byte for byte.
    bool (*same_way)(const ordered_json& summary);
};

bool resident(const ordered_json& s) { return s.at("gpu_pipeline") == "resident"; }
bool on_the_gpu(const ordered_json&) { return true; }
bool mesh_maps_gpu(const ordered_json& s) { return !s.at("meshmaps").at("gpu_fallback_cpu").get<bool>(); }

TEST(HostMemoryGpu, RunsBelowTheirPeakFinishOrAreRefusedAndAreNeverEnded) {
    {
        const kr::test::LimitedCgroup probe(64 * kMiB);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    const kr::test::TempFolder dir("korrin_host_memory_gpu");
    // 196,608 high triangles: a scene of about 50 MiB on the device while it is built.
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir.path(), 128);
    const fs::path texture = dir.path() / "paint.png", normal_map = dir.path() / "normal.png";
    write_noise_png(texture, 2048, 4, 32768, 32767);
    write_noise_png(normal_map, 1024, 3, 40000, 3000);
    const fs::path small_texture = dir.path() / "small.png";
    write_noise_png(small_texture, 64, 3, 40000, 3000);
    const std::string low = quoted(pair.low), high = quoted(pair.high), common = " --backend gpu --threads 2";
    const Row rows[] = {
        {"Normal bake, resident", "--low " + low + " --high " + high + " --size 512" + common, "--out-normal",
         resident},
        {"transfer mesh to mesh", "transfer --mode m2m --target " + low + " --high " + low + " --size 512 --texture " +
                                      quoted(texture) + common,
         "--out", on_the_gpu},
        // The hits dumped are traced by the batched tracer, its scene and kernel beside the CPU
        // run, which holds little beside them with a small texture.
        {"transfer mesh to mesh, hits dumped",
         "transfer --mode m2m --target " + low + " --high " + high + " --size 512 --texture " + quoted(small_texture) +
             " --dump-hits " + quoted(dir.path() / "hits.bin") + common,
         "--out", on_the_gpu},
        {"mesh maps low as high, resident, fall-back policy",
         "meshmaps --low " + low + " --low-as-high --normal-map " + quoted(normal_map) +
             " --size 512 --ao-rays 4 --gpu-resident --gpu-failure-policy fallback" + common,
         "--out-ao", mesh_maps_gpu},
        {"mesh maps low as high, resident, fail-fast policy",
         "meshmaps --low " + low + " --low-as-high --normal-map " + quoted(normal_map) +
             " --size 512 --ao-rays 4 --gpu-resident --gpu-failure-policy fail-fast" + common,
         "--out-ao", mesh_maps_gpu},
    };
    // The batched pipeline a limited Normal bake may fall back to has its shader compiled once:
    // the memory checks count it as lavapipe keeps it, and its first compile takes several times
    // that.
    ASSERT_EQ(run_in_group(uint64_t{4} << 30, "--low " + low + " --high " + high + " --size 64 --gpu-pipeline batched" +
                                                  common + " --out-normal " + quoted(dir.path() / "warm.png"))
                  .outcome.code,
              0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path free_output = dir.path() / (row.output_option == "--out-ao" ? "free.exr" : "free.png");
        const GroupRun free = run_in_group(uint64_t{4} << 30, row.args + " " + row.output_option + " " +
                                                                  quoted(free_output));
        ASSERT_EQ(free.outcome.code, 0) << free.outcome.err;
        ASSERT_TRUE(row.same_way(last_json_line(free.outcome.out))) << free.outcome.out;
        ASSERT_GT(free.peak, 0u);
        const std::string maps = read_text(free_output);
        for (const uint64_t percent : {85, 100}) {
            SCOPED_TRACE(std::to_string(percent) + " % of " + std::to_string(free.peak / kMiB) + " MiB");
            const fs::path output = dir.path() / ("limited" + free_output.extension().string());
            fs::remove(output);
            const GroupRun limited =
                run_in_group(free.peak / 100 * percent, row.args + " " + row.output_option + " " + quoted(output));
            const kr::test::Outcome& r = limited.outcome;
            ASSERT_TRUE(r.code == 0 || r.code == 1) << "exit code " << r.code << " (137: ended by the kernel) "
                                                    << r.err;
            if (r.code == 1) {
                EXPECT_NE(r.err.find("Not enough memory for "), std::string::npos) << r.err;
                EXPECT_FALSE(fs::exists(output));
                continue;
            }
            if (row.same_way(last_json_line(r.out))) {
                EXPECT_TRUE(read_text(output) == maps) << "maps differ";
            }
        }
    }
}

// The summary's way: the GPU pipeline it took, or "cpu".
std::string way(const ordered_json& s) {
    const std::string pipeline = s.at("gpu_pipeline").get<std::string>();
    return pipeline.empty() ? "cpu" : pipeline;
}

// Small Normal bakes on a pair like a modelled one (3,072 low and 49,152 high triangles), the
// GPU's share of their peak largest. From 115 % of the peak without a limit each finishes; below
// what the smallest way it may take needs (the batched pipeline at its smallest band under gpu,
// the CPU under auto), read from the bake's refusal at a limit far below (the first, a MiB apart
// from 28 MiB down, at which the bake rather than its meshes' read is refused), it is refused before
// any work and leaves no map. Every way runs without a limit first: lavapipe compiles a shader
// once a machine and keeps it, and the memory checks count it as kept (its first compile takes
// several times as much), so a limited run that falls back to a way no run has taken yet would
// measure that first compile, not the check.
TEST(HostMemoryGpu, SmallNormalBakesFinishFrom115PercentOfTheirPeakAndAreRefusedBelowTheirSmallestWay) {
    {
        const kr::test::LimitedCgroup probe(64 * kMiB);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    const kr::test::TempFolder dir("korrin_host_memory_small_gpu");
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir.path());
    const fs::path output = dir.path() / "n.exr", opacity = dir.path() / "o.exr";
    struct Case {
        const char* name;
        std::string args;
        GroupRun free;
        std::string maps;
    };
    std::vector<Case> cases;
    for (const int size : {256, 1024}) {
        for (const char* way_options : {" --backend gpu", " --backend gpu --gpu-pipeline batched", " --backend auto"}) {
            cases.push_back({way_options,
                             "--low " + quoted(pair.low) + " --high " + quoted(pair.high) + " --threads 2 --size " +
                                 std::to_string(size) + way_options + " --out-normal " + quoted(output) +
                                 " --out-opacity " + quoted(opacity),
                             {},
                             {}});
        }
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.args);
        c.free = run_in_group(uint64_t{4} << 30, c.args);
        ASSERT_EQ(c.free.outcome.code, 0) << c.free.outcome.err;
        ASSERT_GT(c.free.peak, 0u);
        c.maps = read_text(output) + read_text(opacity);
    }
    const std::regex refusal(R"(Not enough memory for the Normal bake: it needs about (\d+) MiB besides the meshes, )"
                             R"(and this process could use about (\d+) MiB more)");
    constexpr uint64_t kMarginMiB = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        fs::remove(output);
        fs::remove(opacity);
        const uint64_t limit = c.free.peak / 100 * 115;
        const GroupRun above = run_in_group(limit, c.args);
        ASSERT_EQ(above.outcome.code, 0) << "at " << limit / kMiB << " MiB of a " << c.free.peak / kMiB
                                         << " MiB peak, exit code " << above.outcome.code
                                         << " (137: ended by the kernel) " << above.outcome.err;
        if (way(last_json_line(above.outcome.out)) == way(last_json_line(c.free.outcome.out))) {
            EXPECT_TRUE(read_text(output) + read_text(opacity) == c.maps) << "maps differ";
        }

        std::smatch m;
        uint64_t far = 28;
        for (; far >= 12; --far) {
            fs::remove(output);
            fs::remove(opacity);
            const GroupRun probe = run_in_group(far * kMiB, c.args);
            ASSERT_TRUE(probe.outcome.code == 0 || probe.outcome.code == 1) << probe.outcome.err;
            if (std::regex_search(probe.outcome.err, m, refusal)) break;
        }
        ASSERT_FALSE(m.empty()) << "no limit from 28 MiB down, a MiB apart, refused the bake itself";
        const uint64_t need = std::stoull(m[1]), room = std::stoull(m[2]);
        ASSERT_LT(room, far);
        const uint64_t admitted_from = far - room + need;
        fs::remove(output);
        fs::remove(opacity);
        const GroupRun below = run_in_group((admitted_from - kMarginMiB) * kMiB, c.args);
        EXPECT_EQ(below.outcome.code, 1) << "exit code " << below.outcome.code << " (137: ended by the kernel) "
                                         << below.outcome.err;
        // The smallest bakes' meshes may be refused first: their read needs about what the bake does.
        EXPECT_NE(below.outcome.err.find("Not enough memory for "), std::string::npos) << below.outcome.err;
        EXPECT_FALSE(fs::exists(output) || fs::exists(opacity));
    }
}

// A 20 x 20 grid given 190 times over the same UVs (152,000 triangles) under a plane: its
// stacked-triangle probe traces 1,064,000 rays in one batch, for which the batched GPU tracer
// grows its query and hit buffers from 65,536 records to a million, 48 MiB on lavapipe, and keeps
// them through the bands. Counted at their smallest, runs at 80 to 95 % of the peak without a
// limit were admitted and then ended by the kernel, with the batched pipeline asked for and with
// the resident one, which falls back to it under a limit. At 90 % each is refused or finishes;
// at 125 % each finishes, with the maps of the run without a limit where it went the same way.
TEST(HostMemoryGpu, AStackedLowsProbeOnTheBatchedTracerCountsTheBuffersItGrows) {
    {
        const kr::test::LimitedCgroup probe(64 * kMiB);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    const kr::test::TempFolder dir("korrin_host_memory_stacked_gpu");
    const fs::path low = dir.path() / "grid190.obj", plane = dir.path() / "plane.obj", output = dir.path() / "n.exr";
    kr::test::write_repeated_grid(low, 20, 190);
    kr::test::write_plane_above(plane, 0.01f);
    for (const char* way_options : {" --gpu-pipeline batched", ""}) {
        const std::string args = "--low " + quoted(low) + " --high " + quoted(plane) +
                                 " --size 64 --threads 2 --backend gpu" + way_options + " --out-normal " +
                                 quoted(output);
        SCOPED_TRACE(args);
        // Also compiles the shaders the limited runs read back.
        const GroupRun free = run_in_group(uint64_t{4} << 30, args);
        ASSERT_EQ(free.outcome.code, 0) << free.outcome.err;
        ASSERT_GT(free.peak, 0u);
        const std::string maps = read_text(output);
        for (const uint64_t percent : {90, 125}) {
            SCOPED_TRACE(std::to_string(percent) + " % of " + std::to_string(free.peak / kMiB) + " MiB");
            fs::remove(output);
            const GroupRun limited = run_in_group(free.peak / 100 * percent, args);
            const kr::test::Outcome& r = limited.outcome;
            ASSERT_TRUE(r.code == 0 || (r.code == 1 && percent < 125))
                << "exit code " << r.code << " (137: ended by the kernel) " << r.err;
            if (r.code == 1) {
                EXPECT_NE(r.err.find("Not enough memory for the Normal bake"), std::string::npos) << r.err;
                EXPECT_FALSE(fs::exists(output));
                continue;
            }
            if (way(last_json_line(r.out)) == way(last_json_line(free.outcome.out))) {
                EXPECT_TRUE(read_text(output) == maps) << "maps differ";
            }
        }
    }
}

// The way a Normal bake (its GPU pipeline or "cpu") or a transfer (its engine) went.
std::string way_of(const ordered_json& s) {
    return s.contains("transfer") ? s.at("transfer").at("engine").get<std::string>() : way(s);
}

// Where a run's shaders are compiled from or read back: Mesa's shader cache folder, korrin's
// own folder (its note of what that cache holds) and whether the cache is turned off.
struct ShaderCache {
    fs::path mesa;
    fs::path notes;
    bool off = false;
    std::string env() const {
        return "MESA_SHADER_CACHE_DIR=" + quoted(mesa) + " XDG_CACHE_HOME=" + quoted(notes) +
               (off ? " MESA_SHADER_CACHE_DISABLE=true" : "");
    }
};

// An empty shader cache folder of its own under `dir` (the `serial`th), beside the notes folder
// every run there shares.
ShaderCache new_cache_folder(const fs::path& dir, int& serial) {
    const ShaderCache cache{dir / ("cache" + std::to_string(++serial)), dir / "notes", false};
    fs::create_directories(cache.mesa);
    return cache;
}

struct NamedRun {
    const char* name;
    std::string args;
};

// A transfer onto `target` in each mode: UV to UV through the target's own UVs, mesh to mesh
// from `high`; `common` ends each command.
std::vector<NamedRun> uv2uv_and_m2m(const fs::path& target, const fs::path& high, const std::string& common) {
    return {{"UV to UV", "transfer --mode uv2uv --target " + quoted(target) + " --source-uvs " + quoted(target) + common},
            {"mesh to mesh", "transfer --mode m2m --target " + quoted(target) + " --high " + quoted(high) + common}};
}

// korrin's note of the shaders the cache holds is taken only from a file of the user's (or
// root's) that is a note: one of another user, or one whose first line is not the note's, counts
// as none, so a resident bake that fits only with its shader read back is not admitted as
// resident on the strength of it, though the cache does hold the shader. The note is put back.
void expect_untrusted_notes_count_as_none(const ShaderCache& cache, const std::string& args, uint64_t limit) {
    const fs::path note = cache.notes / "korrin" / "compiled-shaders";
    const std::string kept = read_text(note);
    ASSERT_FALSE(kept.empty()) << "no note at " << note;
    const auto write = [&](const std::string& text) { std::ofstream(note, std::ios::binary | std::ios::trunc) << text; };
    struct Tampering {
        const char* what;
        std::function<bool()> apply;  // false where the machine does not allow it
    };
    const Tampering rows[] = {
        {"a note of another user", [&] { return ::chown(note.c_str(), 65534, 65534) == 0; }},
        {"a note whose first line is not the note's", [&] {
             write("korrin compiled shaders 9" + kept.substr(kept.find('\n')));
             return true;
         }},
    };
    for (const Tampering& row : rows) {
        SCOPED_TRACE(row.what);
        if (!row.apply()) continue;
        const GroupRun r = run_in_group(limit, args, cache.env());
        EXPECT_TRUE(r.outcome.code == 0 || r.outcome.code == 1)
            << "exit code " << r.outcome.code << " (137: ended by the kernel) " << r.outcome.err;
        if (r.outcome.code == 0) {
            EXPECT_NE(way_of(last_json_line(r.outcome.out)), "resident") << r.outcome.out;
        }
        ASSERT_EQ(::chown(note.c_str(), ::geteuid(), ::getegid()), 0);
        write(kept);
    }
}

// lavapipe compiles a shader the first time a run uses it, which takes 50 to 80 MiB more than
// reading it back from Mesa's shader cache. Each GPU command runs three times on an empty cache
// folder without a limit: the first fills the cache and korrin's note of it, the others give the
// peak with a filled cache (the larger of two, as a peak varies by a few MiB from run to run).
// With that cache a resident Normal bake stays resident at 110 % of the peak and a transfer
// finishes on the GPU at 125 %, each with the maps of the run without a limit. In a group of
// 150 % of that peak, with a cache that does not hold its shaders (a new folder; for one
// precision also the cache turned off though the note names the folder, and the folder removed
// and made again under its name), none is ended by the kernel: each finishes, a resident bake
// resident or on the batched way with the maps of a batched bake run directly, or is refused
// with the out-of-memory message and leaves no output.
TEST(HostMemoryGpu, RunsCountTheirShadersCompiledFromNothingUnlessTheCacheIsKnownToHoldThem) {
    {
        const kr::test::LimitedCgroup probe(64 * kMiB);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    const kr::test::TempFolder dir("korrin_host_memory_cold_shaders");
    // 196,608 high triangles: a scene large enough that a tenth of the bake's peak is more than
    // the memory checks' margins.
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir.path(), 128);
    const fs::path texture = dir.path() / "paint.png";
    write_noise_png(texture, 256, 4, 32768, 32767);
    const std::string low = quoted(pair.low), high = quoted(pair.high);
    const std::string bake = "--low " + low + " --high " + high + " --size 512 --backend gpu --threads 2";
    const fs::path output = dir.path() / "out.png";
    struct Row {
        const char* name;
        std::string args;  // without the output
        std::string output_option;
        uint64_t warm_percent;        // of the peak, at which it must go the way it went without a limit
        std::string direct_fallback;  // the same run on the way it may fall back to, or empty
        bool more_caches;             // also the cache turned off and the folder made again
    };
    const std::string batched = bake + " --gpu-pipeline batched";
    const Row rows[] = {
        {"resident exact", bake + " --gpu-precision exact", "--out-normal", 110, batched, false},
        {"resident fp32-resolve", bake + " --gpu-precision fp32-resolve", "--out-normal", 110, batched, false},
        {"resident fp32", bake + " --gpu-precision fp32", "--out-normal", 110, batched, true},
        {"transfer mesh to mesh",
         "transfer --mode m2m --target " + low + " --high " + high + " --size 256 --texture " + quoted(texture) +
             " --backend gpu --threads 2",
         "--out", 125, "", false},
    };
    int serial = 0;
    const auto fresh_cache = [&](const char* what) {
        ShaderCache cache{dir.path() / (what + std::to_string(++serial)), dir.path() / "notes", false};
        fs::create_directories(cache.mesa);
        return cache;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string args = row.args + " " + row.output_option + " " + quoted(output);
        const ShaderCache warm = fresh_cache("warm");
        GroupRun free;
        for (int run = 0; run < 3; ++run) {
            fs::remove(output);
            const GroupRun r = run_in_group(uint64_t{4} << 30, args, warm.env());
            ASSERT_EQ(r.outcome.code, 0) << r.outcome.err;
            if (run > 0 && r.peak > free.peak) free = r;
        }
        ASSERT_GT(free.peak, 0u);
        const std::string free_way = way_of(last_json_line(free.outcome.out));
        const std::string maps = read_text(output);
        std::string fallback_maps;
        if (!row.direct_fallback.empty()) {
            fs::remove(output);
            const std::string direct = row.direct_fallback + " " + row.output_option + " " + quoted(output);
            ASSERT_EQ(kr::test::run_korrin(direct, warm.env()).code, 0);
            fallback_maps = read_text(output);
        }
        SCOPED_TRACE("peak " + std::to_string(free.peak / kMiB) + " MiB");

        fs::remove(output);
        const GroupRun kept = run_in_group(free.peak / 100 * row.warm_percent, args, warm.env());
        ASSERT_EQ(kept.outcome.code, 0) << "with the filled cache, exit code " << kept.outcome.code
                                        << " (137: ended by the kernel) " << kept.outcome.err;
        EXPECT_EQ(way_of(last_json_line(kept.outcome.out)), free_way) << kept.outcome.out;
        EXPECT_TRUE(read_text(output) == maps) << "maps differ";
        if (row.more_caches) expect_untrusted_notes_count_as_none(warm, args, free.peak / 100 * row.warm_percent);

        std::vector<std::pair<std::string, ShaderCache>> cold{{"a new cache folder", fresh_cache("cold")}};
        if (row.more_caches) {
            ShaderCache off = warm;
            off.off = true;
            cold.emplace_back("the cache turned off", off);
            // Last: the folder the note names is gone, and a new one of its name is empty.
            fs::remove_all(warm.mesa);
            fs::create_directories(warm.mesa);
            cold.emplace_back("the folder made again", warm);
        }
        for (const auto& [what, cache] : cold) {
            SCOPED_TRACE(what);
            fs::remove(output);
            const GroupRun limited = run_in_group(free.peak / 100 * 150, args, cache.env());
            const kr::test::Outcome& r = limited.outcome;
            ASSERT_TRUE(r.code == 0 || r.code == 1) << "exit code " << r.code << " (137: ended by the kernel) " << r.err;
            if (r.code == 1) {
                EXPECT_NE(r.err.find("Not enough memory for "), std::string::npos) << r.err;
                EXPECT_FALSE(fs::exists(output));
                continue;
            }
            const std::string way = way_of(last_json_line(r.out));
            if (way == free_way) {
                EXPECT_TRUE(read_text(output) == maps) << "maps differ";
            } else {
                ASSERT_EQ(way, "batched") << r.out;
                EXPECT_TRUE(read_text(output) == fallback_maps) << "maps differ from a direct batched run's";
            }
        }
    }
}

// A resident Normal bake whose shader is compiled from nothing (an empty cache) does not fit
// where a batched bake does, and falls back to it: the fall-back runs on the device the resident
// attempt opened, as a batched bake run directly runs on its own. Opening a second one took
// the driver's start-up again, 4 to 8 MiB more of the process, and such a bake at 125 % of its
// peak with a filled cache was refused where a batched bake run directly finished. Each run on a
// new cache folder: a few MiB above the least limit at which the batched bake is admitted (read
// from its refusals far below) the batched bake run directly finishes, and so does the resident
// bake, on the batched way with the batched bake's maps; a few MiB below it, the resident bake
// is refused and leaves no map. From one run to the next the process holds a MiB or two more or
// less at its check (a MiB above one refusal's limit was refused), so the limit above is taken
// from the refusal that held the most of two, the limit below from the one that held the least.
TEST(HostMemoryGpu, AResidentBakeThatDoesNotFitFallsBackWhereABatchedBakeFits) {
    {
        const kr::test::LimitedCgroup probe(64 * kMiB);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    const kr::test::TempFolder dir("korrin_host_memory_resident_falls_back");
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir.path());
    const fs::path output = dir.path() / "n.png";
    const std::string common = "--low " + quoted(pair.low) + " --high " + quoted(pair.high) +
                               " --size 64 --backend gpu --threads 2 --out-normal " + quoted(output);
    const std::string batched = common + " --gpu-pipeline batched", resident = common;
    int serial = 0;
    const auto cold = [&] {
        const ShaderCache cache{dir.path() / ("cache" + std::to_string(++serial)), dir.path() / "notes", false};
        fs::create_directories(cache.mesa);
        return cache.env();
    };
    ASSERT_EQ(kr::test::run_korrin(batched, cold()).code, 0);
    const std::string batched_maps = read_text(output);

    const std::regex refusal(R"(Not enough memory for the Normal bake: it needs about (\d+) MiB besides the meshes, )"
                             R"(and this process could use about (\d+) MiB more)");
    constexpr uint64_t kFar = 40;
    uint64_t least_from = UINT64_MAX, most_from = 0;
    for (int probes = 0; probes < 2; ++probes) {
        fs::remove(output);
        const GroupRun probe = run_in_group(kFar * kMiB, batched, cold());
        std::smatch m;
        ASSERT_TRUE(std::regex_search(probe.outcome.err, m, refusal)) << probe.outcome.err;
        const uint64_t need = std::stoull(m[1]), room = std::stoull(m[2]);
        ASSERT_LT(room, kFar);
        least_from = std::min(least_from, kFar - room + need);
        most_from = std::max(most_from, kFar - room + need);
    }
    SCOPED_TRACE("the batched bake admitted from " + std::to_string(least_from) + " to " +
                 std::to_string(most_from) + " MiB");
    constexpr uint64_t kMarginMiB = 3;
    {
        fs::remove(output);
        const GroupRun direct = run_in_group((most_from + kMarginMiB) * kMiB, batched, cold());
        ASSERT_EQ(direct.outcome.code, 0) << "the batched bake run directly: " << direct.outcome.err;
    }
    {
        fs::remove(output);
        const GroupRun above = run_in_group((most_from + kMarginMiB) * kMiB, resident, cold());
        ASSERT_EQ(above.outcome.code, 0) << "exit code " << above.outcome.code << " (137: ended by the kernel) "
                                         << above.outcome.err;
        EXPECT_EQ(way(last_json_line(above.outcome.out)), "batched") << above.outcome.out;
        EXPECT_TRUE(read_text(output) == batched_maps) << "maps differ from the batched bake's";
    }
    {
        fs::remove(output);
        const GroupRun below = run_in_group((least_from - kMarginMiB) * kMiB, resident, cold());
        EXPECT_EQ(below.outcome.code, 1) << "exit code " << below.outcome.code << " (137: ended by the kernel) "
                                         << below.outcome.err;
        EXPECT_NE(below.outcome.err.find("Not enough memory for the Normal bake"), std::string::npos)
            << below.outcome.err;
        EXPECT_FALSE(fs::exists(output));
    }
}

// A mesh-to-mesh transfer of the displaced spheres at `size`, from a small texture of 16-bit
// noise, whose hits are dumped, traced on the GPU; its files in `dir`.
struct GpuDump {
    fs::path output, hits;
    std::string args;
};
GpuDump gpu_dump(const fs::path& dir, int size) {
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir);
    const fs::path texture = dir / "small.png";
    write_noise_png(texture, 64, 3, 40000, 3000);
    GpuDump dump{dir / "t.png", dir / "h.bin", {}};
    dump.args = "transfer --mode m2m --target " + quoted(pair.low) + " --high " + quoted(pair.high) + " --size " +
                std::to_string(size) + " --texture " + quoted(texture) + " --backend gpu --threads 2 --dump-hits " +
                quoted(dump.hits) + " --out " + quoted(dump.output);
    return dump;
}

// A mesh-to-mesh transfer whose hits are dumped traces its rays with the batched GPU tracer under
// --backend gpu, and builds no Embree scene: its memory check counted one beside the GPU's
// scene (about 9 MiB here), and the run, its shader compiled from nothing, was refused in a
// group with a fifth more than its peak there. On a new cache folder each: with a fifth more
// than that peak it finishes, with the hits of a run without a limit; below its peak it is
// refused and leaves no output.
TEST(HostMemoryGpu, AHitDumpTracedOnTheGpuFinishesWithAFifthMoreThanItsPeak) {
    {
        const kr::test::LimitedCgroup probe(64 * kMiB);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    const kr::test::TempFolder dir("korrin_host_memory_gpu_dump");
    const GpuDump dump = gpu_dump(dir.path(), 512);
    const std::string& args = dump.args;
    const fs::path &output = dump.output, &hits = dump.hits;
    int serial = 0;
    const auto cold = [&] {
        const ShaderCache cache{dir.path() / ("cache" + std::to_string(++serial)), dir.path() / "notes", false};
        fs::create_directories(cache.mesa);
        return cache.env();
    };
    const GroupRun free = run_in_group(uint64_t{4} << 30, args, cold());
    ASSERT_EQ(free.outcome.code, 0) << free.outcome.err;
    ASSERT_GT(free.peak, 0u);
    const std::string dumped = read_text(hits);
    SCOPED_TRACE("peak " + std::to_string(free.peak / kMiB) + " MiB");
    fs::remove(hits);
    const GroupRun above = run_in_group(free.peak / 100 * 120, args, cold());
    ASSERT_EQ(above.outcome.code, 0) << "exit code " << above.outcome.code << " (137: ended by the kernel) "
                                     << above.outcome.err;
    EXPECT_TRUE(read_text(hits) == dumped) << "hits differ";
    fs::remove(hits);
    fs::remove(output);
    const GroupRun below = run_in_group(free.peak / 100 * 80, args, cold());
    EXPECT_EQ(below.outcome.code, 1) << "exit code " << below.outcome.code << " (137: ended by the kernel) "
                                     << below.outcome.err;
    EXPECT_NE(below.outcome.err.find("Not enough memory for the texture transfer"), std::string::npos)
        << below.outcome.err;
    EXPECT_FALSE(fs::exists(hits) || fs::exists(output));
}

// The same dump at 128, where what the run holds besides its meshes and texture (some 14 MiB) is
// less than the driver's start-up: the tracer's check came only once its device was open, and
// from where the run's own checks passed (half its peak) to where the tracer's check refused it
// the kernel ended the run. Below its peak, in steps of a twentieth, each run is refused or
// finishes, with the shader cache the run without a limit filled, and a refused one leaves no
// output.
TEST(HostMemoryGpu, AHitDumpOpensItsDeviceOnlyWhereTheDriversStartUpFits) {
    {
        const kr::test::LimitedCgroup probe(64 * kMiB);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    const kr::test::TempFolder dir("korrin_host_memory_gpu_dump_open");
    const GpuDump dump = gpu_dump(dir.path(), 128);
    const std::string& args = dump.args;
    const fs::path &output = dump.output, &hits = dump.hits;
    int serial = 0;
    const std::string cache = new_cache_folder(dir.path(), serial).env();
    ASSERT_EQ(run_in_group(uint64_t{4} << 30, args, cache).outcome.code, 0);
    const GroupRun free = run_in_group(uint64_t{4} << 30, args, cache);
    ASSERT_EQ(free.outcome.code, 0) << free.outcome.err;
    ASSERT_GT(free.peak, 0u);
    SCOPED_TRACE("peak " + std::to_string(free.peak / kMiB) + " MiB");
    fs::remove(hits);
    fs::remove(output);
    for (uint64_t percent = 30; percent <= 95; percent += 5) {
        SCOPED_TRACE(std::to_string(percent) + " %");
        const GroupRun below = run_in_group(free.peak / 100 * percent, args, cache);
        ASSERT_TRUE(below.outcome.code == 0 || below.outcome.code == 1)
            << "exit code " << below.outcome.code << " (137: ended by the kernel) " << below.outcome.err;
        if (below.outcome.code == 1) {
            EXPECT_NE(below.outcome.err.find("korrin: Not enough memory for "), std::string::npos) << below.outcome.err;
            EXPECT_FALSE(fs::exists(hits) || fs::exists(output));
        }
        fs::remove(hits);
        fs::remove(output);
    }
}

// A UV-to-UV transfer on the GPU at 2048 of a 2048 texture of 16-bit RGBA noise, whose 32 MiB of
// words go up through a staging buffer as large as they are, which lavapipe keeps once it is
// freed: the memory checks counted the words alone and let it start where the kernel ended it,
// between 75 and 90 % of its peak as the peak moved from run to run. Below its peak it is
// refused or finishes, never ended; a quarter above it, it finishes on the GPU.
TEST(HostMemoryGpu, AGpuTransferOfALargeTextureIsRefusedOrFinishesBelowItsPeak) {
    {
        const kr::test::LimitedCgroup probe(64 * kMiB);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    const kr::test::TempFolder dir("korrin_host_memory_large_texture");
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir.path());
    const fs::path texture = dir.path() / "paint.png", output = dir.path() / "t.png";
    write_noise_png(texture, 2048, 4, 32768, 32767);
    const std::string args = "transfer --mode uv2uv --target " + quoted(pair.low) + " --source-uvs " +
                             quoted(pair.low) + " --size 2048 --texture " + quoted(texture) +
                             " --backend gpu --threads 2 --out " + quoted(output);
    const GroupRun free = run_in_group(uint64_t{4} << 30, args);
    ASSERT_EQ(free.outcome.code, 0) << free.outcome.err;
    ASSERT_GT(free.peak, 0u);
    // The kill came in a window of a few MiB, which the peak's own spread from run to run moved
    // over a tenth of it: the limits step through all of it.
    for (const uint64_t percent : {70, 72, 74, 76, 78, 80, 82, 84, 86, 88, 90, 92, 94, 96, 98, 100, 125}) {
        SCOPED_TRACE(std::to_string(percent) + " % of " + std::to_string(free.peak / kMiB) + " MiB");
        fs::remove(output);
        const kr::test::Outcome r = run_in_group(free.peak / 100 * percent, args).outcome;
        ASSERT_TRUE(r.code == 0 || (r.code == 1 && percent < 125))
            << "exit code " << r.code << " (137: ended by the kernel) " << r.err;
        if (r.code == 1) {
            EXPECT_NE(r.err.find("Not enough memory for the texture transfer"), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(output));
        } else {
            EXPECT_EQ(last_json_line(r.out).at("transfer").at("engine"), "gpu");
        }
    }
}

// A transfer under --backend auto takes the way that fits its room. A UV-to-UV transfer holds
// less on the CPU than the GPU's start-up alone: in a group a quarter above its peak on the CPU
// (measured with --backend cpu) it was refused, its GPU way and the CPU's after it counted,
// though the CPU way fits; it finishes there on the CPU, its device never opened, the report
// saying why, with the CPU's bytes. So does a run where no device can be opened at all, a
// quarter above its own peak. Well below its peak on the CPU, where no way fits, it is refused.
TEST(HostMemoryGpu, AnAutoTransferTakesTheWayThatFitsItsRoom) {
    {
        const kr::test::LimitedCgroup probe(64 * kMiB);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    const kr::test::TempFolder dir("korrin_host_memory_auto_transfer");
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir.path());
    const fs::path texture = dir.path() / "paint.png", output = dir.path() / "t.png";
    write_noise_png(texture, 256, 4, 32768, 32767);
    const std::string transfer = "transfer --mode uv2uv --target " + quoted(pair.low) + " --source-uvs " +
                                 quoted(pair.low) + " --size 1024 --texture " + quoted(texture) +
                                 " --threads 2 --out " + quoted(output) + " --backend ";
    const GroupRun on_gpu = run_in_group(uint64_t{4} << 30, transfer + "auto");
    ASSERT_EQ(on_gpu.outcome.code, 0) << on_gpu.outcome.err;
    ASSERT_EQ(way_of(last_json_line(on_gpu.outcome.out)), "gpu") << on_gpu.outcome.out;
    const GroupRun on_cpu = run_in_group(uint64_t{4} << 30, transfer + "cpu");
    ASSERT_EQ(on_cpu.outcome.code, 0) << on_cpu.outcome.err;
    ASSERT_GT(on_cpu.peak, 0u);
    const std::string cpu_maps = read_text(output);
    SCOPED_TRACE("peak on the CPU " + std::to_string(on_cpu.peak / kMiB) + " MiB");
    fs::remove(output);

    const GroupRun fits_cpu = run_in_group(on_cpu.peak / 100 * 125, transfer + "auto");
    ASSERT_EQ(fits_cpu.outcome.code, 0) << "exit code " << fits_cpu.outcome.code << " (137: ended by the kernel) "
                                        << fits_cpu.outcome.err;
    const ordered_json report = last_json_line(fits_cpu.outcome.out).at("transfer");
    EXPECT_EQ(report.at("engine"), "cpu");
    EXPECT_TRUE(report.at("gpu_unavailable").get<std::string>().starts_with(
        "Not enough memory for the texture transfer on the GPU: it needs about "))
        << report.dump();
    EXPECT_TRUE(read_text(output) == cpu_maps) << "maps differ from the CPU's";
    fs::remove(output);

    const std::string no_device = "VK_ICD_FILENAMES=" + quoted(dir.path() / "none.json");
    const GroupRun without = run_in_group(uint64_t{4} << 30, transfer + "auto", no_device);
    ASSERT_EQ(without.outcome.code, 0) << without.outcome.err;
    const GroupRun limited = run_in_group(without.peak / 100 * 125, transfer + "auto", no_device);
    EXPECT_EQ(limited.outcome.code, 0) << "exit code " << limited.outcome.code << " (137: ended by the kernel) "
                                       << limited.outcome.err;
    EXPECT_TRUE(read_text(output) == cpu_maps) << "maps differ from the CPU's";
    fs::remove(output);

    // Its 8 MiB image, flags of written texels and a writer's 4 MiB of filtered rows pass 45 %
    // of that peak, whose page cache of the files it read and wrote the kernel takes back. It is
    // refused before it starts, or, where the room measured then held it (a peak taken on a busy
    // machine moves), by the allocation that no longer fits; never ended, never written.
    const GroupRun below = run_in_group(on_cpu.peak / 100 * 45, transfer + "auto");
    EXPECT_EQ(below.outcome.code, 1) << "exit code " << below.outcome.code << " (137: ended by the kernel) "
                                     << below.outcome.err;
    EXPECT_EQ(below.outcome.err.rfind("korrin: Not enough memory for the texture transfer: ", 0), 0u)
        << below.outcome.err;
    EXPECT_FALSE(fs::exists(output));
}

// GPU transfers whose kernel is compiled from nothing, each run on a new cache folder. The peak
// such a run reaches without a limit holds the page cache it is charged for beside what the run
// needs (the shader cache's new files, and the driver's pages no other process brought in
// first), and moves with it by a tenth or more from run to run (at 512 on one machine, as busy
// as it was: UV to UV 91 to 105 MiB, mesh to mesh 108 to 122), so the peak is the larger of two
// such runs'. In a group a quarter above that peak each
// finishes on the GPU, where its compile was counted as that peak's rise and a
// UV-to-UV run at 512 was refused up to 115 % of it. In a group of three quarters of that peak,
// below what the run needs with its compile (85 to 89 % of that peak on the monkey pair,
// measured with the checks left out), each is refused, never ended by the kernel, and leaves no
// output.
TEST(HostMemoryGpu, AGpuTransferCompilingItsKernelFinishesAQuarterAboveItsPeak) {
    {
        const kr::test::LimitedCgroup probe(64 * kMiB);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    const kr::test::TempFolder dir("korrin_host_memory_cold_transfer");
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir.path());
    const fs::path texture = dir.path() / "paint.png", output = dir.path() / "t.png";
    write_noise_png(texture, 256, 4, 32768, 32767);
    const std::string common = " --size 512 --texture " + quoted(texture) + " --backend gpu --threads 2 --out " +
                               quoted(output);
    const std::vector<NamedRun> rows = uv2uv_and_m2m(pair.low, pair.high, common);
    int serial = 0;
    const auto cold = [&] { return new_cache_folder(dir.path(), serial).env(); };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        uint64_t peak = 0;
        for (int free_runs = 0; free_runs < 2; ++free_runs) {
            const GroupRun free = run_in_group(uint64_t{4} << 30, row.args, cold());
            ASSERT_EQ(free.outcome.code, 0) << free.outcome.err;
            ASSERT_GT(free.peak, 0u);
            peak = std::max(peak, free.peak);
        }
        SCOPED_TRACE("peak " + std::to_string(peak / kMiB) + " MiB");
        fs::remove(output);
        const GroupRun above = run_in_group(peak / 100 * 125, row.args, cold());
        ASSERT_EQ(above.outcome.code, 0) << "exit code " << above.outcome.code << " (137: ended by the kernel) "
                                         << above.outcome.err;
        EXPECT_EQ(way_of(last_json_line(above.outcome.out)), "gpu") << above.outcome.out;
        fs::remove(output);
        const GroupRun below = run_in_group(peak / 100 * 75, row.args, cold());
        EXPECT_EQ(below.outcome.code, 1) << "exit code " << below.outcome.code << " (137: ended by the kernel) "
                                         << below.outcome.err;
        EXPECT_NE(below.outcome.err.find("Not enough memory for the texture transfer"), std::string::npos)
            << below.outcome.err;
        EXPECT_FALSE(fs::exists(output));
    }
}

// A low-as-high curvature bake on resident bands, whose compact kernel with mesh curvature
// lavapipe compiles from nothing for about 300 MiB for a while, twice its whole run reading the
// kernel back (about 130 MiB). Counted as 120 MiB for all its kernels and compiled at the first
// band on top of the bands, the bake was ended by the kernel in groups between its two peaks.
// Each kernel is now counted as it will come and compiled before the bake: in a group half as
// large again as the warm peak, with an empty cache the bake runs on the CPU under the fall-back
// policy and is refused before any map is written under fail-fast, and with the filled cache it
// runs on the GPU. An explicit --memory-budget-mb of that size, with no group, counts the
// compile alike.
TEST(HostMemoryGpu, AKernelCompiledFromNothingBetweenTheRunsPeaksFallsBackOrIsRefused) {
    {
        const kr::test::LimitedCgroup probe(64 * kMiB);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    const kr::test::TempFolder dir("korrin_host_memory_meshmaps_kernels");
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir.path(), 16);
    const fs::path output = dir.path() / "cv.exr";
    const std::string args = "meshmaps --low " + quoted(pair.low) +
                             " --low-as-high --size 64 --antialias 2 --curvature-rays 1 --backend gpu --threads 2"
                             " --gpu-wait-limit-ms 0 --out-curvature " +
                             quoted(output);
    int serial = 0;
    const ShaderCache warm = new_cache_folder(dir.path(), serial);
    ASSERT_EQ(run_in_group(uint64_t{4} << 30, args, warm.env()).outcome.code, 0);
    const GroupRun free = run_in_group(uint64_t{4} << 30, args, warm.env());
    ASSERT_EQ(free.outcome.code, 0) << free.outcome.err;
    ASSERT_EQ(last_json_line(free.outcome.out).at("meshmaps").at("backend_effective"), "gpu") << free.outcome.out;
    const uint64_t limit = free.peak / 2 * 3;
    SCOPED_TRACE("a group of " + std::to_string(limit / kMiB) + " MiB, half as large again as the warm peak");

    fs::remove(output);
    const GroupRun read_back = run_in_group(limit, args, warm.env());
    ASSERT_EQ(read_back.outcome.code, 0) << "exit code " << read_back.outcome.code << " (137: ended by the kernel) "
                                         << read_back.outcome.err;
    EXPECT_EQ(last_json_line(read_back.outcome.out).at("meshmaps").at("backend_effective"), "gpu")
        << read_back.outcome.out;
    const std::string budget = " --memory-budget-mb " + std::to_string(limit / kMiB);
    for (const bool in_group : {true, false}) {
        SCOPED_TRACE(in_group ? "in the group" : "with the budget");
        for (const char* policy : {"fallback", "fail-fast"}) {
            SCOPED_TRACE(policy);
            fs::remove(output);
            const std::string run = args + " --gpu-failure-policy " + policy + (in_group ? "" : budget);
            const std::string cold = new_cache_folder(dir.path(), serial).env();
            const kr::test::Outcome r = in_group ? run_in_group(limit, run, cold).outcome : kr::test::run_korrin(run, cold);
            ASSERT_TRUE(r.code == 0 || r.code == 1) << "exit code " << r.code << " (137: ended by the kernel) " << r.err;
            if (std::string(policy) == "fallback") {
                ASSERT_EQ(r.code, 0) << r.err;
                const ordered_json summary = last_json_line(r.out).at("meshmaps");
                EXPECT_EQ(summary.at("backend_effective"), "cpu") << r.out;
                EXPECT_EQ(summary.at("gpu_fallback").at("cause"), "memory_pressure") << r.out;
                EXPECT_TRUE(fs::exists(output));
            } else {
                EXPECT_EQ(r.code, 1);
                EXPECT_NE(r.err.find("Not enough memory for the mesh maps on the GPU: "), std::string::npos) << r.err;
                if (!in_group) {
                    EXPECT_NE(r.err.find("--memory-budget-mb"), std::string::npos) << r.err;
                }
                EXPECT_FALSE(fs::exists(output));
            }
        }
    }
}

// The most a run's memory trace gives as its peak resident MiB, 0 without a trace.
uint64_t traced_peak_mib(const fs::path& trace) {
    std::ifstream in(trace);
    const std::regex peak_text(R"(peak_mb=(\d+))");
    uint64_t peak = 0;
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, peak_text)) peak = std::max<uint64_t>(peak, std::stoull(m[1]));
    return peak;
}

// The reasons of a summary's memory notices, in order.
std::vector<std::string> notice_reasons(const ordered_json& summary) {
    std::vector<std::string> reasons;
    if (summary.contains("memory"))
        for (const ordered_json& n : summary.at("memory").at("notices")) reasons.push_back(n.at("reason"));
    return reasons;
}

// An explicit --memory-budget-mb takes part in the choice of the GPU pipeline as a cgroup limit
// does: a budget the resident bake would not keep takes the batched pipeline, with the reason in
// gpu_pipeline_fallback. The resident bake of a high of a million triangles held 379 MB under a
// budget of 256 and only said so, where the batched bake held 268. Here a high of 442,368
// triangles, whose resident bake holds some 40 MiB more than its batched one, both peaks without a
// budget (the process's peak resident bytes, as the notice of a budget not kept counts what a
// bake held): a budget a quarter above the resident bake's peak keeps it resident with no
// memory notice; one halfway between the two peaks takes the batched pipeline, which keeps it;
// one below what any bake holds (it fits nothing) takes the batched pipeline too, under gpu and
// under auto, its bands cut to one row of sub-samples ("budget") and the budget told as not
// kept ("over_budget"). Each Normal map is that of a bake of its pipeline run directly.
TEST(HostMemoryGpu, AnExplicitBudgetTheResidentBakeWouldNotKeepTakesTheBatchedPipeline) {
    const kr::test::TempFolder dir("korrin_host_memory_budget_pipeline");
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir.path(), 192);
    const fs::path output = dir.path() / "n.png", trace = dir.path() / "trace.txt";
    const std::string bake = "--low " + quoted(pair.low) + " --high " + quoted(pair.high) +
                             " --size 256 --threads 2 --out-normal " + quoted(output);
    struct Direct {
        uint64_t peak = 0;
        std::string maps;
    };
    const auto direct = [&](const std::string& pipeline) {
        Direct d;
        // Twice: the first compiles the shaders the second reads back, as the runs below do.
        for (int run = 0; run < 2; ++run) {
            fs::remove(trace);
            const kr::test::Outcome r = kr::test::run_korrin(bake + " --backend gpu --gpu-pipeline " + pipeline,
                                                             "KORRIN_MEMTRACE=" + quoted(trace));
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(way(last_json_line(r.out)), pipeline) << r.out;
        }
        d.peak = traced_peak_mib(trace);
        d.maps = read_text(output);
        return d;
    };
    const Direct resident = direct("resident"), batched = direct("batched");
    ASSERT_GT(batched.peak, 0u);
    ASSERT_GT(resident.peak, batched.peak + 16) << "the resident bake holds hardly more than the batched one";
    SCOPED_TRACE("peaks: resident " + std::to_string(resident.peak) + " MiB, batched " +
                 std::to_string(batched.peak) + " MiB");
    struct Row {
        const char* what;
        uint64_t budget_mib;
        const char* backend;
        const char* pipeline;
        std::vector<std::string> reasons;
    };
    const Row rows[] = {
        {"a budget the resident bake keeps", resident.peak + resident.peak / 4, "gpu", "resident", {}},
        {"a budget only the batched bake keeps", (resident.peak + batched.peak) / 2, "gpu", "batched", {"budget"}},
        {"a budget nothing keeps", 1, "gpu", "batched", {"budget", "over_budget"}},
        {"a budget nothing keeps, under auto", 1, "auto", "batched", {"budget", "over_budget"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.what) + ", " + std::to_string(row.budget_mib) + " MiB");
        fs::remove(output);
        const kr::test::Outcome r = kr::test::run_korrin(
            bake + " --backend " + row.backend + " --memory-budget-mb " + std::to_string(row.budget_mib));
        ASSERT_EQ(r.code, 0) << r.err;
        const ordered_json summary = last_json_line(r.out);
        EXPECT_EQ(way(summary), row.pipeline) << r.out;
        const std::string fallback = summary.at("gpu_pipeline_fallback");
        if (std::string(row.pipeline) == "batched") {
            EXPECT_NE(fallback.find("more than --memory-budget-mb " + std::to_string(row.budget_mib) + " leaves"),
                      std::string::npos)
                << fallback;
            EXPECT_EQ(summary.at("gpu_unavailable"), "") << r.out;
        } else {
            EXPECT_EQ(fallback, "");
        }
        EXPECT_EQ(notice_reasons(summary), row.reasons) << r.out;
        const bool not_kept = std::find(row.reasons.begin(), row.reasons.end(), "over_budget") != row.reasons.end();
        EXPECT_EQ(r.err.find("could not be kept") != std::string::npos, not_kept) << r.err;
        if (not_kept) {
            EXPECT_EQ(summary.at("memory").at("band_rows"), 1) << r.out;
        }
        EXPECT_TRUE(read_text(output) == (std::string(row.pipeline) == "resident" ? resident.maps : batched.maps))
            << "maps differ from the " << row.pipeline << " bake's run directly";
    }
}

// A mesh-maps job of ambient occlusion alone opens its device without 64-bit shader arithmetic,
// one with curvature rays with it; the driver compiles their kernel alike and reads back what
// either stored. The second of two such runs on one cache folder counted the kernel the first
// compiled as compiled from nothing, and was refused under an explicit budget that holds it read
// back. Each row runs a first job, then the job of curvature, ambient occlusion and thickness
// under fail-fast with a budget below what its kernel takes, whose refusal states that need: the
// figure of that job run after itself where the first compiled its kernel, else the figure of
// the job on an empty cache: after a job of bent normals alone, whose kernel is another, and
// after a job of ambient occlusion whose cache was emptied, or its database cut, in between.
TEST(HostMemoryGpu, AKernelAJobOfOtherMapsCompiledCountsAsReadBackForTheNext) {
    const kr::test::TempFolder dir("korrin_host_memory_kernel_shared");
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir.path());
    const std::string common = "meshmaps --low " + quoted(pair.low) +
                               " --low-as-high --size 64 --backend gpu --threads 2 --gpu-wait-limit-ms 0";
    const std::string ao = common + " --out-ao " + quoted(dir.path() / "ao.exr");
    const std::string maps = ao + " --out-curvature " + quoted(dir.path() / "cv.exr") + " --out-thickness " +
                             quoted(dir.path() / "th.exr");
    const std::string bent = common + " --out-bent-normals " + quoted(dir.path() / "bn.exr");
    const std::string refused = maps + " --gpu-failure-policy fail-fast --memory-budget-mb 16";
    const std::regex need_text(R"(compiling their kernels needs about (\d+) MiB)");
    int serial = 0;
    const auto need_after = [&](const std::string& first, const std::function<void(const fs::path&)>& between) {
        const ShaderCache cache = new_cache_folder(dir.path(), serial);
        if (!first.empty()) {
            const kr::test::Outcome r = kr::test::run_korrin(first, cache.env());
            EXPECT_EQ(r.code, 0) << r.err;
        }
        if (between) between(cache.mesa);
        const kr::test::Outcome r = kr::test::run_korrin(refused, cache.env());
        EXPECT_EQ(r.code, 1) << r.err;
        std::smatch m;
        if (!std::regex_search(r.err, m, need_text)) {
            ADD_FAILURE() << "no compile refused: " << r.err;
            return uint64_t{0};
        }
        return uint64_t{std::stoull(m[1])};
    };
    const uint64_t read_back = need_after(maps, nullptr), from_nothing = need_after("", nullptr);
    ASSERT_LT(read_back, from_nothing);
    const auto emptied = [](const fs::path& mesa) {
        for (const auto& e : fs::directory_iterator(mesa)) fs::remove_all(e.path());
    };
    const auto cut = [](const fs::path& mesa) {
        int parts = 0;
        for (const fs::path& part : kr::test::filled_part_files(mesa)) {
            if (part.filename() != "mesa_cache.db") continue;
            fs::resize_file(part, fs::file_size(part) / 2);
            ++parts;
        }
        EXPECT_GT(parts, 0) << "no part of the database holds an entry";
    };
    struct Row {
        const char* first;
        std::string args;
        std::function<void(const fs::path&)> between;
        bool shared;  // the first job compiled the second's kernel, and the cache kept it
    };
    const Row rows[] = {
        {"ambient occlusion alone", ao, nullptr, true},
        {"bent normals alone", bent, nullptr, false},
        {"ambient occlusion alone, the cache emptied after it", ao, emptied, false},
        {"ambient occlusion alone, the database cut after it", ao, cut, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.first);
        EXPECT_EQ(need_after(row.args, row.between), row.shared ? read_back : from_nothing);
    }
}

// Small mesh-maps jobs on the GPU with a high mesh, whose kernels are few or none, so that the
// driver's start-up, the scene and the BVH are most of their peak: a quarter above that peak each
// finishes. Admitted on the GPU as though the BVH were built compact, and the ID map's attribute
// pass left in the heap, they were refused before the bake by its own check there.
TEST(HostMemoryGpu, SmallMeshMapsJobsOnTheGpuFinishAQuarterAboveTheirPeak) {
    {
        const kr::test::LimitedCgroup probe(64 * kMiB);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    const kr::test::TempFolder dir("korrin_host_memory_small_meshmaps");
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir.path());
    const std::string common = "meshmaps --low " + quoted(pair.low) + " --high " + quoted(pair.high) +
                               " --size 256 --backend gpu --threads 2 --gpu-wait-limit-ms 0 ";
    int serial = 0;
    const ShaderCache cache = new_cache_folder(dir.path(), serial);
    for (const char* output : {"--out-height", "--out-id"}) {
        SCOPED_TRACE(output);
        const std::string args = common + output + " " + quoted(dir.path() / "map.exr");
        uint64_t peak = 0;
        for (int run = 0; run < 3; ++run) {
            const GroupRun free = run_in_group(uint64_t{4} << 30, args, cache.env());
            ASSERT_EQ(free.outcome.code, 0) << free.outcome.err;
            if (run > 0) peak = std::max(peak, free.peak);
        }
        SCOPED_TRACE("peak " + std::to_string(peak / kMiB) + " MiB");
        const GroupRun above = run_in_group(peak / 100 * 125, args, cache.env());
        EXPECT_EQ(above.outcome.code, 0) << "exit code " << above.outcome.code << " (137: ended by the kernel) "
                                         << above.outcome.err;
    }
}

// Low-as-high bakes of the sphere's low alone, whose rays are few or none: the driver's start-up
// is most of what the GPU takes, more than the bake itself takes on the CPU. The command opens
// the device while the meshes load, and the job's admission measured its room with the device
// held: in a group a tenth above the run's peak with an empty shader cache, the bake's smallest
// form did not fit beside the device and the job was refused, where the CPU alone fits. Under
// the fall-back policy the device is closed and the bake runs on the CPU, with the maps of a
// run on the CPU; it stays refused under fail-fast, which must run on the GPU, and where the
// group cannot hold the bake on the CPU either, as the CPU's own run there shows. Each run on
// an empty cache folder of its own.
TEST(HostMemoryGpu, ABakeWhoseDeviceLeavesItTooLittleRunsOnTheCpuUnderTheFallBackPolicy) {
    {
        const kr::test::LimitedCgroup probe(64 * kMiB);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    const kr::test::TempFolder dir("korrin_host_memory_device_leaves_little");
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir.path(), 16);
    const std::string common = "meshmaps --low " + quoted(pair.low) + " --low-as-high --no-gpu-resident --threads 1";
    int serial = 0;
    const auto cold = [&] { return new_cache_folder(dir.path(), serial).env(); };
    struct Case {
        const char* output;
        const char* policy;
        int size;
        bool finishes;
    };
    const Case cases[] = {
        {"--out-id", "fallback", 256, true},
        {"--out-position", "fallback", 256, true},
        {"--out-world-normal", "fallback", 256, true},
        {"--out-height", "fallback", 256, true},
        {"--out-id", "fail-fast", 256, false},
        {"--out-height", "retry-then-fail", 256, false},
        // Four times the texels of the others: more than the group holds on the CPU.
        {"--out-id", "fallback", 1024, false},
    };
    for (const Case& c : cases) {
        const std::string args = common + " --size " + std::to_string(c.size) + " ";
        const std::string gpu = args + "--backend gpu --gpu-failure-policy " + c.policy + " " + c.output + " ";
        SCOPED_TRACE(gpu);
        const fs::path cpu_map = dir.path() / "cpu.exr", map = dir.path() / "gpu.exr";
        fs::remove(cpu_map);
        ASSERT_EQ(kr::test::run_korrin(args + "--backend cpu " + c.output + " " + quoted(cpu_map)).code, 0);
        // The group is sized by the bake of the map at 256 under the fall-back policy.
        const GroupRun free = run_in_group(uint64_t{4} << 30,
                                           common + " --size 256 --backend gpu " + c.output + " " + quoted(map), cold());
        ASSERT_EQ(free.outcome.code, 0) << free.outcome.err;
        ASSERT_GT(free.peak, 0u);
        const uint64_t limit = free.peak / 100 * 110;
        SCOPED_TRACE("a group of " + std::to_string(limit / kMiB) + " MiB, a tenth above the cold peak at 256");
        fs::remove(map);
        const kr::test::Outcome r = run_in_group(limit, gpu + quoted(map), cold()).outcome;
        ASSERT_TRUE(r.code == 0 || r.code == 1) << "exit code " << r.code << " (137: ended by the kernel) " << r.err;
        if (c.finishes) {
            EXPECT_EQ(r.code, 0) << r.err;
            if (r.code != 0) continue;
            const ordered_json summary = last_json_line(r.out).at("meshmaps");
            EXPECT_EQ(summary.at("backend_effective"), "cpu") << r.out;
            EXPECT_EQ(summary.at("gpu_fallback").at("cause"), "memory_pressure") << r.out;
            EXPECT_EQ(summary.at("gpu_fallback").at("stage"), "admission") << r.out;
            EXPECT_TRUE(read_text(map) == read_text(cpu_map)) << "maps differ from the CPU's";
            continue;
        }
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("Not enough memory for the mesh maps: they need about "), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(map));
        if (std::string(c.policy) == "fallback") {
            const kr::test::Outcome on_cpu = run_in_group(limit, args + "--backend cpu " + c.output + " " + quoted(map)).outcome;
            EXPECT_EQ(on_cpu.code, 1) << "the CPU's own run fits the group: " << on_cpu.err;
            EXPECT_FALSE(fs::exists(map));
        }
    }
}

// Low-as-high bakes on the GPU in bands of a million sub-samples (512 at --antialias 2, 1024 at
// 1, 256 at 4) under fail-fast, of a flat quad whose UVs cover a quarter of the map, so that
// the rays are a quarter of the band's sub-samples: whether the GPU scene fits was weighed beside
// the bake with its whole band, 160 MiB, whatever the bands were then fitted down to, and the
// job was refused a quarter and half again above its peak, saying it needs about 166 MiB. Weighed
// with the band at its smallest, each finishes on the GPU a quarter above its peak, with a filled
// shader cache and with an empty one (a new folder for every run; the larger peak of two runs
// without a limit, each as the limited run is). In a group below the device's own start-up the
// bake is still refused and writes nothing.
TEST(HostMemoryGpu, LowAsHighBakesInLargeBandsAreWeighedOnTheGpuWithTheirSmallestBand) {
    {
        const kr::test::LimitedCgroup probe(64 * kMiB);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    const kr::test::TempFolder dir("korrin_host_memory_large_bands");
    const fs::path quad = dir.path() / "quad.obj", map = dir.path() / "ao.exr";
    std::ofstream(quad) << "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                           "vt 0.05 0.05\nvt 0.55 0.05\nvt 0.55 0.55\nvt 0.05 0.55\nvn 0 0 1\n"
                           "f 1/1/1 2/2/1 3/3/1\nf 1/1/1 3/3/1 4/4/1\n";
    int serial = 0;
    const ShaderCache warm = new_cache_folder(dir.path(), serial);
    struct Case {
        const char* bands;
        const char* size;  // --size and --antialias
        bool cold;         // every run on an empty shader cache folder of its own
        uint64_t limit;    // a percentage of the peak, or MiB where the row is refused
        bool finishes;
    };
    const Case cases[] = {
        {"--no-gpu-resident", "--size 512 --antialias 2", false, 125, true},
        {"--no-gpu-resident", "--size 1024 --antialias 1", false, 125, true},
        {"--no-gpu-resident", "--size 256 --antialias 4", false, 125, true},
        {"--gpu-resident", "--size 512 --antialias 2", false, 125, true},
        {"--no-gpu-resident", "--size 512 --antialias 2", true, 125, true},
        {"--no-gpu-resident", "--size 512 --antialias 2", false, 20, false},
    };
    for (const Case& c : cases) {
        const std::string args = "meshmaps --low " + quoted(quad) + " --low-as-high " + c.bands + " " + c.size +
                                 " --backend gpu --gpu-failure-policy fail-fast --threads 2 --ao-rays 1 --out-ao " +
                                 quoted(map);
        SCOPED_TRACE(std::string(c.cold ? "cold: " : "warm: ") + args);
        const auto cache = [&] { return c.cold ? new_cache_folder(dir.path(), serial).env() : warm.env(); };
        uint64_t limit = c.limit * kMiB;
        if (c.finishes) {
            // A warm row's first run fills the cache; its figure is not kept.
            uint64_t peak = 0;
            for (int run = c.cold ? 1 : 0; run < 3; ++run) {
                const GroupRun free = run_in_group(uint64_t{4} << 30, args, cache());
                ASSERT_EQ(free.outcome.code, 0) << free.outcome.err;
                if (run > 0) peak = std::max(peak, free.peak);
            }
            limit = peak / 100 * c.limit;
        }
        SCOPED_TRACE("a group of " + std::to_string(limit / kMiB) + " MiB");
        fs::remove(map);
        const kr::test::Outcome r = run_in_group(limit, args, cache()).outcome;
        ASSERT_TRUE(r.code == 0 || r.code == 1) << "exit code " << r.code << " (137: ended by the kernel) " << r.err;
        if (c.finishes) {
            EXPECT_EQ(r.code, 0) << r.err;
            if (r.code != 0) continue;
            EXPECT_EQ(last_json_line(r.out).at("meshmaps").at("backend_effective"), "gpu") << r.out;
            EXPECT_TRUE(fs::exists(map));
        } else {
            EXPECT_EQ(r.code, 1);
            EXPECT_NE(r.err.find("Not enough memory for "), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(map));
        }
    }
}

// GPU transfers at 2048 of a 2048 texture of 8-bit noise whose kernel is compiled from nothing
// (a new cache folder each), in groups measured against the same run reading its kernel back
// (the larger peak of two runs with a filled cache). lavapipe compiled the kernel at the first
// band, on top of the textures, the outputs and the tables, where LLVM's working memory took 50
// to 80 MiB more: the least group these runs finished in was 37 % (UV to UV) and 59 % (mesh to
// mesh) above that peak, and they were refused up to 125 and 150 % of it. Compiled once the
// device is open, before the textures are read, with the heap's freed blocks handed back after,
// a quarter above that peak each finishes on the GPU; at that peak each is refused before any
// output is written or finishes, never ended by the kernel.
TEST(HostMemoryGpu, AGpuTransferCompilingItsKernelFinishesAQuarterAboveTheRunReadingItBack) {
    {
        const kr::test::LimitedCgroup probe(64 * kMiB);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    const kr::test::TempFolder dir("korrin_host_memory_cold_against_warm");
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir.path());
    const fs::path texture = dir.path() / "paint.png", output = dir.path() / "t.png";
    {
        kr::tex::ImageData noise(2048, 2048, 4, kr::tex::ComponentType::u8);
        uint32_t state = 69;
        for (uint8_t& b : noise.bytes) {
            state = state * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(state >> 24);
        }
        kr::png::write_file(texture, noise.view());
    }
    const std::string common = " --size 2048 --texture " + quoted(texture) + " --backend gpu --threads 2 --out " +
                               quoted(output);
    const std::vector<NamedRun> rows = uv2uv_and_m2m(pair.low, pair.low, common);
    int serial = 0;
    const auto fresh = [&] { return new_cache_folder(dir.path(), serial); };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ShaderCache warm = fresh();
        uint64_t peak = 0;
        for (int run = 0; run < 3; ++run) {
            const GroupRun free = run_in_group(uint64_t{4} << 30, row.args, warm.env());
            ASSERT_EQ(free.outcome.code, 0) << free.outcome.err;
            if (run > 0) peak = std::max(peak, free.peak);
        }
        ASSERT_GT(peak, 0u);
        SCOPED_TRACE("peak reading the kernel back " + std::to_string(peak / kMiB) + " MiB");
        fs::remove(output);
        const GroupRun above = run_in_group(peak / 100 * 125, row.args, fresh().env());
        ASSERT_EQ(above.outcome.code, 0) << "exit code " << above.outcome.code << " (137: ended by the kernel) "
                                         << above.outcome.err;
        EXPECT_EQ(way_of(last_json_line(above.outcome.out)), "gpu") << above.outcome.out;
        fs::remove(output);
        const GroupRun at = run_in_group(peak, row.args, fresh().env());
        ASSERT_TRUE(at.outcome.code == 0 || at.outcome.code == 1)
            << "exit code " << at.outcome.code << " (137: ended by the kernel) " << at.outcome.err;
        if (at.outcome.code == 1) {
            EXPECT_NE(at.outcome.err.find("Not enough memory for the texture transfer"), std::string::npos)
                << at.outcome.err;
            EXPECT_FALSE(fs::exists(output));
        }
        fs::remove(output);
    }
}

// The command as an ordinary user where the tests run as root (nobody, through setpriv), who
// may write into any folder; empty where they run as one already; nothing where neither works.
std::optional<std::string> as_ordinary_user() {
    if (::geteuid() != 0) return std::string();
    if (::access("/usr/bin/setpriv", X_OK) != 0) return std::nullopt;
    return std::string("exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups");
}

// The command in a mount namespace of its own where `folder` is mounted read-only over itself
// (and a user namespace where the tests do not run as root); nothing where the machine does not
// allow it.
std::optional<std::string> with_read_only(const fs::path& folder) {
    const std::string unshare = ::geteuid() == 0 ? "/usr/bin/unshare -m" : "/usr/bin/unshare -r -m";
    if (std::system((unshare + " true 2>/dev/null").c_str()) != 0) return std::nullopt;
    const std::string f = quoted(folder);
    return "exec " + unshare + " sh -c \"mount --bind " + f + " " + f + " && mount -o remount,bind,ro " + f + " " + f +
           " && exec \\\"\\$0\\\" \\\"\\$@\\\"\"";
}

// Every file under `folder` given to nobody read-only, the folders left to the user (where the
// tests run as root, the folders nobody's and the files root's).
void files_not_writable(const fs::path& folder) {
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_regular_file()) {
            fs::permissions(e.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        } else if (::geteuid() == 0) {
            ASSERT_EQ(::chown(e.path().c_str(), 65534, 65534), 0);
        }
    }
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
}

// A file system of `kib` KiB of its own (tmpfs) at `folder`, mounted in a mount namespace of the
// test process's own, which the runs it starts share and which ends with it: nothing stays
// mounted whatever ends the test. Made only where the test runs as root (in a user namespace of
// its own, the test would be root there for the rest of its runs).
class SmallFileSystem {
public:
    SmallFileSystem(const fs::path& folder, int kib) : folder_(folder) {
        static const bool own_namespace = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                                          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        const std::string size = "size=" + std::to_string(kib) + "k";
        mounted_ = own_namespace && ::mount("korrin-test", folder.c_str(), "tmpfs", 0, size.c_str()) == 0;
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    ~SmallFileSystem() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path folder_;
    bool mounted_ = false;
};

bool has_empty_file(const fs::path& folder) {
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file() && e.file_size() == 0) return true;
    return false;
}

bool no_block_left(const fs::path& folder) {
    struct statvfs status {};
    return ::statvfs(folder.c_str(), &status) == 0 && status.f_bfree == 0;
}

using kr::test::filled_part_files;

// A driver's shader cache that cannot keep what a run compiles, or that the driver reads under
// another key, holds nothing for that run, whatever korrin's note says of the folder: lavapipe
// then compiles a resident bake's module from nothing, about 118 MiB against a peak of 55 with
// it read back, and a run in a group of 150 % of that peak that counts it as read back is ended
// by the kernel. With a cache that holds the module the bake stays resident there. Each cache
// that holds nothing for the run is tried there: the folder of the note, with the switch that
// turns the cache off that Mesa still honours, with LLVM's settings changed, another user's, or
// on a read-only mount; and caches where a run without a limit first had its chance to be noted
// though the driver kept nothing: too small for one entry by either switch, with files the user
// cannot write, or on a full file system (Mesa's database empties the part it fails to append to;
// its single-file layout keeps part of the entry and leaves it out of its index); a cache whose
// part holding the entries was emptied as that run ended, or was trimmed since (Mesa rewrites a
// part in place, under a new identifier, without its least recently used entries), or cut short
// since with its header kept (an index to its header, a database or the single-file layout's
// file to half). None is ended by the kernel: each finishes on another way or is refused. On a
// file system with room for the entries the bake stays resident, and so it does where the note
// was removed and a run read the shaders back, and where a part the shaders were not read from
// was cut.
TEST(HostMemoryGpu, ACacheThatKeepsNothingForTheRunCountsItsShadersCompiledFromNothing) {
    {
        const kr::test::LimitedCgroup probe(64 * kMiB);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    const kr::test::TempFolder dir("korrin_host_memory_cache_keeps_nothing");
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir.path());
    const fs::path outputs = dir.path() / "outputs";
    fs::create_directories(outputs);
    fs::permissions(outputs, fs::perms::all);  // for the ordinary user's runs
    const fs::path output = outputs / "n.png";
    const std::string args = "--low " + quoted(pair.low) + " --high " + quoted(pair.high) +
                             " --size 16 --backend gpu --gpu-precision fp32 --threads 2 --out-normal " + quoted(output);
    int serial = 0;
    const auto fresh_cache = [&](const char* what) {
        ShaderCache cache{dir.path() / (what + std::to_string(++serial)), dir.path() / "notes", false};
        fs::create_directories(cache.mesa);
        return cache;
    };
    const ShaderCache warm = fresh_cache("warm");
    GroupRun free;
    for (int run = 0; run < 3; ++run) {
        const GroupRun r = run_in_group(uint64_t{4} << 30, args, warm.env());
        ASSERT_EQ(r.outcome.code, 0) << r.outcome.err;
        ASSERT_EQ(way(last_json_line(r.outcome.out)), "resident") << r.outcome.out;
        if (run > 0 && r.peak > free.peak) free = r;
    }
    ASSERT_GT(free.peak, 0u);
    SCOPED_TRACE("peak " + std::to_string(free.peak / kMiB) + " MiB");
    const uint64_t limit = free.peak / 100 * 150;
    const GroupRun kept = run_in_group(limit, args, warm.env());
    ASSERT_EQ(kept.outcome.code, 0) << kept.outcome.err;
    ASSERT_EQ(way(last_json_line(kept.outcome.out)), "resident") << "with the cache that holds the shaders";
    // The ordinary user's runs read the note and may write theirs.
    for (const fs::path& notes : {dir.path() / "notes", dir.path() / "notes" / "korrin"})
        fs::permissions(notes, fs::perms::all, fs::perm_options::add);

    const std::optional<std::string> ordinary = as_ordinary_user();
    struct Row {
        const char* what;
        bool run_first;  // a run without a limit first, which korrin may note
        std::function<std::optional<std::string>(ShaderCache&)> prepare;  // the command's prefix, nothing: not here
        bool kept = false;  // the cache holds the shaders: the bake stays resident
        // Done where the first run is about to note its shaders, after the driver stored them.
        std::function<void(const ShaderCache&)> while_noting = nullptr;
        std::function<void(const ShaderCache&)> after_first = nullptr;
    };
    std::vector<std::unique_ptr<SmallFileSystem>> mounts;
    const auto on_small_file_system = [&](ShaderCache& c, int kib, const std::string& settings) {
        c = fresh_cache("small_fs");
        mounts.push_back(std::make_unique<SmallFileSystem>(c.mesa, kib));
        return mounts.back()->mounted() ? std::optional<std::string>(c.env() + settings) : std::nullopt;
    };
    const auto empty_filled_parts = [](const ShaderCache& c) {
        for (const fs::path& part : filled_part_files(c.mesa)) fs::resize_file(part, 0);
    };
    const auto empty_single_file = [](const ShaderCache& c) {
        for (const auto& e : fs::recursive_directory_iterator(c.mesa))
            if (e.path().filename() == "foz_cache.foz") fs::resize_file(e.path(), 0);
    };
    // A file cut short that keeps its first bytes, and with them the place: each file named
    // `name` that holds more than a part's header, cut to `keep(bytes)`.
    const auto cut = [](const fs::path& mesa, const char* name, uint64_t (*keep)(uint64_t)) {
        int files = 0;
        for (const auto& e : fs::recursive_directory_iterator(mesa)) {
            if (e.path().filename() != name || e.file_size() <= kr::test::kMesaPartHeaderBytes) continue;
            fs::resize_file(e.path(), keep(e.file_size()));
            ++files;
        }
        EXPECT_GT(files, 0) << "no " << name << " holds an entry";
    };
    const auto to_header = [](uint64_t) -> uint64_t { return kr::test::kMesaPartHeaderBytes; };
    const auto to_half = [](uint64_t bytes) { return bytes / 2; };
    const Row rows[] = {
        {"the cache turned off by MESA_GLSL_CACHE_DISABLE", false,
         [&](ShaderCache& c) -> std::optional<std::string> {
             c = warm;
             return c.env() + " MESA_GLSL_CACHE_DISABLE=true";
         }},
        {"the driver's key changed by GALLIVM_PERF", false,
         [&](ShaderCache& c) -> std::optional<std::string> {
             c = warm;
             return c.env() + " GALLIVM_PERF=no_quad_lod";
         }},
        // Root's folder of mode 0700 (as the driver made it, and as a run under sudo leaves it)
        // for nobody; the user's own folder without write permission where the tests run as a
        // user (which also changes the folder's identity).
        {"a cache folder the user cannot write", false,
         [&](ShaderCache& c) -> std::optional<std::string> {
             if (!ordinary) return std::nullopt;
             c = warm;
             if (::geteuid() != 0)
                 fs::permissions(c.mesa / "mesa_shader_cache_db", fs::perms::owner_read | fs::perms::owner_exec);
             return c.env() + " " + *ordinary;
         }},
        {"a cache folder on a read-only mount", false,
         [&](ShaderCache& c) -> std::optional<std::string> {
             c = warm;
             const std::optional<std::string> wrapper = with_read_only(c.mesa);
             if (!wrapper) return std::nullopt;
             return c.env() + " " + *wrapper;
         }},
        {"MESA_SHADER_CACHE_MAX_SIZE below one entry", true,
         [&](ShaderCache& c) -> std::optional<std::string> {
             c = fresh_cache("small");
             return c.env() + " MESA_SHADER_CACHE_MAX_SIZE=10K";
         }},
        {"MESA_GLSL_CACHE_MAX_SIZE below one entry", true,
         [&](ShaderCache& c) -> std::optional<std::string> {
             c = fresh_cache("small");
             return c.env() + " MESA_GLSL_CACHE_MAX_SIZE=10K";
         }},
        // The cache's folders the user's, its files not: the driver stores nothing though the
        // folders can be written. The files come from a run noted elsewhere.
        {"the cache's files not the user's to write", true,
         [&](ShaderCache& c) -> std::optional<std::string> {
             if (!ordinary) return std::nullopt;
             c = fresh_cache("files");
             c.notes = dir.path() / ("notes" + std::to_string(serial));
             EXPECT_EQ(kr::test::run_korrin(args, c.env()).code, 0);
             fs::remove_all(c.notes);
             fs::create_directories(c.notes);
             fs::permissions(c.notes, fs::perms::all);
             files_not_writable(c.mesa);
             return c.env() + " " + *ordinary;
         }},
        // 1700 KiB: Mesa's index and its database parts' headers take 1676.
        {"a cache on a full file system", true,
         [&](ShaderCache& c) { return on_small_file_system(c, 1700, ""); }, false, nullptr,
         [](const ShaderCache& c) { EXPECT_TRUE(has_empty_file(c.mesa)) << "no part emptied: the entries fit"; }},
        // 1300 KiB: the single-file layout's index and files take 1288.
        {"a single-file cache on a full file system", true,
         [&](ShaderCache& c) { return on_small_file_system(c, 1300, " MESA_DISK_CACHE_SINGLE_FILE=1"); }, false,
         nullptr, [](const ShaderCache& c) { EXPECT_TRUE(no_block_left(c.mesa)) << "the entries fit"; }},
        {"a cache on a file system with room for its entries", true,
         [&](ShaderCache& c) { return on_small_file_system(c, 2048, ""); }, true, nullptr,
         [](const ShaderCache& c) {
             EXPECT_FALSE(has_empty_file(c.mesa) || no_block_left(c.mesa)) << "the entries did not fit";
         }},
        // What the driver stored, emptied as the run that compiled it ends: Mesa's database
        // empties a part so after a failed write; the single-file layout's file emptied shows
        // the files alone, which keep their place.
        {"a database part emptied as the run that filled it ended", true,
         [&](ShaderCache& c) -> std::optional<std::string> {
             c = fresh_cache("emptied");
             return c.env();
         },
         false, empty_filled_parts,
         [](const ShaderCache& c) { EXPECT_TRUE(filled_part_files(c.mesa).empty()) << "written again"; }},
        {"a single-file cache emptied as the run that filled it ended", true,
         [&](ShaderCache& c) -> std::optional<std::string> {
             c = fresh_cache("emptied");
             return c.env() + " MESA_DISK_CACHE_SINGLE_FILE=1";
         },
         false, empty_single_file,
         [](const ShaderCache& c) { EXPECT_TRUE(has_empty_file(c.mesa)) << "written again"; }},
        // Mesa's trim as it leaves a part, here without any entry: the files cut back to their
        // header, whose identifier (its last 8 bytes) is new.
        {"a cache part trimmed since the run that filled it", true,
         [&](ShaderCache& c) -> std::optional<std::string> {
             c = fresh_cache("trimmed");
             return c.env();
         },
         false, nullptr,
         [](const ShaderCache& c) {
             const std::vector<fs::path> parts = filled_part_files(c.mesa);
             ASSERT_FALSE(parts.empty()) << "no part of the database holds an entry";
             kr::test::trim_as_mesa_does(parts);
         }},
        // A part cut short since the run that filled it, its header kept: Mesa takes it as it
        // stands and reads back none of what the cut took (the index lists nothing; the
        // database lacks the entries past its half).
        {"a database part's index cut to its header since the run that filled it", true,
         [&](ShaderCache& c) -> std::optional<std::string> {
             c = fresh_cache("cut");
             return c.env();
         },
         false, nullptr,
         [&](const ShaderCache& c) {
             cut(c.mesa, "mesa_cache.idx", to_header);
             EXPECT_FALSE(filled_part_files(c.mesa).empty()) << "the database cut as well";
         }},
        {"a database part cut to half since the run that filled it", true,
         [&](ShaderCache& c) -> std::optional<std::string> {
             c = fresh_cache("cut");
             return c.env();
         },
         false, nullptr, [&](const ShaderCache& c) { cut(c.mesa, "mesa_cache.db", to_half); }},
        {"a single-file cache cut to half since the run that filled it", true,
         [&](ShaderCache& c) -> std::optional<std::string> {
             c = fresh_cache("cut");
             return c.env() + " MESA_DISK_CACHE_SINGLE_FILE=1";
         },
         false, nullptr, [&](const ShaderCache& c) { cut(c.mesa, "foz_cache.foz", to_half); }},
        // A part that holds none of what the run read: a copy of the part that holds the shaders
        // (whose header, copied too, makes another place), which a run noted again reading them
        // back from the first; then the copy cut to half. The bake stays resident.
        {"another part, the shaders not read from it, cut to half", true,
         [&](ShaderCache& c) -> std::optional<std::string> {
             c = fresh_cache("cut");
             return c.env();
         },
         true, nullptr,
         [&](const ShaderCache& c) {
             const fs::path other = c.mesa / "mesa_shader_cache_db" / "part1";
             for (const fs::path& file : filled_part_files(c.mesa))
                 fs::copy_file(file, other / file.filename(), fs::copy_options::overwrite_existing);
             const std::string copied = read_text(other / "mesa_cache.idx");
             fs::remove(output);
             ASSERT_EQ(run_in_group(uint64_t{4} << 30, args, c.env()).outcome.code, 0);
             ASSERT_EQ(read_text(other / "mesa_cache.idx"), copied) << "the shaders were read from the copy";
             cut(other, "mesa_cache.db", to_half);
         }},
        // The shaders in the cache but not in the note (the note removed, or the lines of its
        // place dropped as the note keeps its newest): a run that reads them back notes them.
        {"a cache that holds the shaders, its note removed", true,
         [&](ShaderCache& c) -> std::optional<std::string> {
             c = fresh_cache("read_back");
             c.notes = dir.path() / "notes_read_back";
             return c.env();
         },
         true, nullptr,
         [&](const ShaderCache& c) {
             fs::remove_all(c.notes);
             fs::remove(output);
             ASSERT_EQ(run_in_group(uint64_t{4} << 30, args, c.env()).outcome.code, 0);
             EXPECT_TRUE(fs::exists(c.notes / "korrin" / "compiled-shaders")) << "not noted again";
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ShaderCache cache;
        const std::optional<std::string> prefix = row.prepare(cache);
        if (!prefix) {
            std::cout << "[ SKIPPED  ] " << row.what << ": the machine does not allow it\n";
            continue;
        }
        if (row.run_first) {
            fs::remove(output);
            if (row.while_noting) {
                const kr::test::Outcome first = kr::test::run_korrin_at_stops(
                    args, *prefix, "KORRIN_STOP_BEFORE_SHADER_NOTE", [&] { row.while_noting(cache); });
                ASSERT_EQ(first.code, 0) << first.err;
            } else {
                ASSERT_EQ(run_in_group(uint64_t{4} << 30, args, *prefix).outcome.code, 0);
            }
            if (row.after_first) row.after_first(cache);
        }
        fs::remove(output);
        const GroupRun limited = run_in_group(limit, args, *prefix);
        const kr::test::Outcome& r = limited.outcome;
        ASSERT_TRUE(r.code == 0 || r.code == 1) << "exit code " << r.code << " (137: ended by the kernel) " << r.err;
        if (row.kept) {
            EXPECT_EQ(r.code, 0) << r.err;
            if (r.code == 0) {
                EXPECT_EQ(way(last_json_line(r.out)), "resident") << r.out;
            }
        } else if (r.code == 1) {
            EXPECT_NE(r.err.find("Not enough memory for "), std::string::npos) << r.err;
        } else {
            EXPECT_NE(way(last_json_line(r.out)), "resident") << r.out;
        }
    }
}

}  // namespace

