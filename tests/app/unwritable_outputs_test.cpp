// Outputs that cannot be made are refused before the run's work, by all three commands: the
// meshes named here do not exist, so a run that read anything before its refusal would fail on
// them instead. Nothing the checks make stays behind, and an old file keeps its content.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "image/image.h"
#include "image/png.h"
#include "support/run_korrin.h"
#include "support/temp_path.h"

namespace fs = std::filesystem;
using kr::test::Outcome;
using kr::test::quoted;

namespace {

struct Folder {
    kr::test::TempFolder temp{"korrin_unwritable"};
    const fs::path& dir = temp.path();
    Folder() {
        fs::create_directories(dir / "locked");
        std::ofstream(dir / "file.txt") << "a file, not a folder\n";
        std::ofstream(dir / "locked" / "old.exr") << "old map\n";
        std::ofstream(dir / "read-only.exr") << "kept map\n";
        fs::permissions(dir / "read-only.exr", fs::perms::owner_read);
        // A folder of the user's, with a mode of its own: the check never makes it again.
        fs::create_directory(dir / "keep");
        fs::permissions(dir / "keep", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    // Writable again before the folder is removed, with what it holds.
    ~Folder() {
        std::error_code ignored;
        fs::permissions(dir / "locked", fs::perms::owner_all, ignored);
    }
    std::string at(const std::string& name) const { return quoted(dir / name); }
    // The user's folder as it is: its inode and mode.
    std::pair<uint64_t, unsigned> keep() const {
        struct stat status {};
        if (::stat((dir / "keep").c_str(), &status) != 0) return {0, 0};
        return {static_cast<uint64_t>(status.st_ino), static_cast<unsigned>(status.st_mode)};
    }
    // Every name under the folder, with the content of the regular files.
    std::set<std::string> tree() const {
        std::set<std::string> all;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            std::string entry = e.path().lexically_relative(dir).string();
            if (e.is_regular_file()) {
                std::ifstream in(e.path(), std::ios::binary);
                entry.push_back('=');
                entry.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
            all.insert(entry);
        }
        return all;
    }
};

// The command as an ordinary user when the tests run as root, who may write anywhere; empty
// when they run as one already. Nothing when neither works.
std::string ordinary_user() {
    if (::geteuid() != 0) return "";
    if (::access("/usr/bin/setpriv", X_OK) != 0) return "none";
    return "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups";  // nobody
}

}  // namespace

TEST(UnwritableOutputs, AreRefusedBeforeAnyInputIsRead) {
    Folder f;
    const std::string bake = "--low " + f.at("absent-low.obj") + " --high " + f.at("absent-high.obj") + " --size 8 ";
    const std::string maps = "meshmaps --low " + f.at("absent-low.obj") + " --high " + f.at("absent-high.obj") +
                             " --size 8 ";
    const std::string transfer = "transfer --mode m2m --target " + f.at("absent-low.obj") + " --high " +
                                 f.at("absent-high.obj") + " --size 8 --texture " + f.at("absent.png") + " ";
    const fs::path in_file = f.dir / "file.txt";
    const std::string long_name(300, 'n');
    const auto folder_under_file = [&](const std::string& name) {
        return "cannot create the folder " + (in_file / "sub").string() + " for " + (in_file / "sub" / name).string() +
               ": Not a directory (errno 20)";
    };
    struct Case {
        const char* name;
        std::string args;
        std::string err;  // after "korrin: "
    };
    const std::vector<Case> cases = {
        {"a map whose folder would be made under a file", bake + "--out-normal " + f.at("file.txt/sub/n.exr"),
         folder_under_file("n.exr")},
        {"a PNG map whose name is too long for its folder",
         bake + "--out-normal " + f.at("n.exr") + " --out-opacity " + f.at(long_name + ".png"),
         "cannot create " + (f.dir / (long_name + ".png")).string() + ": File name too long (errno 36)"},
        {"a report in a folder that is a file, after a map in folders not made yet",
         bake + "--out-normal " + f.at("new/deeper/n.exr") + " --report " + f.at("file.txt/r.json"),
         "cannot write the report file: " + (in_file / "r.json").string()},
        {"a preview in a missing folder", bake + "--out-normal " + f.at("n.exr") + " --preview " + f.at("gone/p.rgba"),
         "cannot write the preview file: " + (f.dir / "gone" / "p.rgba").string()},
        // The EXR writer never replaces a file its owner marked read-only, root's run neither.
        {"an EXR map over a read-only file", bake + "--out-normal " + f.at("read-only.exr"),
         "Cannot write EXR \"" + (f.dir / "read-only.exr").string() + "\": the existing file is read-only"},
        {"a mesh map over a read-only file", maps + "--out-ao " + f.at("read-only.exr"),
         "Cannot write EXR \"" + (f.dir / "read-only.exr").string() + "\": the existing file is read-only"},
        {"a mesh map", maps + "--out-ao " + f.at("file.txt/sub/ao.exr"), folder_under_file("ao.exr")},
        {"a mesh-maps report", maps + "--out-ao " + f.at("ao.exr") + " --report " + f.at("gone/r.json"),
         "cannot write the report file: " + (f.dir / "gone" / "r.json").string()},
        {"a transfer output", transfer + "--out " + f.at("file.txt/sub/t.png"), folder_under_file("t.png")},
        {"a transfer mask", transfer + "--out " + f.at("t.png") + " --out-mask " + f.at(long_name + ".png"),
         "cannot create " + (f.dir / (long_name + ".png")).string() + ": File name too long (errno 36)"},
        {"a hit dump", transfer + "--out " + f.at("t.png") + " --dump-hits " + f.at("gone/h.bin"),
         "cannot write the hit dump: " + (f.dir / "gone" / "h.bin").string()},
        // Outputs that can be made: the run goes on to its meshes, and the user's folder that the
        // path passes through ("t/..") is neither removed nor made again.
        {"a map through a missing folder into the user's", bake + "--out-normal " + f.at("t/../keep/n.png"),
         "cannot open mesh file: " + (f.dir / "absent-low.obj").string()},
        {"the same with a report in the user's folder",
         bake + "--out-normal " + f.at("t/../keep/n.png") + " --report " + f.at("keep/r.json"),
         "cannot open mesh file: " + (f.dir / "absent-low.obj").string()},
    };
    const std::set<std::string> before = f.tree();
    const auto keep = f.keep();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = kr::test::run_korrin(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "korrin: " + c.err + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(f.tree(), before);
        EXPECT_EQ(f.keep(), keep);
    }
}

// What ran before the outputs were checked up front runs still: a report or a hit dump in a new
// folder that a map of the same run makes, a map through "t/.." into the user's folder (which
// keeps its inode and mode), and bakes started together into one new folder.
TEST(UnwritableOutputs, OutputsThatRunsWroteBeforeAreWrittenStill) {
    Folder f;
    std::ofstream(f.dir / "low.obj") << "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
                                        "vn 0 0 1\nf 1/1/1 2/2/1 3/3/1\nf 1/1/1 3/3/1 4/4/1\n";
    std::ofstream(f.dir / "high.obj") << "v 0 0 0.01\nv 1 0 0.01\nv 1 1 0.01\nv 0 1 0.01\nvt 0 0\nvt 1 0\nvt 1 1\n"
                                         "vt 0 1\nf 1/1 2/2 3/3\nf 1/1 3/3 4/4\n";
    kr::tex::ImageData texture(4, 4, 3, kr::tex::ComponentType::u8);
    kr::png::write_file(f.dir / "in.png", texture.view());
    const std::string meshes = "--low " + f.at("low.obj") + " --high " + f.at("high.obj") + " --size 8 ";
    struct Case {
        const char* name;
        std::string args;
        std::vector<std::string> written;
    };
    const std::vector<Case> cases = {
        {"a report beside a map", meshes + "--out-normal " + f.at("a/n.png") + " --report " + f.at("a/r.json"),
         {"a/n.png", "a/r.json"}},
        {"a mesh-maps report beside a map",
         "meshmaps " + meshes + "--out-ao " + f.at("b/ao.exr") + " --report " + f.at("b/r.json"),
         {"b/ao.exr", "b/r.json"}},
        {"a hit dump beside a texture",
         "transfer --mode m2m --target " + f.at("low.obj") + " --high " + f.at("high.obj") + " --size 8 --texture " +
             f.at("in.png") + " --out " + f.at("c/o.png") + " --dump-hits " + f.at("c/h.bin"),
         {"c/o.png", "c/h.bin"}},
        {"a map through a missing folder into the user's", meshes + "--out-normal " + f.at("t/../keep/n.png"),
         {"keep/n.png"}},
    };
    const auto keep = f.keep();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = kr::test::run_korrin(c.args);
        EXPECT_EQ(r.code, 0) << r.err;
        for (const std::string& file : c.written) EXPECT_TRUE(fs::is_regular_file(f.dir / file)) << file;
    }
    EXPECT_EQ(f.keep(), keep);

    // Each round starts with no "new": both runs' checks make and remove it while the other's
    // check or writer may be using it.
    const std::string korrin = "'" KORRIN_BINARY "' " + meshes + "--out-normal ";
    std::ofstream(f.dir / "together.sh") << "for round in 1 2 3 4 5 6; do\n  rm -rf " << f.at("new") << "\n  "
                                         << korrin << f.at("new/deep/a.exr") << " >/dev/null & a=$!\n  " << korrin
                                         << f.at("new/deep/b.exr") << " >/dev/null & b=$!\n"
                                         << "  wait $a || exit 1\n  wait $b || exit 1\ndone\n";
    const int together = std::system(("/bin/sh " + f.at("together.sh") + " 2>" + f.at("together.err")).c_str());
    std::ifstream err(f.dir / "together.err");
    EXPECT_EQ(together, 0) << std::string(std::istreambuf_iterator<char>(err), {});
}

// The case as it is met: a folder the user may not write, a map the user wrote there before.
TEST(UnwritableOutputs, AFolderTheUserMayNotWriteIsRefusedBeforeTheBake) {
    const std::string user = ordinary_user();
    if (user == "none") GTEST_SKIP() << "needs setpriv to run as an ordinary user";
    Folder f;
    fs::permissions(f.dir, fs::perms::all);
    fs::permissions(f.dir / "locked", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    if (::geteuid() != 0) fs::permissions(f.dir / "locked", fs::perms::owner_write, fs::perm_options::remove);
    const std::set<std::string> before = f.tree();
    for (const std::string& target : {std::string("locked/old.exr"), std::string("locked/n.exr")}) {
        const Outcome r = kr::test::run_korrin("--low " + f.at("absent-low.obj") + " --high " + f.at("absent-high.obj") +
                                                   " --size 8 --out-normal " + f.at(target),
                                               user);
        EXPECT_EQ(r.code, 1) << target;
        EXPECT_EQ(r.err, "korrin: cannot create " + (f.dir / target).string() + ": Permission denied (errno 13)\n");
        EXPECT_EQ(f.tree(), before);
    }
}
