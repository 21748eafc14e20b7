#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/paths.h"
#include "platform/os.h"

namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("korrin_atomic_" + std::to_string(kr::platform::process_id()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(path), {})); }
};

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AtomicFile, TemporaryNamesAreUniqueAndBesideTheTarget) {
    const fs::path target = "/data/m/a.krc";
    const std::string pid = std::to_string(kr::platform::process_id());
    EXPECT_EQ(kr::temporary_path_for(target, 0).string(), "/data/m/a.krc." + pid + "-0.tmp");
    EXPECT_EQ(kr::temporary_path_for(target, 7).string(), "/data/m/a.krc." + pid + "-7.tmp");
}

// A name near the 255-byte limit keeps as much of itself as fits before the suffix, cut
// between UTF-8 characters, and stays in the target's folder.
TEST(AtomicFile, TemporaryNamesFitTheFileSystemsNameLimit) {
    TempDir dir;
    std::string suffix = ".";
    suffix.append(std::to_string(kr::platform::process_id())).append("-12345.tmp");
    const std::string e_acute = "\xC3\xA9";
    struct Case {
        std::string name;
        std::string kept;  // the part of the name before the suffix
    };
    const std::vector<Case> cases = {
        {"a.exr", "a.exr"},
        {std::string(255 - suffix.size(), 'n'), std::string(255 - suffix.size(), 'n')},
        {std::string(250, 'n') + ".exr", std::string(255 - suffix.size(), 'n')},
        {std::string(255, 'n'), std::string(255 - suffix.size(), 'n')},
        // The cut would fall inside the two bytes of a character: the whole character goes.
        {std::string(254 - suffix.size(), 'n') + e_acute + "x", std::string(254 - suffix.size(), 'n')},
    };
    for (const Case& c : cases) {
        const fs::path temp = kr::temporary_path_for(dir.path / c.name, 12345);
        EXPECT_EQ(temp.parent_path(), dir.path) << c.name.size();
        EXPECT_EQ(temp.filename().string(), c.kept + suffix) << c.name.size();
    }
}

// Targets whose names are valid but leave less room than the suffix needs still write.
TEST(AtomicFile, LongestNamesStillWrite) {
    TempDir dir;
    const fs::path a = dir.path / (std::string(250, 'a') + ".krc");
    const fs::path b = dir.path / (std::string(251, 'b') + ".key");
    {
        kr::AtomicFile f(a);
        f.write("body", 4);
        f.commit();
    }
    kr::write_file_atomic(b, "key");
    EXPECT_EQ(read(a), "body");
    EXPECT_EQ(read(b), "key");
    EXPECT_EQ(dir.entries(), 2u);
}

// Temporary names are predictable; a link planted at the next ones must be stepped over, never
// written through.
TEST(AtomicFile, PlantedLinksAtTemporaryNamesAreNeverFollowed) {
    TempDir dir;
    const fs::path victim = dir.path / "victim";
    std::ofstream(victim) << "precious";
    const fs::path target = dir.path / "mesh.krc";
    uint64_t next = 0;
    {
        kr::AtomicFile probe(target);  // learns where the counter stands; abandoned
        const std::string name = probe.temporary_path().filename().string();
        next = std::stoull(name.substr(name.rfind('-') + 1)) + 1;
    }
    for (uint64_t c = next; c < next + 3; ++c) fs::create_symlink(victim, kr::temporary_path_for(target, c));
    {
        kr::AtomicFile f(target);
        EXPECT_EQ(f.temporary_path(), kr::temporary_path_for(target, next + 3));
        f.write("new", 3);
        f.commit();
    }
    // write_file_atomic's counter is its own and cannot be probed: links at its first names.
    const fs::path key = dir.path / "mesh.key";
    for (uint64_t c = 0; c < 32; ++c) fs::create_symlink(victim, kr::temporary_path_for(key, c));
    kr::write_file_atomic(key, "key text");

    EXPECT_EQ(read(victim), "precious");
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(read(key), "key text");
    EXPECT_FALSE(fs::is_symlink(target) || fs::is_symlink(key));
    EXPECT_TRUE(fs::is_symlink(kr::temporary_path_for(target, next)));
}

TEST(AtomicFile, CommitReplacesAndLeavesNothingElse) {
    TempDir dir;
    const fs::path target = dir.path / "mesh.krc";
    std::ofstream(target) << "old";
    {
        kr::AtomicFile f(target);
        EXPECT_EQ(f.temporary_path().parent_path(), dir.path);
        f.write("new ", 4);
        f.write("", 0);
        f.write("bytes", 5);
        EXPECT_EQ(read(target), "old");  // nothing visible before the commit
        f.commit();
    }
    EXPECT_EQ(read(target), "new bytes");
    EXPECT_EQ(dir.entries(), 1u);
}

TEST(AtomicFile, AbandonedWriteLeavesTargetAndNoTemporary) {
    TempDir dir;
    const fs::path target = dir.path / "mesh.krc";
    std::ofstream(target) << "old";
    try {
        kr::AtomicFile f(target);
        f.write("partial", 7);
        throw std::runtime_error("caller failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(dir.entries(), 1u);
}

TEST(AtomicFile, FailuresNameTheFileAndCleanUp) {
    TempDir dir;
    const fs::path missing = dir.path / "no-such-folder" / "a.krc";
    try {
        kr::AtomicFile f(missing);
        FAIL();
    } catch (const kr::Error& e) {
        const std::string m = e.what();
        EXPECT_EQ(m.rfind(missing.string() + ": could not create the temporary file " + missing.string() + ".", 0), 0u) << m;
    }

    // The target is a non-empty folder: every rename attempt fails, the temporary goes away.
    const fs::path blocked = dir.path / "blocked";
    fs::create_directories(blocked / "inside");
    try {
        kr::AtomicFile f(blocked);
        f.write("x", 1);
        f.commit();
        FAIL();
    } catch (const kr::Error& e) {
        const std::string m = e.what();
        EXPECT_NE(m.find(": could not replace it with the finished temporary file: "), std::string::npos) << m;
        EXPECT_NE(m.find("(errno "), std::string::npos) << m;
    }
    EXPECT_EQ(dir.entries(), 1u);
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
}

// Another run's output check removes the empty folders it made, and may do so just after a
// writer found them there: a writer that makes its folders makes them again, one whose folder
// must exist (a report's) fails as it would have.
TEST(TemporaryFile, AWriterThatMakesItsFoldersMakesThemAgainWhenTheyVanish) {
    TempDir dir;
    const fs::path target = dir.path / "new" / "deep" / "a.exr";
    struct Case {
        kr::OutputFolders folders;
        int error;
    };
    for (const Case& c : {Case{kr::OutputFolders::made_by_writer, 0}, Case{kr::OutputFolders::must_exist, ENOENT}}) {
        kr::create_parent_folders(target);  // the writer's
        fs::remove_all(dir.path / "new");   // the other run's check
        std::atomic<uint64_t> counter{0};
        {
            const kr::TemporaryFile file(target, counter, kr::TemporaryRules{c.folders});
            EXPECT_EQ(file.open_error(), c.error);
        }
        EXPECT_EQ(fs::is_directory(target.parent_path()), c.error == 0);
        EXPECT_FALSE(fs::exists(target));
    }
}

TEST(WriteFileAtomic, WritesReplacesAndReports) {
    TempDir dir;
    const fs::path key = dir.path / "0123456789abcdef.key";
    kr::write_file_atomic(key, "first");
    kr::write_file_atomic(key, "");
    EXPECT_EQ(read(key), "");
    EXPECT_TRUE(fs::exists(key));
    try {
        kr::write_file_atomic(dir.path / "missing" / "x.key", "text");
        FAIL();
    } catch (const kr::Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("cannot write the cache file " + (dir.path / "missing" / "x.key").string() + ".", 0), 0u);
    }
    fs::create_directories(dir.path / "dirkey" / "inside");
    try {
        kr::write_file_atomic(dir.path / "dirkey", "text");
        FAIL();
    } catch (const kr::Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("cannot replace the cache file " + (dir.path / "dirkey").string() + ": ", 0), 0u);
    }
    EXPECT_EQ(dir.entries(), 2u);
}

// A run killed while writing leaves its temporary file; the next write of that target removes
// it once its process is gone, and leaves a live process's temporaries, other targets' and
// names that only look alike.
TEST(AtomicFile, TemporariesOfDeadProcessesGoWhenTheirTargetIsWritten) {
    TempDir dir;
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);  // reaped: no process has this id now
    const std::string dead = std::to_string(child);
    const std::string live = std::to_string(::getppid());
    const std::vector<std::string> kept = {"t.png." + live + "-3.tmp", "u.png." + dead + "-0.tmp",
                                           "t.png." + dead + "-x.tmp", "t.png." + dead + ".tmp",
                                           "xt.png." + dead + "-0.tmp"};
    for (const std::string& name : kept) std::ofstream(dir.path / name) << "kept";
    std::ofstream(dir.path / ("t.png." + dead + "-0.tmp")) << "stale";
    std::ofstream(dir.path / ("t.png." + dead + "-12.tmp")) << "stale";
    kr::write_file_atomic(dir.path / "t.png", "new");
    EXPECT_EQ(read(dir.path / "t.png"), "new");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = kept;
    expected.push_back("t.png");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

}  // namespace
