#include "platform/output_target.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Folder {
    fs::path path = fs::temp_directory_path() / ("korrin_output_target_" + std::to_string(::getpid()));
    Folder() {
        fs::remove_all(path);
        fs::create_directories(path / "real");
    }
    ~Folder() { fs::remove_all(path); }
};

struct Resolved {
    int error;
    kr::platform::OutputTarget target;
};

Resolved resolve(const fs::path& path) {
    Resolved r{};
    r.error = kr::platform::resolve_output_target(path, r.target);
    return r;
}

TEST(OutputTarget, LinksLeadToTheirLastNameAndOwnStreamsAreToldByName) {
    Folder dir;
    const fs::path& d = dir.path;
    std::ofstream(d / "real" / "file") << "x";
    fs::create_symlink("real/file", d / "relative");
    fs::create_symlink(d / "relative", d / "chain");
    fs::create_symlink(d / "real" / "missing", d / "dangling");
    fs::create_symlink("/dev/stdout", d / "to-stdout");
    fs::create_symlink("loop-b", d / "loop-a");
    fs::create_symlink("loop-a", d / "loop-b");
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    fs::create_symlink(d / "fifo", d / "to-fifo");
    struct Case {
        fs::path path;
        int error;
        fs::path lands_at;
        int descriptor;
        bool stream;
    };
    const std::vector<Case> cases = {
        {d / "real" / "file", 0, d / "real" / "file", -1, false},
        {d / "new", 0, d / "new", -1, false},
        {d / "relative", 0, d / "real/file", -1, false},
        {d / "chain", 0, d / "real/file", -1, false},
        {d / "dangling", 0, d / "real" / "missing", -1, false},
        {d / "fifo", 0, d / "fifo", -1, true},
        {d / "to-fifo", 0, d / "fifo", -1, true},
        {"/dev/null", 0, "/dev/null", -1, true},
        {"/dev/stdout", 0, "/dev/stdout", 1, true},
        {"/dev/./stderr", 0, "/dev/./stderr", 2, true},
        {"/dev/fd/7", 0, "/dev/fd/7", 7, true},
        {"/proc/self/fd/3", 0, "/proc/self/fd/3", 3, true},
        {d / "to-stdout", 0, "/dev/stdout", 1, true},
        {d / "loop-a", ELOOP, d / "loop-a", -1, false},
    };
    for (const Case& c : cases) {
        const Resolved r = resolve(c.path);
        EXPECT_EQ(r.error, c.error) << c.path;
        EXPECT_EQ(r.target.path, c.lands_at) << c.path;
        EXPECT_EQ(r.target.descriptor, c.descriptor) << c.path;
        EXPECT_EQ(r.target.stream, c.stream) << c.path;
    }
}

// The kernel's rule for links in shared sticky folders: a link planted there by another user
// is not followed, one of the folder's owner or of the caller is.
TEST(OutputTarget, ALinkAnotherUserPlantedInAStickyFolderIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to give a link to another user";
    Folder dir;
    const fs::path shared = dir.path / "shared";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    fs::create_symlink(dir.path / "real" / "victim", shared / "planted");
    fs::create_symlink(dir.path / "real" / "mine", shared / "mine");
    ASSERT_EQ(::lchown((shared / "planted").c_str(), 65534, 65534), 0);
    EXPECT_EQ(resolve(shared / "planted").error, EACCES);
    EXPECT_EQ(resolve(shared / "mine").target.path, dir.path / "real" / "mine");

    // Not sticky: the folder's writers could replace the file anyway, so the link is followed.
    ::chmod(shared.c_str(), 0777);
    EXPECT_EQ(resolve(shared / "planted").target.path, dir.path / "real" / "victim");
}

TEST(OutputTarget, WritingIntoAStreamKeepsWhatItHoldsAndNeverWaitsForAReader) {
    Folder dir;
    const fs::path fifo = dir.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    kr::platform::OutputTarget target;
    ASSERT_EQ(kr::platform::resolve_output_target(fifo, target), 0);
    EXPECT_EQ(kr::platform::write_into_stream(target, "x", 1), ENXIO);

    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(kr::platform::write_into_stream(target, "line\n", 5), 0);
    char buffer[16] = {};
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer), "line\n");
    ::close(reader);

    // An own descriptor is written where it stands: after what its file already holds.
    const fs::path file = dir.path / "held";
    std::ofstream(file) << "earlier\n";
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(kr::platform::resolve_output_target("/dev/fd/" + std::to_string(fd), target), 0);
    EXPECT_EQ(kr::platform::write_into_stream(target, "line\n", 5), 0);
    ::close(fd);
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier\nline\n");

    // A regular file at a path taken for a stream is never written in place.
    kr::platform::OutputTarget plain{file, -1, true};
    EXPECT_EQ(kr::platform::write_into_stream(plain, "x", 1), EINVAL);
}

}  // namespace
