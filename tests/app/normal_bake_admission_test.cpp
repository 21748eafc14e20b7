// The Normal bake inside memory-limited cgroups near its need. The refusal at a small limit
// tells the need and the room, so the limit from which the bake is admitted follows; just
// below it the bake is refused before any work (exit 1, no map), just above it the bake
// finishes and is never ended by the kernel, and that limit stays within a third above the
// bake's real peak, so a run with that much room is never refused. Skipped where the machine
// does not let the test make a cgroup.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "support/crafted_files.h"
#include "support/limited_cgroup.h"
#include "support/run_korrin.h"
#include "support/sphere_pair.h"
#include "support/temp_path.h"

namespace fs = std::filesystem;

namespace {

using kr::test::quoted;

constexpr uint64_t kMiB = uint64_t(1) << 20;

// The bake's exit code and message inside a fresh group limited to `limit_mib`.
kr::test::Outcome bake_in_group(uint64_t limit_mib, const std::string& args, std::string* skip) {
    const kr::test::LimitedCgroup group(limit_mib * kMiB);
    if (!group.made()) {
        *skip = group.reason();
        return {};
    }
    return kr::test::run_korrin(args, group.join_shell());
}

// A group of `below_mib` refuses the bake with the message and leaves no output; one of
// `above_mib` lets it finish.
void expect_refused_below_and_finished_above(uint64_t below_mib, uint64_t above_mib, const std::string& args,
                                             const fs::path& output, std::string* skip) {
    const kr::test::Outcome below = bake_in_group(below_mib, args, skip);
    EXPECT_EQ(below.code, 1) << below.err;  // -1: ended by a signal
    EXPECT_NE(below.err.find("Not enough memory for the Normal bake"), std::string::npos) << below.err;
    EXPECT_FALSE(fs::exists(output));

    const kr::test::Outcome above = bake_in_group(above_mib, args, skip);
    EXPECT_EQ(above.code, 0) << above.err;
    EXPECT_TRUE(fs::exists(output));
}

// The process's resident peak when the bake's write phase ended, from its memory trace.
uint64_t traced_peak_mib(const fs::path& trace) {
    std::ifstream in(trace);
    std::string line;
    uint64_t peak = 0;
    const std::regex written(R"(bake\.written .*peak_mb=(\d+))");
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, written)) peak = std::stoull(m[1]);
    return peak;
}

TEST(NormalBakeAdmission, RefusedJustBelowItsNeedAndFinishedJustAbove) {
    const kr::test::TempFolder dir("korrin_bake_admission");
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir.path());
    const std::string meshes = "--low " + quoted(pair.low) + " --high " + quoted(pair.high) + " --threads 2 ";
    struct Case {
        const char* name;
        std::string options;
        const char* output;
    };
    // The phases that peak differ: the padding's masks (ring), the PNG writer (PNG), the
    // distance tables and pyramid of the other padding modes.
    const Case cases[] = {
        {"EXR, ring padding", "--size 2048", "n.exr"},
        {"PNG Normal and Opacity", "--size 2048 --out-opacity " + quoted(dir / "o.png"), "n.png"},
        {"EXR, diffusion padding", "--size 1536 --padding diffusion", "n.exr"},
    };
    constexpr uint64_t kProbeMiB = 40, kMarginMiB = 6;
    const std::regex refusal(R"(it needs about (\d+) MiB besides the meshes, and this process could use about (\d+) MiB more)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path output = dir / c.output;
        const std::string args = meshes + c.options + " --out-normal " + quoted(output);

        const fs::path trace = dir / "trace.txt";
        fs::remove(trace);
        const kr::test::Outcome free_run = kr::test::run_korrin(args, "KORRIN_MEMTRACE=" + quoted(trace));
        ASSERT_EQ(free_run.code, 0) << free_run.err;
        const uint64_t peak = traced_peak_mib(trace);
        ASSERT_GT(peak, 0u);
        fs::remove(output);

        // What the group holds when the bake checks (the mesh files' pages read into it among
        // them) varies from run to run on a busy machine, so the limit from which the bake is
        // admitted is taken from two refusals: the one with the least held for the row below,
        // the one with the most for the row above.
        std::string skip;
        uint64_t need = 0, least_held = UINT64_MAX, most_held = 0;
        for (int probe_run = 0; probe_run < 2; ++probe_run) {
            const kr::test::Outcome probe = bake_in_group(kProbeMiB, args, &skip);
            if (!skip.empty()) GTEST_SKIP() << skip;
            std::smatch m;
            ASSERT_TRUE(std::regex_search(probe.err, m, refusal)) << probe.err;
            const uint64_t room = std::stoull(m[2]);
            ASSERT_LT(room, kProbeMiB);
            need = std::stoull(m[1]);
            least_held = std::min(least_held, kProbeMiB - room);
            most_held = std::max(most_held, kProbeMiB - room);
        }
        const uint64_t admitted_from = most_held + need;

        expect_refused_below_and_finished_above(least_held + need - kMarginMiB, admitted_from + kMarginMiB, args,
                                                output, &skip);
        fs::remove(output);

        EXPECT_LE(admitted_from * 3, (peak + kMarginMiB) * 4) << "admitted from " << admitted_from << " MiB, peak "
                                                             << peak << " MiB";
    }
}

// A high mesh of two million triangles, whose Embree build passes its size and device by some
// 40 MiB: with a room just below the bake's need the bake is refused, with one just above it
// finishes, where the build was counted at the tracer's size and the kernel ended the bake a
// few MiB above what it stated. With large PNG maps the padding and the writing come after the
// tracer is gone and take its memory, and they are what the first check counts for a high mesh
// of 180,000 triangles: the checks made while the tracer is held (the stacked triangles'
// search) count them less what it gives back, where they were refused for a room the tracer's
// own memory filled.
TEST(NormalBakeAdmission, AHighMeshOfMillionsOfTrianglesIsBuiltWithinItsNeed) {
    const kr::test::TempFolder dir("korrin_bake_admission_large");
    std::ofstream(dir / "low.obj") << "v 0 0 0.001\nv 1 0 0.001\nv 1 1 0.001\nv 0 1 0.001\n"
                                      "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nf 1/1 2/2 3/3\nf 1/1 3/3 4/4\n";
    struct Case {
        const char* name;
        int grid;  // the high mesh: a grid of grid x grid quads
        std::string options;
        const char* output;
        uint64_t probe_mib;  // the high mesh's read fits in a group of this size, the bake does not
    };
    const Case cases[] = {
        {"two million triangles, a small map", 1000, "--size 16", "n.exr", 200},
        {"180,000 triangles, large PNG maps", 300, "--size 2048 --out-opacity " + quoted(dir / "o.png"), "n.png", 60},
    };
    constexpr uint64_t kMarginMiB = 6;
    const std::regex refusal(R"(it needs about (\d+) MiB besides the meshes, and this process could use about (\d+) MiB more)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kr::test::write_grid_glb(dir / "high.glb", c.grid);
        const fs::path output = dir / c.output;
        const std::string args = "--low " + quoted(dir / "low.obj") + " --high " + quoted(dir / "high.glb") +
                                 " --threads 2 " + c.options + " --out-normal " + quoted(output);
        std::string skip;
        const kr::test::Outcome probe = bake_in_group(c.probe_mib, args, &skip);
        if (!skip.empty()) GTEST_SKIP() << skip;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(probe.err, m, refusal)) << probe.err;
        const uint64_t need = std::stoull(m[1]), room = std::stoull(m[2]);
        const uint64_t admitted_from = c.probe_mib - room + need;

        expect_refused_below_and_finished_above(admitted_from - kMarginMiB, admitted_from + kMarginMiB, args, output,
                                                &skip);
        fs::remove(output);
    }
}

}  // namespace
