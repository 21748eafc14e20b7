// Runs whose outputs go to a file system that keeps its files in memory (a tmpfs, as /tmp often
// is), inside memory-limited cgroups near the need their refusal states, beside the same runs
// writing to a disk. A tmpfs file's pages are charged to the writer's group and never go back
// while the file exists, so the files a run writes there count as memory it holds from their
// write on: just below its stated need a run is refused before any work (exit 1, no output), just
// above it finishes, and it is never ended by the kernel, on a disk or on a tmpfs. Where the
// files were not counted, the Normal bake, the mesh maps and the transfer were admitted a few
// MiB above a need that left them out and were ended by the kernel as they wrote. A PNG file's
// size is known only once it is deflated: its writer admits it then, so a bake just above its
// stated need is refused there with the writer's message or finishes, and one with room for its
// file finishes. Skipped where the machine does not let the test make a cgroup or a tmpfs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "image/image.h"
#include "image/png.h"
#include "support/limited_cgroup.h"
#include "support/memory_folder.h"
#include "support/run_korrin.h"
#include "support/sphere_pair.h"
#include "support/temp_path.h"

namespace fs = std::filesystem;

namespace {

using kr::test::quoted;

constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kMarginBytes = 8 * kMiB;

struct GroupRun {
    kr::test::Outcome outcome;
    uint64_t peak = 0;  // what the group held at most, tmpfs and page cache included
};

GroupRun run_in_group(uint64_t limit, const std::string& args) {
    const kr::test::LimitedCgroup group(limit);
    if (!group.made()) return {};
    GroupRun r;
    r.outcome = kr::test::run_korrin(args, group.join_shell());
    r.peak = group.peak_bytes();
    return r;
}

// The decimal number right after `before` in `text`, or 0.
uint64_t number_after(const std::string& text, const std::string& before) {
    const size_t at = text.find(before);
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + before.size()));
}

// `text` with every "OUT" the folder `out` (test paths hold no space nor quote).
std::string in_folder(std::string text, const fs::path& out) {
    for (size_t at = text.find("OUT"); at != std::string::npos; at = text.find("OUT", at + 1))
        text.replace(at, 3, out.string());
    return text;
}

struct Row {
    const char* name;
    std::string args;               // OUT stands for the outputs' folder
    std::vector<std::string> outputs;  // the files it writes
    const char* subject;            // its refusal's first words, up to the need
    uint64_t probe_mib;             // a limit far below the need that still lets the inputs be read
};

struct Need {
    uint64_t need = 0;
    uint64_t least_held = UINT64_MAX;  // what the process held when it asked, least and most of
    uint64_t most_held = 0;            // two refusals: it varies on a busy machine
};

// The need and what the process held, from two refusals in a group far below it.
Need probe_need(const Row& row, const std::string& args) {
    Need n;
    for (int probe = 0; probe < 2; ++probe) {
        const GroupRun small = run_in_group(row.probe_mib * kMiB, args);
        EXPECT_EQ(small.outcome.code, 1) << small.outcome.err;
        n.need = number_after(small.outcome.err, row.subject) * kMiB;
        const uint64_t room = number_after(small.outcome.err, "this process could use about ") * kMiB;
        EXPECT_GT(n.need, 0u) << small.outcome.err;
        EXPECT_LT(room, row.probe_mib * kMiB) << small.outcome.err;
        n.least_held = std::min(n.least_held, row.probe_mib * kMiB - room);
        n.most_held = std::max(n.most_held, row.probe_mib * kMiB - room);
    }
    return n;
}

void remove_outputs(const fs::path& folder, const std::vector<std::string>& names) {
    for (const std::string& name : names) fs::remove(folder / name);
}

// Just below the need: refused with the row's message and no output; just above: finished with
// every output, never ended by the kernel. Returns the above run's group peak.
uint64_t expect_refused_below_and_finished_above(const Row& row, const std::string& args, const Need& n,
                                                 const fs::path& out) {
    const GroupRun below = run_in_group(n.least_held + n.need - kMarginBytes, args);
    EXPECT_EQ(below.outcome.code, 1) << below.outcome.err;  // -1: ended by a signal
    EXPECT_NE(below.outcome.err.find(row.subject), std::string::npos) << below.outcome.err;
    for (const std::string& name : row.outputs) EXPECT_FALSE(fs::exists(out / name)) << name;

    const GroupRun above = run_in_group(n.most_held + n.need + kMarginBytes, args);
    EXPECT_EQ(above.outcome.code, 0) << above.outcome.err;
    for (const std::string& name : row.outputs) EXPECT_TRUE(fs::exists(out / name)) << name;
    return above.peak;
}

class MemoryFileOutputs : public ::testing::Test {
protected:
    void SetUp() override {
        {
            const kr::test::LimitedCgroup probe(64 * kMiB);
            if (!probe.made()) GTEST_SKIP() << probe.reason();
        }
        tmpfs_ = std::make_unique<kr::test::MemoryFolder>(dir_ / "tmpfs", 1024);
        if (!tmpfs_->made()) GTEST_SKIP() << tmpfs_->reason();
        fs::create_directories(dir_ / "disk");
        // A machine whose temporary folder is a tmpfs has no disk to compare with here.
        disk_ = !kr::test::on_tmpfs(dir_ / "disk");
        pair_ = kr::test::displaced_sphere_pair(dir_.path());
        low_ = quoted(pair_.low);
        high_ = quoted(pair_.high);
        kr::tex::ImageData noise(1024, 1024, 4, kr::tex::ComponentType::u16);
        uint32_t state = 12345;
        for (uint8_t& b : noise.bytes) {
            state = state * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(state >> 24);
        }
        kr::png::write_file(dir_ / "noise.png", noise.view());
    }

    // Each row on a disk (where the machine has one) and on the tmpfs, where with a room that
    // holds its files it is admitted within a third above the peak of its group, which holds
    // them.
    void run_rows(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            if (disk_) {
                SCOPED_TRACE("on a disk");
                const std::string args = in_folder(row.args, dir_ / "disk");
                expect_refused_below_and_finished_above(row, args, probe_need(row, args), dir_ / "disk");
                remove_outputs(dir_ / "disk", row.outputs);
            }
            SCOPED_TRACE("on a tmpfs");
            const std::string args = in_folder(row.args, tmpfs_->path());
            const Need n = probe_need(row, args);
            const uint64_t peak = expect_refused_below_and_finished_above(row, args, n, tmpfs_->path());
            remove_outputs(tmpfs_->path(), row.outputs);
            EXPECT_LE(n.most_held + n.need, peak / 3 * 4) << "group peak " << peak / kMiB << " MiB";
        }
    }

    const kr::test::TempFolder dir_{"korrin_memory_file_outputs"};
    std::unique_ptr<kr::test::MemoryFolder> tmpfs_;
    bool disk_ = false;
    kr::test::SpherePair pair_;
    std::string low_, high_;
};

TEST_F(MemoryFileOutputs, NormalBakesAreAdmittedWithTheirFiles) {
    const char* subject = "Not enough memory for the Normal bake: it needs about ";
    run_rows({
        {"EXR Normal and Opacity",
         "--low " + low_ + " --high " + high_ + " --threads 2 --size 2048 --out-normal OUT/n.exr --out-opacity OUT/o.exr",
         {"n.exr", "o.exr"}, subject, 40},
        // The live preview file is made whole as the bake starts and stays.
        {"EXR Normal with a live preview of 2048",
         "--low " + low_ + " --high " + high_ +
             " --threads 2 --size 2048 --out-normal OUT/n.exr --preview OUT/p.rgba --preview-size 2048",
         {"n.exr", "p.rgba"}, subject, 40},
    });
}

TEST_F(MemoryFileOutputs, MeshMapsAreAdmittedWithTheirFiles) {
    run_rows({
        {"world normal and position",
         "meshmaps --low " + low_ + " --high " + high_ +
             " --size 2048 --threads 2 --out-world-normal OUT/wn.exr --out-position OUT/p.exr",
         {"wn.exr", "p.exr"}, "Not enough memory for the mesh maps: they need about ", 32},
        // The raw EXR of four float planes comes last, beside its buffer and every map's file.
        {"AO with the raw planes",
         "meshmaps --low " + low_ + " --high " + high_ +
             " --size 1024 --threads 2 --ao-rays 2 --out-ao OUT/ao.exr --out-raw OUT/raw.exr",
         {"ao.exr", "raw.exr"}, "Not enough memory for the mesh maps: they need about ", 32},
    });
}

TEST_F(MemoryFileOutputs, TransfersAreAdmittedWithTheirFiles) {
    const std::string texture = " --texture " + quoted(dir_ / "noise.png");
    const char* subject = "Not enough memory for the texture transfer: it needs about ";
    run_rows({
        {"uv2uv to a texel file with a mask",
         "transfer --mode uv2uv --target " + low_ + " --source-uvs " + low_ + " --size 2048 --threads 2" + texture +
             " --out OUT/t.krt --out-mask OUT/m.krt",
         {"t.krt", "m.krt"}, subject, 30},
        // 12 bytes a sub-sample: the dump outgrows the output.
        {"m2m with its hit dump",
         "transfer --mode m2m --target " + low_ + " --high " + low_ + " --size 2048 --threads 2 --backend cpu" +
             texture + " --out OUT/t.krt --dump-hits OUT/h.bin",
         {"t.krt", "h.bin"}, subject, 100},
    });
}

// A PNG Normal map of 4096 on the tmpfs, some tens of MiB once deflated, written on one task
// (whose encoder's figure leaves the least room beside it): its writer admits the file as it
// comes, so a bake just above its stated need finishes or is refused there with the writer's
// message and no output, never ended by the kernel, and one with room for the file beside it
// finishes. Without that, the bake was ended by the kernel as the file grew.
TEST_F(MemoryFileOutputs, APngFileIsAdmittedAsItIsWritten) {
    const Row row{"PNG Normal",
                  "--low " + low_ + " --high " + high_ + " --threads 1 --size 4096 --out-normal OUT/n.png",
                  {"n.png"},
                  "Not enough memory for the Normal bake: it needs about ",
                  60};
    const std::string args = in_folder(row.args, tmpfs_->path());
    const kr::test::Outcome free_run = kr::test::run_korrin(args);
    ASSERT_EQ(free_run.code, 0) << free_run.err;
    const uint64_t file = fs::file_size(tmpfs_->path() / "n.png");
    fs::remove(tmpfs_->path() / "n.png");
    ASSERT_GT(file, 2 * kMarginBytes) << "the map deflates too well to show anything";

    const Need n = probe_need(row, args);
    const GroupRun above = run_in_group(n.most_held + n.need + kMarginBytes, args);
    if (above.outcome.code == 1) {
        EXPECT_NE(above.outcome.err.find("Not enough memory for writing " + tmpfs_->path().string() +
                                         "/n.png: its file, kept in memory by its file system, and its encoder "
                                         "need about "),
                  std::string::npos)
            << above.outcome.err;
        EXPECT_FALSE(fs::exists(tmpfs_->path() / "n.png"));
    } else {
        EXPECT_EQ(above.outcome.code, 0) << above.outcome.err;  // -1: ended by a signal
    }
    fs::remove(tmpfs_->path() / "n.png");

    // The writer holds its encoder beside the file: a few tasks' rows, tables and deflated chunks.
    const GroupRun roomy = run_in_group(n.most_held + n.need + kMarginBytes + file + 48 * kMiB, args);
    EXPECT_EQ(roomy.outcome.code, 0) << roomy.outcome.err;
    EXPECT_TRUE(fs::exists(tmpfs_->path() / "n.png"));
}

// Outputs written on the tmpfs by an earlier run in the same group stay charged to it until they
// are replaced. The room a run measures holds them, so its stated need leaves them out (it is
// the need of a run that replaces nothing), and a few MiB above it beside them the run replaces
// them and finishes.
TEST_F(MemoryFileOutputs, OutputsReplacedOnTheTmpfsAreHeldAlready) {
    const Row row{"EXR Normal and Opacity",
                  "--low " + low_ + " --high " + high_ +
                      " --threads 2 --size 2048 --out-normal OUT/n.exr --out-opacity OUT/o.exr",
                  {"n.exr", "o.exr"},
                  "Not enough memory for the Normal bake: it needs about ",
                  40};
    const std::string args = in_folder(row.args, tmpfs_->path());
    const Need fresh = probe_need(row, args);

    const kr::test::LimitedCgroup group(uint64_t(2) << 30);
    ASSERT_TRUE(group.made()) << group.reason();
    const kr::test::Outcome first = kr::test::run_korrin(args, group.join_shell());
    ASSERT_EQ(first.code, 0) << first.err;
    const auto written = fs::last_write_time(tmpfs_->path() / "n.exr");
    const uint64_t files = fs::file_size(tmpfs_->path() / "n.exr") + fs::file_size(tmpfs_->path() / "o.exr");
    const uint64_t held = group.usage_bytes();
    EXPECT_GE(held, files);

    ASSERT_TRUE(group.set_limit(held + row.probe_mib * kMiB));
    const kr::test::Outcome probe = kr::test::run_korrin(args, group.join_shell());
    EXPECT_EQ(probe.code, 1) << probe.err;
    EXPECT_EQ(number_after(probe.err, row.subject) * kMiB, fresh.need) << probe.err;

    ASSERT_TRUE(group.set_limit(held + fresh.most_held + fresh.need + kMarginBytes));
    const kr::test::Outcome second = kr::test::run_korrin(args, group.join_shell());
    EXPECT_EQ(second.code, 0) << second.err;  // -1: ended by a signal
    EXPECT_NE(fs::last_write_time(tmpfs_->path() / "n.exr"), written);
    remove_outputs(tmpfs_->path(), row.outputs);
}

}  // namespace
