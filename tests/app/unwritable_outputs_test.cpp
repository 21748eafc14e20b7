// Outputs that cannot be made are refused before the run's work, by all three commands: the
// meshes named here do not exist, so a run that read anything before its refusal would fail on
// them instead. Nothing the checks make stays behind, and an old file keeps its content.
#include <gtest/gtest.h>

#include <fcntl.h>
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
#include "support/deep_folder.h"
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
        fs::create_directories(dir / "keep" / "sub");
        fs::permissions(dir / "keep", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        // A link two folders down: "deep/new/../.." is "keep", not the folder the text suggests.
        fs::create_directory_symlink(dir / "keep" / "sub", dir / "deep");
    }
    // A low and a high mesh the runs could read (a square, and one a little above it), and a
    // texture.
    void add_meshes() const {
        std::ofstream(dir / "low.obj") << "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
                                          "vn 0 0 1\nf 1/1/1 2/2/1 3/3/1\nf 1/1/1 3/3/1 4/4/1\n";
        std::ofstream(dir / "high.obj") << "v 0 0 0.01\nv 1 0 0.01\nv 1 1 0.01\nv 0 1 0.01\nvt 0 0\nvt 1 0\nvt 1 1\n"
                                           "vt 0 1\nf 1/1 2/2 3/3\nf 1/1 3/3 4/4\n";
        kr::tex::ImageData texture(4, 4, 3, kr::tex::ComponentType::u8);
        kr::png::write_file(dir / "in.png", texture.view());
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
    const std::string missing = ": No such file or directory (errno 2)";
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
         "cannot write the report file: " + (in_file / "r.json").string() + ": Not a directory (errno 20)"},
        {"a preview in a missing folder", bake + "--out-normal " + f.at("n.exr") + " --preview " + f.at("gone/p.rgba"),
         "cannot write the preview file: " + (f.dir / "gone" / "p.rgba").string() + missing},
        // No output replaces a file its owner marked read-only, root's run neither.
        {"an EXR map over a read-only file", bake + "--out-normal " + f.at("read-only.exr"),
         "cannot create " + (f.dir / "read-only.exr").string() + ": the existing file is read-only"},
        {"a mesh map over a read-only file", maps + "--out-ao " + f.at("read-only.exr"),
         "cannot create " + (f.dir / "read-only.exr").string() + ": the existing file is read-only"},
        {"a mesh map", maps + "--out-ao " + f.at("file.txt/sub/ao.exr"), folder_under_file("ao.exr")},
        {"a mesh-maps report", maps + "--out-ao " + f.at("ao.exr") + " --report " + f.at("gone/r.json"),
         "cannot write the report file: " + (f.dir / "gone" / "r.json").string() + missing},
        {"a transfer output", transfer + "--out " + f.at("file.txt/sub/t.png"), folder_under_file("t.png")},
        {"a transfer mask", transfer + "--out " + f.at("t.png") + " --out-mask " + f.at(long_name + ".png"),
         "cannot create " + (f.dir / (long_name + ".png")).string() + ": File name too long (errno 36)"},
        {"a hit dump", transfer + "--out " + f.at("t.png") + " --dump-hits " + f.at("gone/h.bin"),
         "cannot write the hit dump: " + (f.dir / "gone" / "h.bin").string() + missing},
        // Outputs that can be made: the run goes on to its meshes, and the user's folder that the
        // path passes through ("t/..") is neither removed nor made again.
        {"a map through a missing folder into the user's", bake + "--out-normal " + f.at("t/../keep/n.png"),
         "cannot open mesh file: " + (f.dir / "absent-low.obj").string() + missing},
        {"the same with a report in the user's folder",
         bake + "--out-normal " + f.at("t/../keep/n.png") + " --report " + f.at("keep/r.json"),
         "cannot open mesh file: " + (f.dir / "absent-low.obj").string() + missing},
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

// Outputs compared by the place each will be written once the missing folders on its way are
// made: an output at an input's place or at another output's, or inside another output's file,
// is refused before anything is read or made, in all three commands. The truth of each row is
// the folder as it stands after the run: every file as it was, and no "new" left behind.
TEST(UnwritableOutputs, OutputsAtOnePlaceThroughNewFoldersAreRefusedBeforeAnyRead) {
    Folder f;
    f.add_meshes();
    const std::string bake = "--low " + f.at("low.obj") + " --high " + f.at("high.obj") + " --size 16 ";
    const std::string maps = "meshmaps " + bake;
    const std::string uv2uv = "transfer --mode uv2uv --target " + f.at("low.obj") + " --source-uvs " +
                              f.at("low.obj") + " --texture " + f.at("in.png") + " --size 16 ";
    const std::string m2m = "transfer --mode m2m --target " + f.at("low.obj") + " --high " + f.at("high.obj") +
                            " --texture " + f.at("in.png") + " --size 16 ";
    const std::string bake_help = "Run korrin --help for the options.\n";
    const std::string maps_help = "Run korrin meshmaps --help for the options.\n";
    const std::string transfer_help = "Run korrin transfer --help for the options.\n";
    const auto at = [&](const std::string& name) { return (f.dir / name).string(); };
    const std::string through = ", which passes through the file that ";
    struct Case {
        std::string args;
        std::string err;  // the whole of standard error
    };
    const std::vector<Case> cases = {
        {bake + "--out-normal " + f.at("new/../low.obj"),
         "korrin: --out-normal and --low name the same file: " + at("new/../low.obj") + "\n" + bake_help},
        {bake + "--out-normal " + f.at("deep/new/../../../low.obj"),
         "korrin: --out-normal and --low name the same file: " + at("deep/new/../../../low.obj") + "\n" + bake_help},
        {uv2uv + "--out " + f.at("new/../in.png"),
         "korrin: --out and --texture name the same file: " + at("new/../in.png") + "\n" + transfer_help},
        {m2m + "--out " + f.at("new/o.png") + " --dump-hits " + f.at("new/../high.obj"),
         "korrin: --dump-hits and --high name the same file: " + at("new/../high.obj") + "\n" + transfer_help},
        {bake + "--out-normal " + f.at("new/n.png") + " --report " + f.at("./new/n.png"),
         "korrin: --report and --out-normal name the same file: " + at("./new/n.png") + "\n" + bake_help},
        {bake + "--out-normal " + f.at("new/n.png") + " --report " + f.at("new/./n.png"),
         "korrin: --report and --out-normal name the same file: " + at("new/./n.png") + "\n" + bake_help},
        {bake + "--out-normal " + f.at("new/n.png") + " --report " + f.at("new/../new/n.png"),
         "korrin: --report and --out-normal name the same file: " + at("new/../new/n.png") + "\n" + bake_help},
        {maps + "--out-ao " + f.at("new/ao.exr") + " --report " + f.at("./new/ao.exr"),
         "korrin: --report and --out-ao name the same file: " + at("./new/ao.exr") + "\n" + maps_help},
        {maps + "--out-ao " + f.at("new/a.exr") + " --out-height " + f.at("new/s/../a.exr"),
         "korrin: --out-height and --out-ao name the same file: " + at("new/s/../a.exr") + "\n" + maps_help},
        {bake + "--out-normal " + f.at("new/../n.png") + " --out-opacity " + f.at("n.png"),
         "korrin: --out-opacity and --out-normal name the same file: " + at("n.png") + "\n" + bake_help},
        {m2m + "--out " + f.at("new/o.png") + " --out-mask " + f.at("new/s/../o.png"),
         "korrin: --out-mask and --out name the same file: " + at("new/s/../o.png") + "\n" + transfer_help},
        {bake + "--out-normal " + f.at("x.png/n.png") + " --out-opacity " + f.at("x.png"),
         "korrin: --out-normal names " + at("x.png/n.png") + through + "--out-opacity names: " + at("x.png") + "\n" +
             bake_help},
        {bake + "--out-normal " + f.at("x.png/../n.png") + " --out-opacity " + f.at("x.png"),
         "korrin: --out-normal names " + at("x.png/../n.png") + through + "--out-opacity names: " + at("x.png") +
             "\n" + bake_help},
        {maps + "--out-ao " + f.at("new/a.exr/b.exr") + " --out-height " + f.at("new/s/../a.exr"),
         "korrin: --out-ao names " + at("new/a.exr/b.exr") + through + "--out-height names: " +
             at("new/s/../a.exr") + "\n" + maps_help},
    };
    const std::set<std::string> before = f.tree();
    const auto keep = f.keep();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome r = kr::test::run_korrin(c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, c.err);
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
    f.add_meshes();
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
        // Distinct places through new folders: "deep/new/../.." is "keep", where no input is.
        {"a map named as the low mesh, through a link two folders down and back up",
         meshes + "--out-normal " + f.at("deep/new/../../low.obj"), {"keep/low.obj"}},
        {"maps in new folders, one spelled through a third",
         meshes + "--out-normal " + f.at("d/x/../n.png") + " --out-opacity " + f.at("d/y/n.png"),
         {"d/n.png", "d/y/n.png"}},
        {"a map whose name begins with another's",
         meshes + "--out-normal " + f.at("e/n") + " --out-opacity " + f.at("e/nx/o.png"), {"e/n", "e/nx/o.png"}},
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

// Files compared by their bytes: the content a file holds, "" for none.
std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Outputs placed in a folder whose absolute name is 4,060 characters long, through a link of 60
// characters ("L…" to "sub/d"): "L…/../a.png" is "sub/a.png", though the absolute name of "L…"
// passes the system's limit on a path. One run of each command that must be refused, and a
// bake whose two maps must both be written; truth is the files as they stand after each run.
TEST(UnwritableOutputs, PlacesPastTheLengthLimitOfAnAbsoluteName) {
    Folder f;
    f.add_meshes();
    const fs::path deep = kr::test::make_deep_folder(f.dir, 4060);
    const kr::test::InFolder in(deep);
    fs::create_directories("sub/d");
    const std::string link(60, 'L');
    fs::create_directory_symlink("sub/d", link);
    const std::string meshes = "--low " + f.at("low.obj") + " --high " + f.at("high.obj") + " --size 8 ";
    struct Case {
        std::string args;
        std::string err;
    };
    const std::vector<Case> refused = {
        {meshes + "--out-normal " + link + "/../a.png --out-opacity sub/a.png",
         "korrin: --out-opacity and --out-normal name the same file: sub/a.png\nRun korrin --help for the options.\n"},
        {"meshmaps " + meshes + "--out-ao " + link + "/../a.exr --out-height sub/a.exr",
         "korrin: --out-height and --out-ao name the same file: sub/a.exr\n"
         "Run korrin meshmaps --help for the options.\n"},
        {"transfer --mode m2m --target " + f.at("low.obj") + " --high " + f.at("high.obj") + " --texture " +
             f.at("in.png") + " --size 8 --out " + link + "/../t.png --out-mask sub/t.png",
         "korrin: --out-mask and --out name the same file: sub/t.png\nRun korrin transfer --help for the options.\n"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.args);
        const Outcome r = kr::test::run_korrin(c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(fs::is_empty("sub/d"));
        EXPECT_EQ(std::distance(fs::directory_iterator("sub"), fs::directory_iterator()), 1);
    }
    // The maps of a run that names them plainly, to compare with.
    const Outcome plain = kr::test::run_korrin(meshes + "--out-normal n.png --out-opacity o.png");
    ASSERT_EQ(plain.code, 0) << plain.err;
    const Outcome both = kr::test::run_korrin(meshes + "--out-normal " + link + "/../b.png --out-opacity b.png");
    EXPECT_EQ(both.code, 0) << both.err;
    EXPECT_EQ(bytes_of("sub/b.png"), bytes_of("n.png"));
    EXPECT_EQ(bytes_of("b.png"), bytes_of("o.png"));
    EXPECT_NE(bytes_of("n.png"), bytes_of("o.png"));
}

// A link planted while the run works, between its output check and its writers (the run stops
// there for the test): "X" is missing when the outputs are checked, so "X/../low.obj" is a new
// file beside "sub", and the link then made at "X" leads to "sub/d", which would put the output
// on the low mesh "sub/low.obj". The run fails and the mesh keeps its bytes, in every command
// and for the live preview; with nothing planted, the same runs write their files.
TEST(UnwritableOutputs, ALinkPlantedWhileTheRunWorksLeadsNoOutputOntoAnInput) {
    Folder f;
    f.add_meshes();
    fs::create_directories(f.dir / "sub" / "d");
    fs::rename(f.dir / "low.obj", f.dir / "sub" / "low.obj");
    const std::string low = bytes_of(f.dir / "sub" / "low.obj");
    const std::string meshes = "--low " + f.at("sub/low.obj") + " --high " + f.at("high.obj") + " --size 8 ";
    const std::string out = f.at("X/../low.obj");
    const std::string out_named = (f.dir / "X/../low.obj").string();
    struct Case {
        std::string args;
        std::string option;
        std::string named;                 // the output whose place moves
        std::string planted;               // the name the link is planted at
        std::vector<std::string> written;  // the files the run writes when nothing is planted
    };
    const std::vector<Case> cases = {
        {meshes + "--out-normal " + out, "--out-normal", out_named, "X", {"low.obj"}},
        {"meshmaps " + meshes + "--out-ao " + out, "--out-ao", out_named, "X", {"low.obj"}},
        {"transfer --mode m2m --target " + f.at("sub/low.obj") + " --high " + f.at("high.obj") + " --texture " +
             f.at("in.png") + " --size 8 --out " + out,
         "--out", out_named, "X", {"low.obj"}},
        {meshes + "--out-normal " + f.at("n.png") + " --preview " + f.at("p.rgba"), "--preview",
         (f.dir / "p.rgba").string(), "p.rgba", {"n.png", "p.rgba"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const fs::path planted = f.dir / c.planted;
        bool stopped = false;
        const Outcome r = kr::test::run_korrin_stopped_after_check(c.args, [&] {
            stopped = true;
            if (c.planted == "X") fs::create_directory_symlink("sub/d", planted);
            else fs::create_symlink("sub/low.obj", planted);
        });
        EXPECT_TRUE(stopped);
        EXPECT_EQ(r.code, 1);
        // The last line: a warning about the maps may come before it.
        const size_t last = r.err.size() < 2 ? std::string::npos : r.err.rfind('\n', r.err.size() - 2);
        EXPECT_EQ(r.err.substr(last == std::string::npos ? 0 : last + 1), "korrin: " + c.option + " names " + c.named +
                             ", whose place moved after the outputs were checked: a folder or a link on its way was "
                             "changed; nothing was written\n");
        EXPECT_EQ(bytes_of(f.dir / "sub" / "low.obj"), low);
        fs::remove(planted);
        for (const std::string& file : c.written) EXPECT_FALSE(fs::exists(f.dir / file)) << file;
        EXPECT_EQ(std::distance(fs::directory_iterator(f.dir / "sub"), fs::directory_iterator()), 2);

        const Outcome plain = kr::test::run_korrin_stopped_after_check(c.args, [] {});
        EXPECT_EQ(plain.code, 0) << plain.err;
        for (const std::string& file : c.written) {
            EXPECT_TRUE(fs::is_regular_file(f.dir / file)) << file;
            fs::remove(f.dir / file);
        }
        EXPECT_EQ(bytes_of(f.dir / "sub" / "low.obj"), low);
        fs::remove_all(f.dir / "X");  // made by the run, as a new folder
    }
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

// Every kind of output over a file its owner marked read-only (as version-control workspaces mark
// the files not checked out) is refused before the work with the file kept, by every command,
// as the user and as root, whom the mode does not stop: a map of either format, a texel file, a
// mask, a report, a hit dump and a live preview, also reached through a link or a folder not made
// yet. A file its owner may write goes on to the meshes, which do not exist. Truth: the folder as
// it stands after each run.
TEST(UnwritableOutputs, EveryOutputOverAFileMarkedReadOnlyIsRefusedBeforeTheWork) {
    Folder f;
    fs::permissions(f.dir, fs::perms::all);  // a folder the user may write: the mark alone refuses
    const fs::perms read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    for (const char* name : {"ro.png", "ro.exr", "ro.krt", "ro.json", "ro.rgba", "ro.bin", "ro-mask.png"}) {
        std::ofstream(f.dir / name) << "kept " << name << "\n";
        fs::permissions(f.dir / name, read_only);
    }
    fs::create_symlink("ro.png", f.dir / "link.png");
    // Marks that do not make a file read-only: the owner may write it.
    std::ofstream(f.dir / "open.png") << "an earlier map\n";
    fs::permissions(f.dir / "open.png", fs::perms::owner_read | fs::perms::owner_write | read_only);
    std::ofstream(f.dir / "write-only.exr") << "an earlier map\n";
    fs::permissions(f.dir / "write-only.exr", fs::perms::owner_write);
    std::ofstream(f.dir / "others-may-not.exr") << "an earlier map\n";
    fs::permissions(f.dir / "others-may-not.exr", fs::perms::owner_read | fs::perms::owner_write);

    const std::string meshes = "--low " + f.at("absent-low.obj") + " --high " + f.at("absent-high.obj") + " --size 8 ";
    const std::string bake = meshes + "--out-normal ";
    const std::string maps = "meshmaps " + meshes + "--out-ao ";
    const std::string transfer = "transfer --mode m2m --target " + f.at("absent-low.obj") + " --high " +
                                 f.at("absent-high.obj") + " --size 8 --texture " + f.at("absent.png") + " --out ";
    const auto at = [&](const std::string& name) { return (f.dir / name).string(); };
    const auto refused = [](const std::string& head) { return head + ": the existing file is read-only"; };
    struct Case {
        std::string args;
        std::string err;  // after "korrin: "
    };
    const std::vector<Case> cases = {
        {bake + f.at("ro.png"), refused("cannot create " + at("ro.png"))},
        {bake + f.at("ro.exr"), refused("cannot create " + at("ro.exr"))},
        {bake + f.at("n.png") + " --out-opacity " + f.at("ro.png"), refused("cannot create " + at("ro.png"))},
        {bake + f.at("n.png") + " --report " + f.at("ro.json"), refused("cannot write the report file: " + at("ro.json"))},
        {bake + f.at("n.png") + " --preview " + f.at("ro.rgba"), refused("cannot write the preview file: " + at("ro.rgba"))},
        {bake + f.at("link.png"), refused("cannot create " + at("link.png"))},
        {bake + f.at("new/../ro.png"), refused("cannot create " + at("new/../ro.png"))},
        {maps + f.at("ro.exr"), refused("cannot create " + at("ro.exr"))},
        {maps + f.at("a.exr") + " --report " + f.at("ro.json"), refused("cannot write the report file: " + at("ro.json"))},
        {transfer + f.at("ro.png"), refused("cannot create " + at("ro.png"))},
        {transfer + f.at("ro.krt"), refused("cannot create " + at("ro.krt"))},
        {transfer + f.at("t.png") + " --out-mask " + f.at("ro-mask.png"), refused("cannot create " + at("ro-mask.png"))},
        {transfer + f.at("t.png") + " --dump-hits " + f.at("ro.bin"), refused("cannot write the hit dump: " + at("ro.bin"))},
        {transfer + f.at("t.png") + " --report " + f.at("ro.json"), refused("cannot write the report file: " + at("ro.json"))},
        {bake + f.at("open.png"), "cannot open mesh file: " + at("absent-low.obj") + ": No such file or directory (errno 2)"},
        {bake + f.at("write-only.exr"),
         "cannot open mesh file: " + at("absent-low.obj") + ": No such file or directory (errno 2)"},
        {maps + f.at("others-may-not.exr"),
         "cannot open mesh file: " + at("absent-low.obj") + ": No such file or directory (errno 2)"},
    };
    // The caller, and an ordinary user besides where the tests run as root.
    std::vector<std::string> runners = {""};
    if (const std::string user = ordinary_user(); !user.empty() && user != "none") runners.push_back(user);
    const std::set<std::string> before = f.tree();
    for (const Case& c : cases) {
        for (const std::string& as : runners) {
            SCOPED_TRACE(c.args + (as.empty() ? "" : " as " + as));
            const Outcome r = kr::test::run_korrin(c.args, as);
            EXPECT_EQ(r.code, 1);
            EXPECT_EQ(r.err, "korrin: " + c.err + "\n");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(f.tree(), before);
        }
    }
}

// New folders to be made for an output, and while the run works a folder made at the first name
// and a link put in it where the next was to be made: nothing is made through the link, by any
// command or kind of writer, and the run says the output's place moved. Truth: what the folder
// the link leads to holds afterwards, and that no temporary file is left anywhere.
TEST(UnwritableOutputs, NoFolderIsMadeThroughALinkPutOnTheWayWhileTheRunWorks) {
    Folder f;
    f.add_meshes();
    fs::create_directory(f.dir / "elsewhere");
    const std::string meshes = "--low " + f.at("low.obj") + " --high " + f.at("high.obj") + " --size 8 ";
    const std::string transfer = "transfer --mode m2m --target " + f.at("low.obj") + " --high " + f.at("high.obj") +
                                 " --texture " + f.at("in.png") + " --size 8 --out ";
    struct Case {
        std::string args;
        std::string option;
        std::string file;  // below n1/n2/n3
    };
    const std::vector<Case> cases = {
        {meshes + "--out-normal ", "--out-normal", "o.exr"},
        {meshes + "--out-normal ", "--out-normal", "o.png"},
        {"meshmaps " + meshes + "--out-ao ", "--out-ao", "o.exr"},
        {transfer, "--out", "t.png"},
        {transfer, "--out", "t.krt"},
    };
    for (const Case& c : cases) {
        const std::string out = (f.dir / "n1" / "n2" / "n3" / c.file).string();
        SCOPED_TRACE(c.args + out);
        const Outcome r = kr::test::run_korrin_stopped_after_check(c.args + quoted(fs::path(out)), [&] {
            fs::create_directory(f.dir / "n1");
            fs::create_directory_symlink("../elsewhere", f.dir / "n1" / "n2");
        });
        EXPECT_EQ(r.code, 1);
        const size_t last = r.err.size() < 2 ? std::string::npos : r.err.rfind('\n', r.err.size() - 2);
        EXPECT_EQ(r.err.substr(last == std::string::npos ? 0 : last + 1),
                  "korrin: " + c.option + " names " + out +
                      ", whose place moved after the outputs were checked: a folder or a link on its way was "
                      "changed; nothing was written\n");
        EXPECT_TRUE(fs::is_empty(f.dir / "elsewhere"));
        for (const auto& entry : fs::recursive_directory_iterator(f.dir))
            EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
        fs::remove_all(f.dir / "n1");
        fs::remove_all(f.dir / "elsewhere");
        fs::create_directory(f.dir / "elsewhere");
    }
}

// A live preview that a run makes gets the mode of any new file, 0666 less the umask, so a later
// run writes into it again: the caller's, and another user's where the mode lets others write
// (when the tests run as root and can run as another user; root itself writes any file).
TEST(UnwritableOutputs, ANewPreviewGetsTheModeOfANewFileAndTakesTheNextRun) {
    const std::string user = ordinary_user();
    Folder f;
    f.add_meshes();
    fs::permissions(f.dir, fs::perms::all);  // the other user's maps go there too
    const std::string bake = "--low " + f.at("low.obj") + " --high " + f.at("high.obj") + " --size 8 --preview " +
                             f.at("p.rgba") + " --out-normal ";
    struct Case {
        mode_t umask;
        unsigned mode;
    };
    for (const Case& c : {Case{022, 0644}, Case{0, 0666}, Case{077, 0600}}) {
        SCOPED_TRACE(c.umask);
        for (const char* name : {"p.rgba", "first.exr", "next.exr"}) fs::remove(f.dir / name);
        const mode_t before = ::umask(c.umask);
        const Outcome first = kr::test::run_korrin(bake + f.at("first.exr"));
        ::umask(before);
        EXPECT_EQ(first.code, 0) << first.err;
        struct stat status {};
        ASSERT_EQ(::stat((f.dir / "p.rgba").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, c.mode);
        const bool others_write = (c.mode & 0002) != 0 && user.rfind("exec", 0) == 0;
        const Outcome next = kr::test::run_korrin(bake + f.at("next.exr"), others_write ? user : "");
        EXPECT_EQ(next.code, 0) << next.err;
    }
}

// A report into a stream that could not take it is refused before the run's work, and an old map
// stays as it was: a pipe named by its path (which has a reader only while some process holds
// it open), another process's pipe or an own one that nobody reads, and a terminal where there is
// none. The rows that must stay written: another process's pipe and an own one with a reader, and
// a named pipe handed over as a descriptor, each holding the summary line after the run.
TEST(UnwritableOutputs, AReportIntoAStreamThatCannotTakeItIsRefusedBeforeTheWork) {
    Folder f;
    f.add_meshes();
    ASSERT_EQ(::mkfifo((f.dir / "rep").c_str(), 0600), 0);
    const std::string fifo = (f.dir / "rep").string();
    // Another process's pipes, by this process's descriptors: one whose reading end is closed,
    // one this test reads after the run.
    int unread[2] = {-1, -1}, read[2] = {-1, -1};
    ASSERT_EQ(::pipe2(unread, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(read, O_CLOEXEC | O_NONBLOCK), 0);
    ::close(unread[0]);
    const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/";
    const std::string unread_pipe = own + std::to_string(unread[1]);
    const std::string read_pipe = own + std::to_string(read[1]);
    // The same pipes handed to the run as its own descriptors, as a shell's "3>&1" would.
    const int inherited_unread = ::fcntl(unread[1], F_DUPFD, 10), inherited_read = ::fcntl(read[1], F_DUPFD, 10);
    ASSERT_GE(inherited_unread, 0);
    ASSERT_GE(inherited_read, 0);
    const std::string own_unread = "/dev/fd/" + std::to_string(inherited_unread);
    const std::string own_read = "/dev/fd/" + std::to_string(inherited_read);
    const std::string meshes = "--low " + f.at("low.obj") + " --high " + f.at("high.obj") + " --size 8 ";
    struct Command {
        std::string args;  // writes the map `map`
        std::string map;
        std::string help;
    };
    const std::vector<Command> commands = {
        {meshes + "--out-normal " + f.at("n.png"), "n.png", "Run korrin --help for the options.\n"},
        {"meshmaps " + meshes + "--out-ao " + f.at("ao.exr"), "ao.exr", "Run korrin meshmaps --help for the options.\n"},
        {"transfer --mode uv2uv --target " + f.at("low.obj") + " --source-uvs " + f.at("low.obj") + " --texture " +
             f.at("in.png") + " --size 8 --out " + f.at("t.png"),
         "t.png", "Run korrin transfer --help for the options.\n"},
    };
    struct Case {
        const char* name;
        std::string report;  // the option's value and what the shell adds
        std::string env;     // what runs korrin
        int code;
        std::string err;     // after "korrin: ", and for code 2 before the help line
        int reader = -1;     // the descriptor the report is read back from
    };
    const std::string no_reader = "No such device or address (errno " + std::to_string(ENXIO) + ")";
    const std::vector<Case> cases = {
        {"a named pipe that nobody reads", fifo, "", 2,
         "--report names " + fifo + ", a named pipe: a report goes into a pipe only through a descriptor "
                                    "(/dev/stdout, /dev/fd/N)"},
        {"another process's pipe that nobody reads", unread_pipe, "", 1,
         "cannot write the report file: " + unread_pipe + ": no process has the pipe open for reading: Broken pipe (errno " +
             std::to_string(EPIPE) + ")"},
        {"a terminal where the run has none", "/dev/tty", "setsid -w", 1,
         "cannot write the report file: /dev/tty: " + no_reader},
        {"an own pipe that nobody reads", own_unread, "", 1,
         "cannot write the report file: " + own_unread + ": no process has the pipe open for reading: Broken pipe (errno " +
             std::to_string(EPIPE) + ")"},
        {"another process's pipe with a reader", read_pipe, "", 0, "", read[0]},
        {"an own pipe with a reader", own_read, "", 0, "", read[0]},
    };
    for (const Command& command : commands) {
        for (const Case& c : cases) {
            SCOPED_TRACE(command.map + ", " + c.name);
            std::ofstream(f.dir / command.map) << "old";
            ::alarm(120);  // a run that waits for a reader would hang the test
            const Outcome r = kr::test::run_korrin(command.args + " --report " + c.report, c.env);
            ::alarm(0);
            EXPECT_EQ(r.code, c.code) << r.err;
            EXPECT_EQ(bytes_of(f.dir / command.map) == "old", c.code != 0);
            EXPECT_TRUE(fs::is_fifo(f.dir / "rep"));
            if (c.code != 0) {
                EXPECT_EQ(r.err, "korrin: " + c.err + "\n" + (c.code == 2 ? command.help : ""));
                EXPECT_EQ(r.out, "");
                continue;
            }
            std::string held(4096, '\0');
            const ssize_t n = ::read(c.reader, held.data(), held.size());
            held.resize(n > 0 ? size_t(n) : 0);
            EXPECT_EQ(held, r.out);
            EXPECT_NE(r.out, "");
        }
    }
    // The named pipe handed over as a descriptor: the shell opens it, which a reader lets go on.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const Outcome r = kr::test::run_korrin(commands[0].args + " --report /dev/fd/3 3>" + f.at("rep"));
    EXPECT_EQ(r.code, 0) << r.err;
    std::string held(4096, '\0');
    const ssize_t n = ::read(reader, held.data(), held.size());
    held.resize(n > 0 ? size_t(n) : 0);
    EXPECT_EQ(held, r.out);
    for (const int fd : {reader, unread[1], read[0], read[1], inherited_unread, inherited_read}) ::close(fd);
}
