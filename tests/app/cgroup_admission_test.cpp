// The transfer and the mesh maps inside a memory-limited cgroup, at limits just below and just
// above the need their refusal states: below, they are refused before any work (exit 1, no
// output); above, they finish, never ended by the kernel; and what they state is no more than a
// third above what they really held. The transfer's PNG output is noise, so its encoder
// holds the most it ever can; the texture alone takes about 96 MiB to read, which the second
// transfer's small output leaves as the largest part of its need, as does a small low-as-high
// mesh-maps bake that takes it as its normal map, and a larger one whose curvature rays read it
// resampled to the bake's raster. Skipped where the machine does not let the
// test make a cgroup.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "image/png.h"
#include "support/limited_cgroup.h"
#include "support/run_korrin.h"
#include "support/sphere_pair.h"
#include "support/temp_path.h"

namespace fs = std::filesystem;

namespace {

using kr::test::quoted;

constexpr uint64_t kMiB = uint64_t(1) << 20;

struct GroupRun {
    kr::test::Outcome outcome;
    uint64_t peak = 0;         // what the group held at most, page cache included; 0 when unknown
    uint64_t traced_peak = 0;  // the process's own resident peak once it has written, 0 when untraced
};

// The largest resident peak a memory trace recorded (its last line's, as the peak only grows).
uint64_t traced_peak_bytes(const fs::path& trace) {
    std::ifstream in(trace);
    uint64_t peak = 0;
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(" peak_mb=");
        if (at != std::string::npos) peak = std::max<uint64_t>(peak, std::stoull(line.substr(at + 9)) * kMiB);
    }
    return peak;
}

// A run in a group of its own; with a `trace` path it also writes its memory trace there.
GroupRun run_in_group(uint64_t limit, const std::string& args, const fs::path& trace = {}) {
    const kr::test::LimitedCgroup group(limit);
    if (!group.made()) return {};
    GroupRun r;
    if (!trace.empty()) fs::remove(trace);
    r.outcome = kr::test::run_korrin(
        args, group.join_shell() + (trace.empty() ? "" : " KORRIN_MEMTRACE=" + quoted(trace)));
    r.peak = group.peak_bytes();
    if (!trace.empty()) r.traced_peak = traced_peak_bytes(trace);
    return r;
}

// The decimal number right after `before` in `text`, or 0.
uint64_t number_after(const std::string& text, const std::string& before) {
    const size_t at = text.find(before);
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + before.size()));
}

TEST(CgroupAdmission, RunsJustAboveTheirStatedNeedFinishAndJustBelowAreRefused) {
    {
        // Each run makes a group of its own, of the same name; this one only asks whether it can.
        const kr::test::LimitedCgroup probe(64 * kMiB);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    const kr::test::TempFolder dir("korrin_cgroup_admission");
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir.path());
    kr::tex::ImageData noise(2048, 2048, 4, kr::tex::ComponentType::u16);
    uint32_t state = 12345;
    for (uint8_t& b : noise.bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(state >> 24);
    }
    kr::png::write_file(dir.path() / "noise.png", noise.view());
    const std::string low = quoted(pair.low), high = quoted(pair.high);

    struct Case {
        const char* name;
        std::string args;
        fs::path output;
        const char* subject;
        uint64_t small;  // a limit far below the need that still lets the inputs be read
    };
    const Case cases[] = {
        // The low sphere is its own source: its UVs read the texture where the rays land, texel
        // for texel, so the output is noise as well.
        {"transfer to PNG", "transfer --mode m2m --target " + low + " --high " + low +
                                " --size 2048 --filter nearest --backend cpu --threads 2 --texture " +
                                quoted(dir.path() / "noise.png") + " --out " + quoted(dir.path() / "t.png"),
         dir.path() / "t.png", "Not enough memory for the texture transfer: it needs about ", 110 * kMiB},
        // A small output of the same texture: the texture's decode, its file, joined image data
        // and inflated rows held at once, is the largest part of the need, and it is admitted
        // before the texture is read, so a limit far below it is a refusal and never a kill.
        {"transfer of a large texture", "transfer --mode m2m --target " + low + " --high " + low +
                                            " --size 256 --filter nearest --backend cpu --threads 2 --texture " +
                                            quoted(dir.path() / "noise.png") + " --out " + quoted(dir.path() / "s.png"),
         dir.path() / "s.png", "Not enough memory for the texture transfer: it needs about ", 30 * kMiB},
        {"mesh maps AO", "meshmaps --low " + low + " --high " + high +
                             " --size 1024 --threads 2 --ao-rays 2 --out-ao " + quoted(dir.path() / "ao.exr"),
         dir.path() / "ao.exr", "Not enough memory for the mesh maps: they need about ", 32 * kMiB},
        // The noise texture as the low sphere's normal map: its read is most of the need.
        {"mesh maps with a large normal map", "meshmaps --low " + low + " --low-as-high --normal-map " +
                                                  quoted(dir.path() / "noise.png") +
                                                  " --size 256 --threads 2 --ao-rays 2 --out-ao " +
                                                  quoted(dir.path() / "lah.exr"),
         dir.path() / "lah.exr", "Not enough memory for the mesh maps: they need about ", 30 * kMiB},
        // Curvature by rays reads the normal map resampled to the bake's raster, a float image
        // as large as the map's own, which stays beside it for the whole bake.
        {"mesh maps with curvature rays through a large normal map",
         "meshmaps --low " + low + " --low-as-high --normal-map " + quoted(dir.path() / "noise.png") +
             " --size 2048 --threads 2 --ao-rays 1 --curvature-rays 1 --out-ao " + quoted(dir.path() / "lah_ao.exr") +
             " --out-curvature " + quoted(dir.path() / "lah_cv.exr"),
         dir.path() / "lah_cv.exr", "Not enough memory for the mesh maps: they need about ", 30 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The need and the room at a limit far below it; what the process held before it asked
        // is the limit less the room.
        const GroupRun small = run_in_group(c.small, c.args);
        ASSERT_EQ(small.outcome.code, 1) << small.outcome.err;
        const uint64_t need = number_after(small.outcome.err, c.subject) * kMiB;
        const uint64_t room = number_after(small.outcome.err, "this process could use about ") * kMiB;
        ASSERT_GT(need, 0u) << small.outcome.err;
        ASSERT_LT(room, c.small) << small.outcome.err;
        const uint64_t held = c.small - room;

        const GroupRun below = run_in_group(held + need - 8 * kMiB, c.args);
        EXPECT_EQ(below.outcome.code, 1) << below.outcome.err;  // -1: ended by a signal
        EXPECT_NE(below.outcome.err.find(c.subject), std::string::npos) << below.outcome.err;
        EXPECT_FALSE(fs::exists(c.output));

        const GroupRun above = run_in_group(held + need + 8 * kMiB, c.args, dir.path() / "memtrace.txt");
        EXPECT_EQ(above.outcome.code, 0) << above.outcome.err;
        EXPECT_TRUE(fs::exists(c.output));
        fs::remove(c.output);
        // There the run takes its smallest form, and what it held at most is its real need: a
        // limit a third above that must be admitted. The group's peak also holds the page cache
        // of the files the run read and wrote; the process's own peak, traced once it has
        // written, holds none, but holds shared libraries' pages another group was charged
        // for. The smaller of the two is the measure.
        EXPECT_GT(above.traced_peak, 0u) << "the run wrote no memory trace";
        const uint64_t peak = above.peak != 0 ? std::min(above.peak, above.traced_peak) : above.traced_peak;
        EXPECT_LE(held + need, peak / 3 * 4)
            << "group peak " << above.peak / kMiB << " MiB, process peak " << above.traced_peak / kMiB << " MiB";
    }
}

}  // namespace
