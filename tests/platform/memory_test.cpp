/*
 * Checks how memory figures are parsed from /proc-style text, how a cgroup's limit and usage are
 * worked out, and how limits turn into a heap count. The cgroup tests build a small imitation of
 * the cgroup mount and the /proc files in a temporary folder and pass those paths to the reader,
 * so the machine's real limits play no part. Tables of cases cover both cgroup versions, with
 * expected values in bytes. The parsers and the heap count are called directly with text or
 * numbers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/memory.h"
#include "platform/os.h"

namespace fs = std::filesystem;

namespace {

// A temporary folder that stands in for the cgroup mount and the /proc files, removed when it goes
// out of scope. The root's name depends on the process and the running test, not on the object, so
// two trees alive at once in one test would share a folder and the first destroyed would delete
// the other's files. That is why each scenario has its own block or loop pass.
struct Tree {
    fs::path root;
    Tree() {
        root = fs::temp_directory_path() / ("korrin_cgroup_" + std::to_string(kr::platform::process_id()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run that was cut short may have left under the same process
        // number, since a stale limit file would change the result.
        fs::remove_all(root);
        fs::create_directories(root);
    }
    ~Tree() { fs::remove_all(root); }
    // Takes a path relative to the root, makes its parent folders and replaces the file if it is
    // there. An absolute path would drop the root, as the / operator of a path does.
    void file(const fs::path& rel, const std::string& text) const {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel) << text;
    }
};

TEST(Meminfo, AvailablePlusSwapFree) {
    // 2048 kB available and 1024 kB of free swap give 3072 kB; MemTotal is not counted.
    EXPECT_EQ(kr::platform::parse_available_commit("MemTotal: 100 kB\nMemAvailable:    2048 kB\nSwapFree: 1024 kB\n"),
              3072u * 1024u);
    EXPECT_EQ(kr::platform::parse_available_commit("garbage"), 0u);
    // Private memory is RssAnon plus VmSwap, 300 + 20 = 320 kB; the peak is VmHWM alone. The tab
    // and the runs of spaces check that the parser accepts the padding.
    const auto [priv, peak] = kr::platform::parse_private_and_peak("VmHWM:\t  900 kB\nVmRSS: 500 kB\nRssAnon:  300 kB\nVmSwap: 20 kB\n");
    EXPECT_EQ(priv, 320u * 1024u);
    EXPECT_EQ(peak, 900u * 1024u);
    // Resident bytes here also count what was swapped out: VmRSS 500 + VmSwap 20 = 520 kB.
    EXPECT_EQ(kr::platform::parse_resident_bytes("VmHWM:\t  900 kB\nVmRSS: 500 kB\nRssAnon:  300 kB\nVmSwap: 20 kB\n"),
              520u * 1024u);
}

TEST(Cgroup, V2AndV1Limits) {
    {
        Tree t;
        t.file("self", "0::/user.slice/job\n");
        // The v2 trees have this file at the top of the mount and the v1 trees do not.
        t.file("fs/cgroup.controllers", "memory\n");
        t.file("fs/user.slice/job/memory.max", "1073741824\n");
        t.file("fs/user.slice/job/memory.current", "536870912\n");
        t.file("fs/user.slice/job/memory.stat", "anon 100\ninactive_file 134217728\nactive_file 5\n");
        const auto m = kr::platform::read_cgroup_memory(t.root / "fs", t.root / "self");
        EXPECT_TRUE(m.limited);
        EXPECT_EQ(m.limit, 1073741824u);
        // Both file lists come off the usage, inactive and active, while the 100 anonymous bytes
        // stay in: 536870912 - 134217728 - 5 = 402653179.
        EXPECT_EQ(m.usage, 536870912u - 134217728u - 5u);
    }
    {
        Tree t;  // v2 without a limit
        t.file("self", "0::/\n");
        t.file("fs/cgroup.controllers", "memory\n");
        t.file("fs/memory.max", "max\n");
        t.file("fs/memory.current", "5\n");
        EXPECT_FALSE(kr::platform::read_cgroup_memory(t.root / "fs", t.root / "self").limited);
    }
    {
        Tree t;  // v1; the container sees its own cgroup mounted as the root
        // The memory line is not the first one, so it has to be found by its controller name. No
        // folder docker/abc exists under the mount, so the figures must come from the mount's
        // root.
        t.file("self", "12:cpu,cpuacct:/x\n9:memory:/docker/abc\n");
        t.file("fs/memory/memory.limit_in_bytes", "2147483648\n");
        t.file("fs/memory/memory.usage_in_bytes", "1000\n");
        const auto m = kr::platform::read_cgroup_memory(t.root / "fs", t.root / "self");
        EXPECT_TRUE(m.limited);
        EXPECT_EQ(m.limit, 2147483648u);
        // Without a memory.stat there is nothing to take off, so the raw usage stands and the
        // query still counts as a success.
        EXPECT_EQ(m.usage, 1000u);
    }
    {
        Tree t;  // v1 "unlimited" is a huge number
        t.file("self", "9:memory:/\n");
        // This is 2^63 - 4096, the largest signed 64-bit value rounded down to a 4096-byte page,
        // which v1 reports when no limit is set.
        t.file("fs/memory/memory.limit_in_bytes", "9223372036854771712\n");
        t.file("fs/memory/memory.usage_in_bytes", "1000\n");
        EXPECT_FALSE(kr::platform::read_cgroup_memory(t.root / "fs", t.root / "self").limited);
    }
    {
        Tree t;  // unreadable usage: the limits are unknown, not an error
        t.file("self", "0::/\n");
        t.file("fs/cgroup.controllers", "memory\n");
        t.file("fs/memory.max", "1000000\n");
        const auto m = kr::platform::read_cgroup_memory(t.root / "fs", t.root / "self");
        EXPECT_FALSE(m.limited);
        // The flag separates a limit that was found but could not be weighed against a usage from
        // a plain absence of limits, as in the next block.
        EXPECT_TRUE(m.query_failed);
    }
    {
        Tree t;  // nothing there at all
        const auto m = kr::platform::read_cgroup_memory(t.root / "fs", t.root / "missing");
        EXPECT_FALSE(m.limited);
        EXPECT_FALSE(m.query_failed);
    }
}

// The room is the least over the own group and every ancestor: a limit on a parent binds while
// the own group says "max", and with limits on both the one with less room left wins.
TEST(Cgroup, TightestRoomOverTheAncestors) {
    // One hierarchy and the reading expected from it. The limit and usage are both those of the
    // group with the least room, not a mix of levels, and are zero when no limit applies.
    struct Case {
        const char* name;
        bool v2;
        std::vector<std::pair<std::string, std::string>> files;  // under fs/
        bool limited;
        uint64_t limit, usage;
    };
    // Both lines name the same nested group, so the v1 and v2 rows walk the same chain: job,
    // runner, ci and the mount's root.
    const std::string v1 = "4:memory:/ci/runner/job\n";
    const std::string v2 = "0::/ci/runner/job\n";
    // Room is limit less usage. Where the parent wins, it has 500000000 - 450000000 = 50000000
    // left against 800000000 in the own group; where the own group wins, it has 50000000 against
    // 200000000. A level's reclaimable file pages come off first: 200000000 - 1000000 = 199000000
    // for the grandparent. Usage above a limit is reported as it is, 5000 against 1000, so a
    // caller that subtracts must guard against wrap. With no v1 parents to read,
    // hierarchical_memory_limit supplies the limit and the usage is 120000000 - 20000000.
    const std::vector<Case> cases = {
        {"v2 limit on the own group", true,
         {{"ci/runner/job/memory.max", "1000000"}, {"ci/runner/job/memory.current", "400000"},
          {"ci/runner/memory.max", "max"}, {"ci/memory.max", "max"}},
         true, 1000000, 400000},
        {"v2 limit on a grandparent only", true,
         {{"ci/runner/job/memory.max", "max"}, {"ci/runner/job/memory.current", "100"},
          {"ci/runner/memory.max", "max"}, {"ci/memory.max", "314572800"}, {"ci/memory.current", "200000000"},
          {"ci/memory.stat", "anon 1\ninactive_file 1000000\n"}},
         true, 314572800, 199000000},
        {"v2 limits on both, the parent's room is smaller", true,
         {{"ci/runner/job/memory.max", "900000000"}, {"ci/runner/job/memory.current", "100000000"},
          {"ci/runner/memory.max", "500000000"}, {"ci/runner/memory.current", "450000000"}},
         true, 500000000, 450000000},
        {"v2 limits on both, the own room is smaller", true,
         {{"ci/runner/job/memory.max", "200000000"}, {"ci/runner/job/memory.current", "150000000"},
          {"ci/runner/memory.max", "500000000"}, {"ci/runner/memory.current", "300000000"}},
         true, 200000000, 150000000},
        {"v2 no limit anywhere", true,
         {{"ci/runner/job/memory.max", "max"}, {"ci/runner/memory.max", "max"}, {"ci/memory.max", "max"}},
         false, 0, 0},
        {"v2 used beyond a parent's limit leaves no room", true,
         {{"ci/runner/job/memory.max", "max"}, {"ci/runner/memory.max", "1000"}, {"ci/runner/memory.current", "5000"}},
         true, 1000, 5000},
        {"v1 limit on the own group", false,
         {{"memory/ci/runner/job/memory.limit_in_bytes", "1000000"},
          {"memory/ci/runner/job/memory.usage_in_bytes", "400000"},
          {"memory/ci/runner/memory.limit_in_bytes", "9223372036854771712"},
          {"memory/memory.limit_in_bytes", "9223372036854771712"}},
         true, 1000000, 400000},
        {"v1 limit on a parent only", false,
         {{"memory/ci/runner/job/memory.limit_in_bytes", "9223372036854771712"},
          {"memory/ci/runner/job/memory.usage_in_bytes", "1000"},
          {"memory/ci/runner/memory.limit_in_bytes", "314572800"},
          {"memory/ci/runner/memory.usage_in_bytes", "250000000"},
          {"memory/ci/runner/memory.stat", "total_inactive_file 50000000\n"}},
         true, 314572800, 200000000},
        {"v1 limits on both, the parent's room is smaller", false,
         {{"memory/ci/runner/job/memory.limit_in_bytes", "900000000"},
          {"memory/ci/runner/job/memory.usage_in_bytes", "100000000"},
          {"memory/ci/memory.limit_in_bytes", "500000000"},
          {"memory/ci/memory.usage_in_bytes", "450000000"}},
         true, 500000000, 450000000},
        {"v1 parents not mounted: the hierarchical limit against the own usage", false,
         {{"memory/memory.limit_in_bytes", "9223372036854771712"},
          {"memory/memory.usage_in_bytes", "120000000"},
          {"memory/memory.stat", "cache 5\nhierarchical_memory_limit 314572800\ntotal_inactive_file 20000000\n"}},
         true, 314572800, 100000000},
        {"v1 no limit anywhere", false,
         {{"memory/ci/runner/job/memory.limit_in_bytes", "9223372036854771712"},
          {"memory/ci/runner/job/memory.usage_in_bytes", "1000"},
          {"memory/ci/runner/job/memory.stat", "hierarchical_memory_limit 9223372036854771712\n"},
          {"memory/memory.limit_in_bytes", "9223372036854771712"}},
         false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        // The v1 file gets a cpu line first, so taking the first line instead of the memory one
        // would fail.
        t.file("self", c.v2 ? v2 : "12:cpu:/x\n" + v1);
        if (c.v2) t.file("fs/cgroup.controllers", "memory\n");
        for (const auto& [path, text] : c.files) t.file(fs::path("fs") / path, text + "\n");
        const auto m = kr::platform::read_cgroup_memory(t.root / "fs", t.root / "self");
        // Several rows leave out the usage file of a group without a limit, or all files of a
        // level in between; neither may count as a failed query.
        EXPECT_FALSE(m.query_failed);
        EXPECT_EQ(m.limited, c.limited);
        EXPECT_EQ(m.limit, c.limit);
        EXPECT_EQ(m.usage, c.usage);
    }
}

// What a group's usage holds that the kernel takes back at its limit: its clean page cache,
// active or inactive, but no page that is shared memory (which is on neither file list),
// mapped by a process, dirty or under writeback. The figures are those memory.stat gives for
// such a group; the usage left is the current usage less the clean pages alone, which the
// reading gives beside it.
TEST(Cgroup, CleanPageCacheIsRoomAndNothingElse) {
    constexpr uint64_t kMiB = uint64_t(1) << 20;
    // The stat text and the two figures are in MiB so that rows stay readable; they are scaled
    // when the files are written.
    struct Case {
        const char* name;
        const char* stat;       // v2 keys; the v1 rows use the same figures under total_ keys
        uint64_t own_shmem;     // the process's RssShmem, in MiB
        uint64_t clean;         // the pages taken back, in MiB
    };
    // The expected figure is the two file lists less dirty, writeback and mapped pages, never
    // below zero. The process's own shared memory is first taken off the mapped count, since it is
    // on neither list. For the last row that is 120 + 80 - 25 - 15 - 5 = 155. With 200 mapped and
    // 200 of its own shared memory, nothing mapped is left to take off and all 100 count; with
    // none of its own, 100 - 200 stops at 0. In the row with 300 of its own but 40 mapped, the
    // excess adds nothing: 100 - 10 = 90.
    const Case cases[] = {
        {"a file read once: inactive pages", "anon 10\nfile 100\ninactive_file 100\nactive_file 0\n", 0, 100},
        {"a file read twice: active pages", "anon 10\nfile 100\ninactive_file 0\nactive_file 100\n", 0, 100},
        {"shared memory sits on no file list", "anon 10\nfile 100\nshmem 100\ninactive_file 0\nactive_file 0\n", 0, 0},
        {"dirty pages", "file 100\ninactive_file 100\nactive_file 0\nfile_dirty 60\n", 0, 40},
        {"pages under writeback", "file 100\ninactive_file 70\nactive_file 30\nfile_writeback 100\n", 0, 0},
        {"mapped pages, such as the code that runs", "file 100\ninactive_file 20\nactive_file 80\nfile_mapped 30\n",
         0, 70},
        {"the process's own mapped shared memory beside a file's pages",
         "file 300\nshmem 200\ninactive_file 100\nactive_file 0\nfile_mapped 200\n", 200, 100},
        {"mapped shared memory of another process errs towards less",
         "file 300\nshmem 200\ninactive_file 100\nactive_file 0\nfile_mapped 200\n", 0, 0},
        {"more of the process's shared memory than the group maps",
         "file 140\nshmem 40\ninactive_file 100\nactive_file 0\nfile_mapped 40\nfile_dirty 10\n", 300, 90},
        {"every kind at once",
         "anon 50\nfile 260\nshmem 60\ninactive_file 120\nactive_file 80\nfile_mapped 25\nfile_dirty 15\n"
         "file_writeback 5\n",
         0, 155},
    };
    // Renames v2 keys to their v1 totals. A table is needed because the names do not just gain a
    // prefix: file_mapped becomes total_mapped_file. Keys outside the table, such as anon and
    // file, pass through unchanged.
    const auto v1_keys = [](std::string text) {
        const std::pair<const char*, const char*> names[] = {
            {"inactive_file", "total_inactive_file"}, {"active_file", "total_active_file"},
            {"file_mapped", "total_mapped_file"},     {"file_dirty", "total_dirty"},
            {"file_writeback", "total_writeback"},    {"shmem", "total_shmem"}};
        std::string out, line;
        std::istringstream in(text);
        while (std::getline(in, line)) {
            // The space after the key makes the match cover the whole key, not just its beginning.
            // A renamed line starts with total_, which no v2 name here does, so it cannot be
            // renamed twice.
            for (const auto& [v2, v1] : names)
                if (line.rfind(std::string(v2) + " ", 0) == 0) line = v1 + line.substr(std::strlen(v2));
            out += line + "\n";
        }
        return out;
    };
    // memory.stat gives bytes; the rows give MiB.
    const auto in_bytes = [&](const std::string& text) {
        std::string out, line;
        std::istringstream in(text);
        while (std::getline(in, line)) {
            const size_t space = line.find(' ');
            // Keeps the key with its space and scales the number: "file_dirty 60" becomes
            // "file_dirty 62914560". A line without a number would make stoull throw.
            out += line.substr(0, space + 1) + std::to_string(std::stoull(line.substr(space + 1)) * kMiB) + "\n";
        }
        return out;
    };
    // The usage must exceed the largest clean figure in the table, 155 MiB, or the expected usage
    // below would wrap.
    constexpr uint64_t kLimit = 1024 * kMiB, kUsage = 400 * kMiB;
    for (const Case& c : cases) {
        for (const bool v2 : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (v2 ? ", v2" : ", v1"));
            Tree t;
            // The status file gives kB, so the row's MiB are multiplied by 1024: 200 becomes
            // 204800 kB. Passing this file to the reader keeps the result independent of what the
            // test process itself has mapped.
            t.file("status", "Name:\tkorrin\nRssAnon:\t  1024 kB\nRssShmem:\t" + std::to_string(c.own_shmem * 1024) +
                                 " kB\n");
            const std::string stat = in_bytes(c.stat);
            if (v2) {
                t.file("self", "0::/job\n");
                t.file("fs/cgroup.controllers", "memory\n");
                t.file("fs/job/memory.max", std::to_string(kLimit) + "\n");
                t.file("fs/job/memory.current", std::to_string(kUsage) + "\n");
                t.file("fs/job/memory.stat", stat);
            } else {
                t.file("self", "4:memory:/job\n");
                t.file("fs/memory/job/memory.limit_in_bytes", std::to_string(kLimit) + "\n");
                t.file("fs/memory/job/memory.usage_in_bytes", std::to_string(kUsage) + "\n");
                // The group's own figures leave out its children; the total_ ones hold them.
                t.file("fs/memory/job/memory.stat", "inactive_file 0\nactive_file 0\n" + v1_keys(stat));
            }
            const auto m = kr::platform::read_cgroup_memory(t.root / "fs", t.root / "self", t.root / "status");
            ASSERT_TRUE(m.limited);
            EXPECT_EQ(m.limit, kLimit);
            // For the row with every kind at once this is 400 - 155 = 245 MiB. Checking the clean
            // figure as well shows that both come from the same deduction.
            EXPECT_EQ(m.usage, kUsage - c.clean * kMiB);
            EXPECT_EQ(m.clean, c.clean * kMiB);
        }
    }
}

TEST(HeapCount, OnePerGibOfTheTighterLimit) {
    constexpr uint64_t kGiB = uint64_t(1) << 30;
    // Both limits are in bytes, and 0 means that the limit is absent, not that no memory is
    // allowed. The smaller limit present is divided by a GiB and rounded down, so 3996 MiB gives
    // 3. The result is then kept between 1 and 64: 330 MiB would round to 0 but gives 1, and 1000
    // GiB gives 64. With neither limit the answer is 0, which lies outside that range and so can
    // be told apart from a real count.
    const struct {
        const char* name;
        uint64_t address, cgroup, heaps;
    } cases[] = {
        {"no limit: the allocator's own count", 0, 0, 0},
        {"a cgroup below a GiB still gets one heap", 0, 330u << 20, 1},
        {"a cgroup of 3.9 GiB", 0, 4 * kGiB - 100 * (uint64_t(1) << 20), 3},
        {"an address limit alone", 8 * kGiB, 0, 8},
        {"the tighter of both", 8 * kGiB, 2 * kGiB, 2},
        {"the tighter of both, the other way", 2 * kGiB, 8 * kGiB, 2},
        {"at most 64", 0, 1000 * kGiB, 64},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kr::platform::heaps_for_limits(c.address, c.cgroup), c.heaps) << c.name;
}

TEST(OsError, SystemTextAndNumber) {
    // The error number is passed in, not read from errno, and stays in the text beside the
    // system's wording.
    EXPECT_EQ(kr::platform::os_error_text(2), "No such file or directory (errno 2)");
}

}  // namespace
