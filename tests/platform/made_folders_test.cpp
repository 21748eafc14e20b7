#include "platform/made_folders.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/folder_walk.h"
#include "support/deep_folder.h"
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

// The folder a walk found for a file, reached again once other processes have changed the
// folders on its way: through plain folders only, so the new folders the writer made, or a folder
// of the way removed and made again at its name (another run's output check removes the empty
// folders it made), are reached, and a link put on the way is not followed. The walks run in a
// folder whose absolute name is 4,060 characters long, so every name walked passes the
// system's limit on a path as an absolute name.
TEST(MadeFolders, AreReachedAgainOnlyThroughPlainFolders) {
    Folder f;
    const fs::path deep = kr::test::make_deep_folder(f.dir, 4060);
    const kr::test::InFolder in(deep);
    struct Case {
        const char* name;
        const char* path;
        void (*between)();
        int error;
        const char* reached;  // the folder the file goes into, named from here
    };
    const std::vector<Case> cases = {
        {"the new folders made", "new/sub/f", [] { fs::create_directories("new/sub"); }, 0, "new/sub"},
        {"the new folders not made", "new/sub/f", [] {}, ENOENT, nullptr},
        {"a link put where a new folder was to be made", "new/sub/f",
         [] {
             fs::create_directories("other/sub");
             fs::create_directory_symlink("other", "new");
         },
         ENOTDIR, nullptr},
        {"a folder of the way removed and made again", "keep/sub/f",
         [] {
             fs::remove("keep/sub");
             fs::create_directory("keep/sub");
         },
         0, "keep/sub"},
        {"a folder of the way removed, a link put there", "keep/sub/f",
         [] {
             fs::remove("keep/sub");
             fs::create_directory_symlink("../other", "keep/sub");
         },
         ENOTDIR, nullptr},
        {"a folder of the way moved, a link put there", "keep/sub/f",
         [] {
             fs::rename("keep/sub", "moved");
             fs::create_directory_symlink("../other", "keep/sub");
         },
         0, "moved"},
        {"through the user's link, led elsewhere since", "alias/f",
         [] {
             fs::remove("alias");
             fs::create_directory_symlink("other", "alias");
         },
         0, "keep/sub"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"new", "other", "keep", "moved", "alias"}) fs::remove_all(name);
        fs::create_directories("keep/sub");
        fs::create_directory("other");
        fs::create_directory_symlink("keep/sub", "alias");
        kr::platform::PathToBe to_be;
        ASSERT_EQ(kr::platform::path_to_be(c.path, to_be), 0);
        c.between();
        kr::platform::HeldFolder folder;
        std::string name;
        EXPECT_EQ(kr::platform::reach_again(to_be, folder, name), c.error);
        if (!c.reached) continue;
        EXPECT_EQ(name, "f");
        struct stat expected {}, got {};
        ASSERT_EQ(::stat(c.reached, &expected), 0);
        ASSERT_EQ(::fstat(folder.descriptor(), &got), 0);
        EXPECT_EQ(got.st_ino, expected.st_ino);
    }
    // A path that goes down and up again many times holds no more folders than it is deep.
    std::string back_and_forth;
    for (int round = 0; round < 2000; ++round) back_and_forth += "keep/sub/../../";
    kr::platform::PathToBe to_be;
    ASSERT_EQ(kr::platform::path_to_be(back_and_forth + "f", to_be), 0);
    EXPECT_EQ(to_be.way.size(), 1u);
    EXPECT_EQ(to_be.rest, "f");
}
