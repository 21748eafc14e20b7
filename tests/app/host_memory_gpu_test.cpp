// GPU runs on lavapipe, a CPU device whose memory is the host's, in memory-limited cgroups at
// 85 and 100 % of the group's peak in the same run without a limit. Each finishes on the
// GPU with the maps of the run without a limit byte for byte, finishes another way (the batched
// pipeline, the CPU), or is refused with the out-of-memory message: none is ended by the
// kernel, as each was while the memory checks counted what the device allocates as device
// memory only. One row per command, on a fixture whose memory on the device outweighs what its
// CPU path holds: a dense high mesh's scene, a large texture's words, a normal map's resident
// bands. Skipped where the machine does not let the test make a cgroup.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "image/png.h"
#include "support/last_json_line.h"
#include "support/limited_cgroup.h"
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

GroupRun run_in_group(uint64_t limit, const std::string& args) {
    const kr::test::LimitedCgroup group(limit);
    if (!group.made()) return {};
    GroupRun r;
    r.outcome = kr::test::run_korrin(args, group.join_shell());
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
    const std::string low = quoted(pair.low), high = quoted(pair.high), common = " --backend gpu --threads 2";
    const Row rows[] = {
        {"Normal bake, resident", "--low " + low + " --high " + high + " --size 512" + common, "--out-normal",
         resident},
        {"transfer mesh to mesh", "transfer --mode m2m --target " + low + " --high " + low + " --size 512 --texture " +
                                      quoted(texture) + common,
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

}  // namespace
