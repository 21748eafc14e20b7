#include "core/output_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/error.h"
#include "platform/os.h"

namespace fs = std::filesystem;

namespace {

struct Folder {
    fs::path path = fs::temp_directory_path() / ("korrin_outputs_" + std::to_string(kr::platform::process_id()));
    Folder() {
        fs::remove_all(path);
        fs::create_directories(path / "real");
        std::ofstream(path / "real" / "low.obj") << "v 0 0 0\n";
        std::ofstream(path / "real" / "old.exr") << "old";
        fs::create_directory_symlink(path / "real", path / "alias");
        fs::create_symlink(path / "real" / "low.obj", path / "link.obj");
        fs::create_hard_link(path / "real" / "low.obj", path / "hard.obj");
        ::mkfifo((path / "fifo").c_str(), 0600);
        fs::create_symlink(path / "real" / "x.exr", path / "dangling");
    }
    ~Folder() { fs::remove_all(path); }
};

// The usage error's text, or "" when the paths pass.
std::string check(const fs::path& out_normal, const fs::path& out_opacity = {}, const fs::path& report = {},
                  const fs::path& low = {}) {
    try {
        kr::check_output_paths({{"--low", low}, {"--high", {}}},
                               {{"--out-normal", out_normal}, {"--out-opacity", out_opacity}, {"--report", report, true}});
        return "";
    } catch (const kr::pipeline::UsageError& e) {
        return e.what();
    }
}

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
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check(c.out_normal, c.out_opacity, c.report, low), c.expected) << c.name;
    }
    fs::current_path(cwd);
    EXPECT_EQ(std::ifstream(low).peek(), 'v');
}

}  // namespace
