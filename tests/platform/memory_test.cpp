#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/memory.h"
#include "platform/os.h"

namespace fs = std::filesystem;

namespace {

struct Tree {
    fs::path root;
    Tree() {
        root = fs::temp_directory_path() / ("korrin_cgroup_" + std::to_string(kr::platform::process_id()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
    }
    ~Tree() { fs::remove_all(root); }
    void file(const fs::path& rel, const std::string& text) const {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel) << text;
    }
};

TEST(Meminfo, AvailablePlusSwapFree) {
    EXPECT_EQ(kr::platform::parse_available_commit("MemTotal: 100 kB\nMemAvailable:    2048 kB\nSwapFree: 1024 kB\n"),
              3072u * 1024u);
    EXPECT_EQ(kr::platform::parse_available_commit("garbage"), 0u);
    const auto [priv, peak] = kr::platform::parse_private_and_peak("VmHWM:\t  900 kB\nVmRSS: 500 kB\nRssAnon:  300 kB\nVmSwap: 20 kB\n");
    EXPECT_EQ(priv, 320u * 1024u);
    EXPECT_EQ(peak, 900u * 1024u);
}

TEST(Cgroup, V2AndV1Limits) {
    {
        Tree t;
        t.file("self", "0::/user.slice/job\n");
        t.file("fs/cgroup.controllers", "memory\n");
        t.file("fs/user.slice/job/memory.max", "1073741824\n");
        t.file("fs/user.slice/job/memory.current", "536870912\n");
        t.file("fs/user.slice/job/memory.stat", "anon 100\ninactive_file 134217728\nactive_file 5\n");
        const auto m = kr::platform::read_cgroup_memory(t.root / "fs", t.root / "self");
        EXPECT_TRUE(m.limited);
        EXPECT_EQ(m.limit, 1073741824u);
        EXPECT_EQ(m.usage, 536870912u - 134217728u);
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
        t.file("self", "12:cpu,cpuacct:/x\n9:memory:/docker/abc\n");
        t.file("fs/memory/memory.limit_in_bytes", "2147483648\n");
        t.file("fs/memory/memory.usage_in_bytes", "1000\n");
        const auto m = kr::platform::read_cgroup_memory(t.root / "fs", t.root / "self");
        EXPECT_TRUE(m.limited);
        EXPECT_EQ(m.limit, 2147483648u);
        EXPECT_EQ(m.usage, 1000u);
    }
    {
        Tree t;  // v1 "unlimited" is a huge number
        t.file("self", "9:memory:/\n");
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
        EXPECT_TRUE(m.query_failed);
    }
    {
        Tree t;  // nothing there at all
        const auto m = kr::platform::read_cgroup_memory(t.root / "fs", t.root / "missing");
        EXPECT_FALSE(m.limited);
        EXPECT_FALSE(m.query_failed);
    }
}

TEST(OsError, SystemTextAndNumber) {
    EXPECT_EQ(kr::platform::os_error_text(2), "No such file or directory (errno 2)");
}

}  // namespace
