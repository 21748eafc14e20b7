#include "platform/made_folders.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_path.h"

namespace fs = std::filesystem;
using kr::platform::MadeFolder;

namespace {

struct Folder {
    kr::test::TempFolder temp{"korrin_made_folders"};
    const fs::path& dir = temp.path();
    Folder() {
        fs::create_directories(dir / "keep");
        fs::create_directories(dir / "real");
        std::ofstream(dir / "file.txt") << "a file\n";
        fs::create_directory_symlink(dir / "real", dir / "alias");
        fs::create_symlink(dir / "nowhere", dir / "dangling");
    }
};

std::vector<std::string> relative(const std::vector<MadeFolder>& made, const fs::path& dir) {
    std::vector<std::string> names;
    for (const MadeFolder& folder : made) names.push_back(folder.path.lexically_relative(dir).string());
    return names;
}

}  // namespace

// Only what the mkdir made counts as made, whatever the path's text seems to miss: "t/.."
// is an existing folder once "t" is made, a link leads to one that exists.
TEST(MadeFolders, CountOnlyWhatTheirOwnMkdirCreated) {
    Folder f;
    struct Case {
        const char* folder;
        int error;
        std::vector<std::string> made;
    };
    const std::vector<Case> cases = {
        {"a/b/c", 0, {"a", "a/b", "a/b/c"}},
        {"t/../keep", 0, {"t"}},
        {"keep/x/../y", 0, {"keep/x", "keep/x/../y"}},
        {"alias/new", 0, {"alias/new"}},
        {"keep", 0, {}},
        {"keep/./", 0, {}},
        {"file.txt/sub", ENOTDIR, {}},
        {"file.txt", ENOTDIR, {}},
        {"dangling/sub", EEXIST, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        std::vector<MadeFolder> made;
        EXPECT_EQ(kr::platform::make_folders(f.dir / c.folder, &made), c.error);
        EXPECT_EQ(relative(made, f.dir), c.made);
        EXPECT_EQ(fs::is_directory(f.dir / c.folder), c.error == 0);
    }
    EXPECT_TRUE(fs::is_directory(f.dir / "real" / "new"));
}

// A made folder goes only while it is the one made and empty: not once a file is in it, nor
// once another folder stands at its name (made while the first still existed, so it cannot
// have the first one's inode).
TEST(MadeFolders, AreRemovedOnlyWhileStillTheOnesMadeAndEmpty) {
    Folder f;
    const auto make = [&](const std::string& name) {
        std::vector<MadeFolder> made;
        EXPECT_EQ(kr::platform::make_folders(f.dir / name, &made), 0);
        EXPECT_EQ(made.size(), 1u);
        return made.empty() ? MadeFolder{} : made.front();
    };
    const MadeFolder empty = make("empty");
    EXPECT_TRUE(kr::platform::remove_made_folder(empty));
    EXPECT_FALSE(fs::exists(f.dir / "empty"));

    const MadeFolder written = make("written");
    std::ofstream(f.dir / "written" / "map.exr") << "a map\n";
    EXPECT_FALSE(kr::platform::remove_made_folder(written));
    EXPECT_TRUE(fs::exists(f.dir / "written" / "map.exr"));

    const MadeFolder replaced = make("replaced");
    fs::rename(f.dir / "replaced", f.dir / "moved");
    fs::create_directory(f.dir / "replaced");
    EXPECT_FALSE(kr::platform::remove_made_folder(replaced));
    EXPECT_TRUE(fs::is_directory(f.dir / "replaced"));

    const MadeFolder linked = make("linked");
    fs::rename(f.dir / "linked", f.dir / "target");
    fs::create_directory_symlink(f.dir / "target", f.dir / "linked");
    EXPECT_FALSE(kr::platform::remove_made_folder(linked));
    EXPECT_TRUE(fs::is_directory(f.dir / "target"));
}

// A folder removed again and again while the walk makes folders below it (a loop of `rm -rf`
// beside the runs): a folder that vanished between the mkdir that met it and the look that
// follows is missing, not in the way. The walk starts again, and a walk that still fails says
// the folder is gone (ENOENT), never that something exists there (EEXIST).
TEST(MadeFolders, AFolderRemovedDuringTheWalkIsNeverReportedAsExisting) {
    Folder f;
    std::atomic<bool> stop{false};
    std::thread remover([&] {
        while (!stop.load()) {
            std::error_code ignored;
            fs::remove_all(f.dir / "new", ignored);
        }
    });
    std::map<int, int> errors;
    for (int round = 0; round < 20000; ++round) ++errors[kr::platform::make_folders(f.dir / "new" / "deep")];
    stop = true;
    remover.join();
    for (const auto& [error, count] : errors)
        EXPECT_TRUE(error == 0 || error == ENOENT) << count << " walks answered " << error;
}
