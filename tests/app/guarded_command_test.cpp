// A command whose admission passed but whose steps then find less room than it measured: the
// allocation that does not fit fails, and the command ends with exit 1 and "korrin: Not enough
// memory for <its work>: ...", the old output as it was and nothing beside it.
//
// A child of the test joins a memory-limited group, runs the test program afresh there, starts
// the allocation guard and takes a block of all but a few MiB of the group's room without
// writing it: the group is not charged for it, so the command's admission measures the whole
// room and admits the run, while the guard counts the block as the process's own. The command
// then runs through kr::app::entry, as the binary runs it, in that child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/entry.h"
#include "image/image.h"
#include "image/png.h"
#include "platform/allocation_guard.h"
#include "platform/memory.h"
#include "support/limited_cgroup.h"
#include "support/read_text.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kLimit = 160 * kMiB;
// What the untouched block leaves of the room: enough for the meshes and the admission, not for
// the first large buffer of any row.
constexpr uint64_t kLeft = 6 * kMiB;

constexpr bool kInterposed = kr::platform::kGuardInterposes;

constexpr const char* kArgsVariable = "KORRIN_GUARDED_COMMAND_ARGS";
constexpr const char* kOldOutput = "an output of an earlier run\n";

struct Row {
    const char* name;
    const char* args;  // words; D/ stands for the row's folder
    const char* work;  // the work the message names
    const char* output;
    long lines;        // of its standard error
};

// The first large buffer of each: the texture's decoded samples (the PNG decoder's own
// allocation, which it reports as its error), the bake's maps, the mesh maps' planes.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"a transfer whose texture does not decode",
         "transfer --mode m2m --target D/quad.obj --high D/quad.obj --backend cpu --size 64 --texture D/rows.png "
         "--out D/out/t.png",
         "the texture transfer", "t.png", 1},
        {"a Normal bake whose maps do not fit",
         "--low D/quad.obj --high D/quad.obj --backend cpu --size 2048 --out-normal D/out/n.exr", "the Normal bake",
         "n.exr", 1},
        {"mesh maps whose planes do not fit",
         "meshmaps --low D/quad.obj --low-as-high --backend cpu --size 1024 --out-position D/out/p.exr",
         "the mesh maps", "p.exr", 2},
    };
    return table;
}

std::vector<std::string> split(const std::string& text, const fs::path& dir) {
    std::vector<std::string> words{"korrin"};
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w.rfind("D/", 0) == 0 ? (dir / w.substr(2)).string() : w);
    return words;
}

// The child's side: the block taken untouched, then the command.
TEST(GuardedCommandChild, Run) {
    const char* args = std::getenv(kArgsVariable);
    if (args == nullptr) GTEST_SKIP() << "run by the test below, in a group of its own";
    std::vector<std::string> words;
    std::istringstream in(args);
    for (std::string w; in >> w;) words.push_back(w);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    kr::platform::start_allocation_guard();
    std::vector<char> scratch(kr::platform::kRoomScratchBytes);
    const uint64_t room =
        kr::platform::read_room(kr::platform::find_cgroup_folders(), scratch.data(), scratch.size()).room;
    if (room <= kLeft) ::_exit(6);
    void* untouched = std::malloc(room - kLeft);
    if (untouched == nullptr) ::_exit(7);
    const int code = kr::app::entry(static_cast<int>(argv.size() - 1), argv.data());
    std::free(untouched);
    std::fflush(nullptr);
    ::_exit(code);
}

TEST(GuardedCommand, EndsWithNotEnoughMemoryAndKeepsTheOldOutput) {
    if (!kInterposed) GTEST_SKIP() << "a sanitizer's allocator is in place";
    kr::test::LimitedCgroup group(kLimit);
    if (!group.made()) GTEST_SKIP() << group.reason();

    const fs::path dir = fs::temp_directory_path() / ("korrin_guarded_command_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
    std::ofstream(dir / "quad.obj") << "o quad\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                                       "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nf 1/1 2/2 3/3\nf 1/1 3/3 4/4\n";
    // Rows of one colour each: the file deflates to little, its samples are 16 MiB, so the first
    // large allocation of the transfer is the decoder's own.
    kr::tex::ImageData texture(2048, 2048, 4, kr::tex::ComponentType::u8);
    for (size_t i = 0; i < texture.bytes.size(); ++i) texture.bytes[i] = static_cast<uint8_t>(i / (2048 * 4) + i % 4);
    kr::png::write_file(dir / "rows.png", texture.view());

    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        const fs::path output = dir / "out" / row.output;
        std::ofstream(output, std::ios::binary) << kOldOutput;
        std::string args;
        for (const std::string& w : split(row.args, dir)) args += w + ' ';
        const fs::path err = dir / "stderr";

        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!group.join(::getpid())) ::_exit(3);
            const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(4);
            ::setenv(kArgsVariable, args.c_str(), 1);
            ::execl("/proc/self/exe", "guarded_command_test", "--gtest_filter=GuardedCommandChild.Run", nullptr);
            ::_exit(5);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        const std::string text = kr::test::read_text(err);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 1) << text;
        // The mesh maps first retry in their compact form and say so on a line of their own; the
        // last line is the command's end.
        const std::string said = std::string("korrin: Not enough memory for ") + row.work + ": ";
        ASSERT_FALSE(text.empty());
        const size_t last = text.rfind('\n', text.size() - 2);
        const std::string last_line = text.substr(last == std::string::npos ? 0 : last + 1);
        EXPECT_EQ(last_line.rfind(said, 0), 0u) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), row.lines) << text;
        EXPECT_EQ(kr::test::read_text(output), kOldOutput);
        std::vector<std::string> left;
        for (const fs::directory_entry& e : fs::directory_iterator(dir / "out")) left.push_back(e.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{row.output});
        fs::remove(output);
    }
    fs::remove_all(dir);
}

}  // namespace
