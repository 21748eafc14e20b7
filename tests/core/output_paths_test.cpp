#include "core/output_paths.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/error.h"
#include "platform/os.h"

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
        {"a report into a pipe", "real/n.exr", {}, "fifo", ""},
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

}  // namespace
