#include "core/output_paths.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/paths.h"
#include "core/staged_file.h"
#include "platform/os.h"
#include "support/deep_folder.h"

namespace fs = std::filesystem;

namespace {

struct Folder {
    fs::path path = fs::temp_directory_path() / ("korrin_outputs_" + std::to_string(kr::platform::process_id()));
    Folder() {
        fs::remove_all(path);
        fs::create_directories(path / "real" / "sub");
        std::ofstream(path / "real" / "low.obj") << "v 0 0 0\n";
        std::ofstream(path / "real" / "old.exr") << "old";
        fs::create_directory_symlink(path / "real", path / "alias");
        fs::create_directory_symlink(path / "real" / "sub", path / "sublink");
        fs::create_symlink(path / "real" / "low.obj", path / "link.obj");
        fs::create_hard_link(path / "real" / "low.obj", path / "hard.obj");
        ::mkfifo((path / "fifo").c_str(), 0600);
        fs::create_symlink(path / "real" / "x.exr", path / "dangling");
    }
    ~Folder() { fs::remove_all(path); }
};

// The usage error's text, or "" when the paths pass (an output that cannot be made is told apart).
std::string check(const fs::path& out_normal, const fs::path& out_opacity = {}, const fs::path& report = {},
                  const fs::path& low = {}) {
    try {
        kr::check_output_paths({{"--low", low}, {"--high", {}}},
                               {{"--out-normal", out_normal}, {"--out-opacity", out_opacity}, {"--report", report, true}});
        return "";
    } catch (const kr::pipeline::UsageError& e) {
        return e.what();
    } catch (const kr::Error& e) {
        return std::string("not a usage error: ") + e.what();
    }
}

// Standard output sent to a file of the test (`>> out.exr`), or to a device, for the life of
// the object: which files are streams does not depend on where the suite's output goes.
class StdoutInto {
public:
    explicit StdoutInto(const fs::path& file) {
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~StdoutInto() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }
    StdoutInto(const StdoutInto&) = delete;
    StdoutInto& operator=(const StdoutInto&) = delete;

private:
    int saved_ = -1;
};

TEST(OutputPaths, OutputsNamingAnInputOrEachOtherAreRefused) {
    Folder dir;
    const fs::path low = dir.path / "real" / "low.obj";
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path);
    struct Case {
        const char* name;
        fs::path out_normal, out_opacity, report;
        std::string expected;
    };
    const std::string same_low = "--out-normal and --low name the same file: ";
    const std::string own_stdout = "/proc/" + std::to_string(kr::platform::process_id()) + "/fd/1";
    const std::vector<Case> cases = {
        {"distinct new files", "real/n.exr", "real/o.exr", "real/r.json", ""},
        {"replacing an unrelated old file", "real/old.exr", {}, {}, ""},
        {"the low path itself", low, {}, {}, same_low + low.string()},
        {"the low file by another spelling", "alias/../real/low.obj", {}, {}, same_low + "alias/../real/low.obj"},
        {"the low file through a linked folder", "alias/low.obj", {}, {}, same_low + "alias/low.obj"},
        {"a link to the low file", "link.obj", {}, {}, same_low + "link.obj"},
        {"a hard link to the low file", "hard.obj", {}, {}, same_low + "hard.obj"},
        {"two outputs, one path", "real/x.exr", "real/x.exr", {},
         "--out-opacity and --out-normal name the same file: real/x.exr"},
        {"two outputs, a new file through a linked folder", "real/x.exr", {}, "alias/./x.exr",
         "--report and --out-normal name the same file: alias/./x.exr"},
        {"a report over an existing map", "real/old.exr", {}, "alias/old.exr",
         "--report and --out-normal name the same file: alias/old.exr"},
        {"a pipe", "fifo", {}, {}, "--out-normal names fifo, which is not a regular file"},
        {"a folder", {}, "real", {}, "--out-opacity names real, which is not a regular file"},
        {"a device", "/dev/null", {}, {}, "--out-normal names /dev/null, which is not a regular file"},
        {"a map into standard output", "/dev/stdout", {}, {}, "--out-normal names /dev/stdout, which is not a regular file"},
        {"a map into standard output by the process's number", own_stdout, {}, {},
         "--out-normal names " + own_stdout + ", which is not a regular file"},
        {"a dangling link to another output", "real/x.exr", {}, "dangling",
         "--report and --out-normal name the same file: dangling"},
        // Only the report may go into a stream.
        {"a report into standard output", "real/n.exr", {}, "/dev/stdout", ""},
        {"a report into standard output by the process's number", "real/n.exr", {}, own_stdout, ""},
        // A pipe by its own name has a reader only while some process holds it open: a report
        // goes into one only through a descriptor.
        {"a report into a pipe by its name", "real/n.exr", {}, "fifo",
         "--report names fifo, a named pipe: a report goes into a pipe only through a descriptor (/dev/stdout, "
         "/dev/fd/N)"},
        {"a report into a pipe through a new folder", "real/n.exr", {}, "new/../fifo",
         "--report names new/../fifo, a named pipe: a report goes into a pipe only through a descriptor "
         "(/dev/stdout, /dev/fd/N)"},
        {"a report into a device", "real/n.exr", {}, "/dev/null", ""},
        {"a report over a folder", "real/n.exr", {}, "real", "--report names real, which is not a regular file"},
        // Names that only a folder can have, whether it exists or not.
        {"a new folder's name", "new/", {}, {}, "--out-normal names new/: the output path has no file name"},
        {"a name ending in a dot", "new/sub/.", {}, {}, "--out-normal names new/sub/.: the output path has no file name"},
        {"a name ending in two dots", "real/n.exr", "new/..", {},
         "--out-opacity names new/..: the output path has no file name"},
        {"a report ending in a separator", "real/n.exr", {}, "real/new/",
         "--report names real/new/: the output path has no file name"},
        // Through folders that do not exist yet: the run makes them as new, plain folders, so
        // "new/.." is the folder "new" is made in. Each expected place is the kernel's once the
        // missing folders are made (worked out by hand from the fixture's tree and links).
        {"the low file through a new folder", "new/../real/low.obj", {}, {}, same_low + "new/../real/low.obj"},
        {"the low file through new folders, back past a linked folder", "alias/new/x/../../low.obj", {}, {},
         same_low + "alias/new/x/../../low.obj"},
        {"the low file through a new folder below a link to a deeper folder", "sublink/new/../../low.obj", {}, {},
         same_low + "sublink/new/../../low.obj"},
        {"a report over a map in a new folder, spelled ./", "new/n.exr", {}, "./new/n.exr",
         "--report and --out-normal name the same file: ./new/n.exr"},
        {"a report over a map in a new folder, spelled with a dot", "new/n.exr", {}, "new/./n.exr",
         "--report and --out-normal name the same file: new/./n.exr"},
        {"a report over a map in a new folder, spelled through it", "new/n.exr", {}, "new/../new/n.exr",
         "--report and --out-normal name the same file: new/../new/n.exr"},
        {"two maps, one through a new sub-folder", "new/a.exr", "new/s/../a.exr", {},
         "--out-opacity and --out-normal name the same file: new/s/../a.exr"},
        {"two maps, one through a new folder into the current one", "new/../n.exr", "n.exr", {},
         "--out-opacity and --out-normal name the same file: n.exr"},
        {"a map inside a new file another map makes", "x.exr/n.exr", "x.exr", {},
         "--out-normal names x.exr/n.exr, which passes through the file that --out-opacity names: x.exr"},
        {"a map inside another's, named after it and through a new folder", "new/x.exr", "new/s/../x.exr/o.exr", {},
         "--out-opacity names new/s/../x.exr/o.exr, which passes through the file that --out-normal names: "
         "new/x.exr"},
        {"a report inside an existing map's file, through a linked folder", "real/old.exr", {},
         "alias/old.exr/r.json",
         "--report names alias/old.exr/r.json, which passes through the file that --out-normal names: "
         "real/old.exr"},
        {"a map whose path passes through a new file another map makes", "x.exr/../n.exr", "x.exr", {},
         "--out-normal names x.exr/../n.exr, which passes through the file that --out-opacity names: x.exr"},
        {"a map whose path passes through another's, spelled through a new folder", "new/x.exr",
         "new/s/../x.exr/../o.exr", {},
         "--out-opacity names new/s/../x.exr/../o.exr, which passes through the file that --out-normal names: "
         "new/x.exr"},
        {"a map whose path passes through its own file", "new/x/../x", {}, {},
         "--out-normal names new/x/../x, which passes through the file it names"},
        {"a pipe through a new folder", "new/../fifo", {}, {},
         "--out-normal names new/../fifo, which is not a regular file"},
        // Distinct places through new folders stay allowed.
        {"maps in two new folders", "new/a/n.exr", "new/b/n.exr", {}, ""},
        {"a map through a new folder beside the low file", "new/../real/n.exr", "real/o.exr", {}, ""},
        {"a name that begins with another output's name", "new/x", "new/xy/o.exr", {}, ""},
        {"a path through a new folder beside a map named as it", "new/x/../n.exr", "new/x.exr", {}, ""},
        {"a report beside a map in a new folder", "new/n.exr", {}, "new/r.json", ""},
        {"a new folder named as the low file's", "new/real/low.obj", {}, {}, ""},
        {"through a link to a deeper folder, the text's own folder", "sublink/new/../../o.exr", "o.exr", {}, ""},
    };
    std::vector<std::string> got;
    {
        // Standard output a device, as on a terminal or a pipe: the /dev/stdout rows hold wherever
        // the suite's own output goes (a file's rows are in the test below).
        const StdoutInto redirected("/dev/null");
        for (const Case& c : cases) got.push_back(check(c.out_normal, c.out_opacity, c.report, low));
    }
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].expected) << cases[i].name;
    fs::current_path(cwd);
    EXPECT_EQ(std::ifstream(low).peek(), 'v');
    // The check made nothing, not even the folders the refused paths run through.
    EXPECT_FALSE(fs::exists(dir.path / "new"));
}

// A map refused because a stream writes to its file says which stream: the file is a regular
// file, and "not a regular file" would send the user looking for a pipe or a device.
TEST(OutputPaths, AMapIntoAFileAStreamWritesToSaysWhichStream) {
    Folder dir;
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path);
    std::ofstream("out.exr") << "earlier\n";
    const int other = ::open("other.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    const std::string self = "/proc/" + std::to_string(kr::platform::process_id()) + "/fd/";
    const std::string by_descriptor = "/dev/fd/" + std::to_string(other);
    // Another process writing to a file of ours: the shell of `cmd --report /proc/$$/fd/1 | wc`.
    const pid_t writer = ::fork();
    if (writer == 0) {
        const int fd = ::open("shell.log", O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(1);
        for (;;) ::pause();
    }
    ASSERT_GT(writer, 0);
    const std::string foreign = "/proc/" + std::to_string(writer) + "/fd/1";
    for (int tries = 0; tries < 1000 && !fs::exists("shell.log"); ++tries) ::usleep(2000);
    std::error_code ec;
    for (int tries = 0; tries < 1000 && !fs::equivalent(foreign, "shell.log", ec); ++tries) ::usleep(2000);
    struct Case {
        fs::path out_normal, report;
        std::string expected;
    };
    const std::string to_stdout = ", the file that standard output is written to";
    const std::vector<Case> cases = {
        {"out.exr", {}, "--out-normal names out.exr" + to_stdout},
        {"/dev/stdout", {}, "--out-normal names /dev/stdout" + to_stdout},
        {self + "1", {}, "--out-normal names " + self + "1" + to_stdout},
        {by_descriptor, {}, "--out-normal names " + by_descriptor + ", the file that descriptor " +
                                std::to_string(other) + " is written to"},
        {foreign, {}, "--out-normal names " + foreign + ", the file that descriptor 1 of process " +
                          std::to_string(writer) + " is written to"},
        // A report is written into any of them.
        {"n.exr", "out.exr", ""},
        {"n.exr", self + "1", ""},
        {"n.exr", by_descriptor, ""},
        {"n.exr", foreign, ""},
    };
    std::vector<std::string> got;
    {
        const StdoutInto redirected(dir.path / "out.exr");
        for (const Case& c : cases) got.push_back(check(c.out_normal, {}, c.report));
    }
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    ::close(other);
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].expected) << cases[i].out_normal;
    fs::current_path(cwd);
}

// Places worked out in a folder whose absolute name is 4,060 characters long: a name in it
// passes the system's limit on a path (4,095 characters) only as an absolute name, which the
// check never forms. The links "L…" lead to "sub/d"; the one of 34 characters ends at the limit,
// the one of 35 one past it, the one of 60 well past. "sub/M" leads to "d/e", so "sub/M/.." is
// "sub/d" (a link in the middle of a long path). Each expected answer is the kernel's, worked
// out by hand from this tree.
TEST(OutputPaths, PlacesPastTheLengthLimitOfAnAbsoluteNameAreTheKernels) {
    Folder dir;
    const fs::path deep = kr::test::make_deep_folder(dir.path, 4060);
    std::vector<std::string> got;
    struct Case {
        std::string out_normal, out_opacity;
        std::string expected;
    };
    std::vector<Case> cases;
    const std::string same = "--out-opacity and --out-normal name the same file: ";
    const std::string same_low = "--out-normal and --low name the same file: ";
    for (const size_t length : {34, 35, 60}) {
        const std::string link(length, 'L');
        const std::vector<Case> rows = {
            {link + "/../a.exr", "sub/a.exr", same + "sub/a.exr"},
            {link + "/../b.exr", "b.exr", ""},
            {link + "/../low.obj", "", same_low + link + "/../low.obj"},
            {link + "/e.exr", "sub/d/e.exr", same + "sub/d/e.exr"},
            {link + "/f.exr", "sub/f.exr", ""},
            {link + "/new/../../g.exr", "sub/g.exr", same + "sub/g.exr"},
            {link + "/new/../../h.exr", "h.exr", ""},
            {link + "/../d", "", "--out-normal names " + link + "/../d, which is not a regular file"},
        };
        cases.insert(cases.end(), rows.begin(), rows.end());
    }
    cases.push_back({"sub/M/../c.exr", "sub/d/c.exr", same + "sub/d/c.exr"});
    cases.push_back({"sub/M/../c.exr", "sub/c.exr", ""});
    {
        const kr::test::InFolder in(deep);
        fs::create_directories("sub/d/e");
        std::ofstream("sub/low.obj") << "v 0 0 0\n";
        for (const size_t length : {34, 35, 60}) fs::create_directory_symlink("sub/d", std::string(length, 'L'));
        fs::create_directory_symlink("d/e", "sub/M");
        for (const Case& c : cases) got.push_back(check(c.out_normal, c.out_opacity, {}, "sub/low.obj"));
        // Nothing was made, and the low mesh is as it was.
        EXPECT_FALSE(fs::exists("new"));
        EXPECT_FALSE(fs::exists("sub/d/new"));
        std::ifstream low("sub/low.obj");
        EXPECT_EQ(low.peek(), 'v');
    }
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(got[i], cases[i].expected) << cases[i].out_normal << " beside " << cases[i].out_opacity;
}

// A file goes only where the check found its place. Between the check and the writer another
// process changes the folders the path passes through; the writer makes its folders and its file
// in the place the check found, reached again from the folders it held, and the move into place
// goes there too, or the run fails with nothing moved and nothing made through a link put on the
// way. Truth: the files and folders as they stand after the commit.
TEST(OutputPaths, AFileGoesOnlyWhereTheCheckFoundItsPlace) {
    Folder dir;
    const kr::test::InFolder in(dir.path);
    struct Case {
        const char* name;
        fs::path output;
        void (*between)();  // what another process does after the check
        const char* lands;  // where the file is after the commit; nullptr: refused, its place moved
    };
    const std::vector<Case> cases = {
        {"nothing changes", "x/../low.obj", [] {}, "low.obj"},
        {"a link planted where a new folder was to be made, onto the low mesh's folder", "x/../low.obj",
         [] { fs::create_directory_symlink("real/sub", "x"); }, nullptr},
        {"a link planted at a new folder on the way", "x/n.exr", [] { fs::create_directory_symlink("real", "x"); },
         nullptr},
        {"folders made by the writer", "x/y/n.exr", [] {}, "x/y/n.exr"},
        {"a folder that existed, removed and made again", "made/n.exr",
         [] {
             fs::remove("made");
             fs::create_directory("made");
         },
         "made/n.exr"},
        {"the user's link to an existing folder, kept", "alias/n.exr", [] {}, "real/n.exr"},
        {"the user's link to an existing folder, led elsewhere", "alias/n.exr",
         [] {
             fs::remove("alias");
             fs::create_directory_symlink("real/sub", "alias");
         },
         nullptr},
        {"a link planted at the file's name, to a file beside it", "n.exr",
         [] { fs::create_symlink("beside.txt", "n.exr"); }, "n.exr"},
        {"a link planted at the file's name, to the low mesh", "n.exr",
         [] { fs::create_symlink("real/sub/low.obj", "n.exr"); }, nullptr},
        {"a folder made at a new folder's name, and a link put in it where the next was to be made",
         "n1/n2/n3/n.exr",
         [] {
             fs::create_directory("n1");
             fs::create_directory_symlink("../real", "n1/n2");
         },
         nullptr},
        {"a folder made at a new folder's name", "n1/n2/n.exr", [] { fs::create_directory("n1"); }, "n1/n2/n.exr"},
    };
    const auto content = [](const fs::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"x", "n.exr", "low.obj", "made", "alias", "real/n.exr", "n1", "real/n3"})
            fs::remove_all(name);
        fs::create_directory("made");
        fs::create_directory_symlink(dir.path / "real", "alias");
        std::ofstream("real/sub/low.obj") << "v 2 2 2\n";
        std::ofstream("beside.txt") << "kept\n";
        const kr::OutputPlaces places =
            kr::check_output_paths({{"--low", "real/sub/low.obj"}}, {{"--out-normal", c.output}});
        c.between();
        std::string error;
        try {
            kr::StagedFiles staged(&places);
            staged.add(kr::stage_bytes(c.output, "map", 3, kr::OutputFolders::made_by_writer, staged.places()));
            staged.commit_all();
        } catch (const kr::Error& e) {
            error = e.what();
        }
        EXPECT_EQ(content("real/sub/low.obj"), "v 2 2 2\n");
        EXPECT_EQ(content("beside.txt"), "kept\n");
        if (c.lands) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(content(c.lands), "map");
        } else {
            EXPECT_EQ(error, "--out-normal names " + c.output.string() +
                                 ", whose place moved after the outputs were checked: a folder or a link on its way "
                                 "was changed; nothing was written");
            EXPECT_FALSE(fs::exists("low.obj"));
            EXPECT_FALSE(fs::exists("real/n.exr"));
        }
        // No temporary file stays behind, wherever the writer's path led it, and nothing was
        // made through a link: the folder the links lead to holds what it held.
        for (const auto& entry : fs::recursive_directory_iterator("."))
            EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
        std::set<fs::path> held = {"real/sub", "real/low.obj", "real/old.exr"};
        if (c.lands) held.insert(c.lands);
        for (const auto& entry : fs::directory_iterator("real")) EXPECT_EQ(held.count(entry.path()), 1u) << entry.path();
    }
}

// A file written in place (the live preview) is opened in the folder the check found, never
// through a link put at its name since: the file the link leads to is not emptied.
TEST(OutputPaths, AFileWrittenInPlaceIsOpenedOnlyWhereTheCheckFoundIt) {
    Folder dir;
    const kr::test::InFolder in(dir.path);
    const kr::NamedPath preview{"--preview", "p.rgba", false, kr::OutputFile::in_place, "no preview"};
    const std::vector<kr::NamedPath> inputs = {{"--low", "real/low.obj"}};
    {
        const kr::OutputPlaces places = kr::check_output_paths(inputs, {preview});
        fs::create_symlink("real/low.obj", "p.rgba");
        std::string error;
        try {
            if (std::FILE* file = places.open_in_place("p.rgba")) std::fclose(file);
        } catch (const kr::Error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, "--preview names p.rgba, whose place moved after the outputs were checked: a folder or a "
                         "link on its way was changed; nothing was written");
        EXPECT_EQ(std::ifstream("real/low.obj").peek(), 'v');
        fs::remove("p.rgba");
    }
    // Nothing changed: the file is made there.
    const kr::OutputPlaces places = kr::check_output_paths(inputs, {preview});
    std::FILE* file = places.open_in_place("p.rgba");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::fwrite("rgba", 1, 4, file), 4u);
    std::fclose(file);
    EXPECT_EQ(fs::file_size("p.rgba"), 4u);
}

}  // namespace
