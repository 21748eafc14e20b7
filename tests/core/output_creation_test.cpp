#include "core/output_creation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/paths.h"
#include "core/staged_file.h"
#include "support/temp_path.h"

namespace fs = std::filesystem;
using kr::NamedPath;
using kr::OutputFile;

namespace {

struct Folder {
    kr::test::TempFolder temp{"korrin_creation"};
    const fs::path& dir = temp.path();
    Folder() {
        std::ofstream(dir / "file.txt") << "a file\n";
        std::ofstream(dir / "old.exr") << "old map\n";
        fs::create_symlink(dir / "loop", dir / "loop");
        // Named as a dead run's temporary file of old.exr: only a writer that writes sweeps it.
        std::ofstream(dir / ("old.exr." + dead_process() + "-0.tmp")) << "not the check's to remove\n";
        fs::create_directory(dir / "keep");
        fs::permissions(dir / "keep", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    // The id of a process that has ended and been reaped.
    static std::string dead_process() {
        static const pid_t child = [] {
            const pid_t pid = ::fork();
            if (pid == 0) ::_exit(0);
            int status = 0;
            ::waitpid(pid, &status, 0);
            return pid;
        }();
        return std::to_string(child);
    }
    // The folder the user made, as it was: its inode and mode.
    std::pair<uint64_t, unsigned> keep() const {
        struct stat status {};
        if (::stat((dir / "keep").c_str(), &status) != 0) return {0, 0};
        return {static_cast<uint64_t>(status.st_ino), static_cast<unsigned>(status.st_mode)};
    }
    std::set<std::string> tree() const {
        std::set<std::string> all;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            std::string entry = e.path().lexically_relative(dir).string();
            if (!e.is_symlink() && e.is_regular_file()) {
                std::ifstream in(e.path(), std::ios::binary);
                entry.push_back('=');
                entry.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
            all.insert(entry);
        }
        return all;
    }
};

std::string refusal(const std::vector<NamedPath>& outputs) {
    try {
        kr::check_outputs_creatable(outputs);
        return "";
    } catch (const kr::Error& e) {
        return e.what();
    }
}

std::string refusal(const NamedPath& output) { return refusal(std::vector<NamedPath>{output}); }

}  // namespace

// Each output is made as its writer makes it and removed again: a refusal names what failed,
// and whatever the answer, the folder holds what it held before, a dead run's temporary file
// beside an old map included.
TEST(OutputCreation, MakesEachOutputAsItsWriterWouldAndLeavesNothing) {
    Folder f;
    const fs::path in_file = f.dir / "file.txt";
    const std::string failure = "cannot write the report file: ";
    // The folder's own limit on a name, as its file system states it.
    const long name_max = ::pathconf(f.dir.c_str(), _PC_NAME_MAX);
    ASSERT_GT(name_max, 0);
    const std::string longest(static_cast<size_t>(name_max), 'x');
    struct Case {
        const char* name;
        NamedPath output;
        std::string refusal;  // empty: passes
    };
    const std::vector<Case> cases = {
        {"a new map in folders not made yet", {"--out", f.dir / "a" / "b" / "n.exr"}, ""},
        {"over an old map", {"--out", f.dir / "old.exr"}, ""},
        {"a map whose folder would be made under a file", {"--out", in_file / "sub" / "n.exr"},
         "cannot create the folder " + (in_file / "sub").string() + " for " + (in_file / "sub" / "n.exr").string() +
             ": Not a directory (errno 20)"},
        {"a map whose name is too long for its folder", {"--out", f.dir / (longest + 'x')},
         "cannot create " + (f.dir / (longest + 'x')).string() + ": File name too long (errno 36)"},
        {"a name just within the limit", {"--out", f.dir / longest}, ""},
        {"a report in a folder not made yet",
         {"--report", f.dir / "gone" / "r.json", true, OutputFile::staged_in_folder, failure + "r"},
         failure + "r: No such file or directory (errno 2)"},
        {"a report at a link that loops",
         {"--report", f.dir / "loop", true, OutputFile::staged_in_folder, failure + "loop"},
         failure + "loop: Too many levels of symbolic links (errno 40)"},
        {"a report into standard output", {"--report", "/dev/stdout", true, OutputFile::staged_in_folder, failure}, ""},
        {"a preview over an old file", {"--preview", f.dir / "old.exr", false, OutputFile::in_place, "p"}, ""},
        {"a preview in a folder not made yet",
         {"--preview", f.dir / "gone" / "p.rgba", false, OutputFile::in_place, "cannot write the preview file"},
         "cannot write the preview file: No such file or directory (errno 2)"},
    };
    const std::set<std::string> before = f.tree();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(c.output), c.refusal);
        EXPECT_EQ(f.tree(), before);
    }
}

// A preview is written where it stands: an old one the caller may not write is refused, though
// its folder takes new files.
TEST(OutputCreation, APreviewThatCannotBeOpenedForWritingIsRefused) {
    if (::geteuid() == 0) GTEST_SKIP() << "root opens any file for writing";
    Folder f;
    fs::permissions(f.dir / "old.exr", fs::perms::owner_read);
    const NamedPath preview{"--preview", f.dir / "old.exr", false, OutputFile::in_place, "no preview"};
    EXPECT_EQ(refusal(preview), "no preview: Permission denied (errno 13)");
    EXPECT_EQ(refusal({"--out", f.dir / "old.exr"}), "");
}

// Outputs checked together. The check removes the folders its own mkdir made and no other,
// whatever the path's text seems to miss: "t/.." is the user's folder once "t" is made, and a
// link leads to a real one; the user's folder keeps its inode and its mode, whether the check
// passes or refuses. A report or a dump goes into a folder that must exist when it is written,
// after the maps: one that a map of the same run makes counts as there. A live preview is
// opened as the bake starts, before any map's folder is made, and does not count it.
TEST(OutputCreation, RemovesOnlyTheFoldersItMadeAndCountsThemForTheOtherOutputs) {
    Folder f;
    fs::create_directory(f.dir / "real");
    fs::create_directory_symlink(f.dir / "real", f.dir / "alias");
    const auto report = [&](const fs::path& path) {
        return NamedPath{"--report", path, true, OutputFile::staged_in_folder, "no report"};
    };
    const NamedPath through_keep{"--out", f.dir / "t" / ".." / "keep" / "n.png"};
    const NamedPath map{"--out", f.dir / "new" / "n.exr"};
    struct Case {
        const char* name;
        std::vector<NamedPath> outputs;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"a map through a missing folder and back into the user's", {through_keep}, ""},
        {"the same, refused for another output", {through_keep, report(f.dir / "file.txt" / "r.json")},
         "no report: Not a directory (errno 20)"},
        {"a map in a new folder inside the user's, spelled through it",
         {{"--out", f.dir / "keep" / "x" / ".." / "y" / "n.exr"}},
         ""},
        {"a map in a new folder behind a link", {{"--out", f.dir / "alias" / "new" / "n.exr"}}, ""},
        {"a report beside a map in a new folder", {map, report(f.dir / "new" / "r.json")}, ""},
        {"a report named before the map",
         {report(f.dir / "new" / "r.json"), {"--out", f.dir / "new" / "deeper" / "n.exr"}},
         ""},
        {"a report in a folder no output makes", {map, report(f.dir / "new" / "other" / "r.json")},
         "no report: No such file or directory (errno 2)"},
        {"a preview beside a map in a new folder",
         {map, {"--preview", f.dir / "new" / "p.rgba", false, OutputFile::in_place, "no preview"}},
         "no preview: No such file or directory (errno 2)"},
    };
    const std::set<std::string> before = f.tree();
    const auto keep = f.keep();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(c.outputs), c.refusal);
        EXPECT_EQ(f.tree(), before);
        EXPECT_EQ(f.keep(), keep);
    }
}

// Runs started together into one new folder: each one's check makes the folder and removes it
// again, and may do so just after another run's check or writer found it there. Every check
// passes and every writer makes its file, however their steps fall (threads stand for the runs:
// the folders are shared alike).
TEST(OutputCreation, ChecksAndWritersSideBySideInOneNewFolder) {
    Folder f;
    const fs::path folder = f.dir / "new" / "deep";
    constexpr int kRounds = 1000;
    std::atomic<int> failures{0};
    std::mutex first_lock;
    std::string first;
    const auto fail = [&](const std::string& message) {
        std::lock_guard<std::mutex> hold(first_lock);
        if (failures++ == 0) first = message;
    };
    const auto check = [&](const std::string& name) {
        for (int round = 0; round < kRounds; ++round) {
            try {
                kr::check_outputs_creatable({{"--out", folder / name}});
            } catch (const kr::Error& e) {
                fail(e.what());
            }
        }
    };
    const auto write = [&](const std::string& name) {
        for (int round = 0; round < kRounds; ++round) {
            try {
                kr::create_parent_folders(folder / name);
                kr::StagingFile file(folder / name, kr::OutputFolders::made_by_writer);
                file.write("map", 3);
            } catch (const kr::Error& e) {
                fail(e.what());
            }
        }
    };
    std::vector<std::thread> runs;
    for (const char* name : {"a.exr", "b.exr", "c.exr"}) runs.emplace_back(check, name);
    for (const char* name : {"d.exr", "e.exr"}) runs.emplace_back(write, name);
    for (std::thread& run : runs) run.join();
    EXPECT_EQ(failures.load(), 0) << first;
}

namespace {

// Another run's steps, put at a fixed point of the one TemporaryFile whose target is `target`:
// at its first `opening` its folder, empty, is removed (another run's check removing the folder
// it made), and, with `made_again`, at its first `found_missing` the folder is made again
// (another run's writer making it before this one looks again).
struct OtherRun {
    fs::path target;
    bool made_again = false;
    bool removed = false;
    bool remade = false;
};
OtherRun g_other_run;

void other_run_steps(kr::FolderStep step, const fs::path& target) {
    OtherRun& run = g_other_run;
    if (target != run.target) return;
    if (step == kr::FolderStep::opening && !run.removed) {
        run.removed = ::rmdir(target.parent_path().c_str()) == 0;
    } else if (step == kr::FolderStep::found_missing && run.made_again && !run.remade) {
        run.remade = ::mkdir(target.parent_path().c_str(), 0755) == 0;
    }
}

}  // namespace

// The runs above with the other run's steps put at fixed points, where the sound answer needs
// the check or the writer to make the folder or look again: the folder removed between its
// making and its open, and, for a check, made again by another run just after that open found
// none, so that the check's own making of the folders makes nothing and cannot tell that the
// folder vanished. Every row passes; the racing runs above meet these orders only now and then.
TEST(OutputCreation, AFolderRemovedBetweenItsMakingAndItsOpenIsMadeAgain) {
    Folder f;
    const fs::path folder = f.dir / "new" / "deep";
    const NamedPath report{"--report", folder / "r.json", true, OutputFile::staged_in_folder, "no report"};
    enum class Run { check, writer };
    struct Case {
        const char* name;
        Run run;
        std::vector<NamedPath> outputs;  // the first is the one whose folder the other run removes
        bool made_again;
    };
    const std::vector<Case> cases = {
        {"a map's check", Run::check, {{"--out", folder / "a.exr"}}, true},
        {"a report's check beside a map that makes its folder", Run::check, {report, {"--out", folder / "a.exr"}},
         true},
        {"a map's writer", Run::writer, {{"--out", folder / "d.exr"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(f.dir / "new", ignored);
        g_other_run = {c.outputs[0].path, c.made_again};
        kr::set_folder_step_hook(other_run_steps);
        std::string failure;
        try {
            if (c.run == Run::check) {
                kr::check_outputs_creatable(c.outputs);
            } else {
                kr::create_parent_folders(c.outputs[0].path);
                kr::StagingFile file(c.outputs[0].path, kr::OutputFolders::made_by_writer);
                file.write("map", 3);
                file.stage().commit();
            }
        } catch (const kr::Error& e) {
            failure = e.what();
        }
        kr::set_folder_step_hook(nullptr);
        EXPECT_TRUE(g_other_run.removed);
        EXPECT_EQ(g_other_run.remade, c.made_again);
        EXPECT_EQ(failure, "");
        if (c.run == Run::writer) {
            std::ifstream in(c.outputs[0].path, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "map");
        }
    }
}
