// Which file systems keep their files in memory: the statfs types of tmpfs and ramfs (also as
// a signed 32-bit field gives ramfs's, whose top bit is set) against those of disks and
// others; and paths on a tmpfs of the test's own, those not made yet under it included,
// against a disk folder, as the kernel's own statfs answers for them.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/os.h"
#include "support/memory_folder.h"
#include "support/temp_path.h"

namespace fs = std::filesystem;

namespace {

TEST(MemoryFileSystem, TypesOfFileSystemsThatKeepFilesInMemory) {
    struct Case {
        const char* name;
        int64_t type;
        bool memory;
    };
    const Case cases[] = {
        {"tmpfs", 0x01021994, true},
        {"ramfs", 0x858458f6, true},
        {"ramfs as a signed 32-bit field", static_cast<int32_t>(0x858458f6u), true},
        {"ext4", 0xEF53, false},
        {"xfs", 0x58465342, false},
        {"btrfs", 0x9123683E, false},
        {"overlay", 0x794c7630, false},
        {"nfs", 0x6969, false},
        {"hugetlbfs, whose files take no write", 0x958458f6, false},
        {"tmpfs's number in the high half", int64_t(0x01021994) | (int64_t(1) << 40), true},
        {"none", 0, false},
    };
    for (const Case& c : cases) EXPECT_EQ(kr::platform::is_memory_file_system_type(c.type), c.memory) << c.name;
}

TEST(MemoryFileSystem, PathsOnATmpfsAndOnADisk) {
    const kr::test::TempFolder dir("korrin_memory_file_system");
    const kr::test::MemoryFolder tmpfs(dir / "tmpfs", 16);
    if (!tmpfs.made()) GTEST_SKIP() << tmpfs.reason();
    std::ofstream(tmpfs / "there.exr") << "x";
    fs::create_directories(dir / "disk");
    const bool disk_is_tmpfs = kr::test::on_tmpfs(dir / "disk");
    struct Case {
        const char* name;
        fs::path path;
        bool memory;
    };
    const Case cases[] = {
        {"a file on the tmpfs", tmpfs / "there.exr", true},
        {"a file not made yet on the tmpfs", tmpfs / "n.exr", true},
        {"a file in folders not made yet on the tmpfs", tmpfs / "a" / "b" / "n.exr", true},
        {"the tmpfs's folder itself", tmpfs.path() / "", true},
        {"a file in the folder the tmpfs is mounted on, through ..", tmpfs / "a" / ".." / "n.exr", true},
        {"a file on the disk", dir / "disk" / "n.exr", disk_is_tmpfs},
        {"a file in folders not made yet on the disk", dir / "disk" / "a" / "b" / "n.exr", disk_is_tmpfs},
        {"/dev/shm", fs::path("/dev/shm") / "n.exr", kr::test::on_tmpfs("/dev/shm")},
        {"the root folder", fs::path("/"), kr::test::on_tmpfs("/")},
        {"an empty path (the working folder)", fs::path(), kr::test::on_tmpfs(fs::current_path())},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kr::platform::memory_backed_file_system(c.path), c.memory) << c.name << ": " << c.path;
}

}  // namespace
