#include "platform/output_target.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/descriptor_flags.h"
#include "support/deep_folder.h"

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

// Points the process's standard streams at files of the test for the life of the object
// (descriptor 1 at `out`, 2 at `err`, 0 read-only at `in`), so that which files are streams
// does not depend on how the suite was started.
class OwnStreams {
public:
    OwnStreams(const fs::path& out, const fs::path& err, const fs::path& in) {
        std::fflush(stdout);
        std::fflush(stderr);
        for (int fd = 0; fd < 3; ++fd) saved_[fd] = ::dup(fd);
        point(1, ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        point(2, ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        std::ofstream(in) << "input\n";
        point(0, ::open(in.c_str(), O_RDONLY | O_CLOEXEC));
    }
    ~OwnStreams() {
        std::fflush(stdout);
        std::fflush(stderr);
        for (int fd = 0; fd < 3; ++fd) point(fd, saved_[fd]);
    }
    OwnStreams(const OwnStreams&) = delete;
    OwnStreams& operator=(const OwnStreams&) = delete;

private:
    static void point(int fd, int file) {
        if (file < 0) return;
        ::dup2(file, fd);
        ::close(file);
    }
    int saved_[3] = {-1, -1, -1};
};

TEST(OutputTarget, LinksLeadToTheirLastNameAndOwnStreamsAreToldByNameOrByFile) {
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
    fs::create_symlink("/proc/self/fd", d / "fd");
    fs::create_symlink("out.txt", d / "to-out");
    const std::string own_fd = "/proc/" + std::to_string(::getpid()) + "/fd/";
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
        // The process's descriptor folder by its number or through a link names its descriptors,
        // any of them, without reading their links.
        {own_fd + "1", 0, own_fd + "1", 1, true},
        {own_fd + "2", 0, own_fd + "2", 2, true},
        {own_fd + "9", 0, own_fd + "9", 9, true},
        {d / "fd" / "1", 0, d / "fd" / "1", 1, true},
        {"/proc/thread-self/fd/1", 0, "/proc/thread-self/fd/1", 1, true},
        // The streams' files by any other path are the streams: written into, never replaced.
        {d / "out.txt", 0, d / "out.txt", 1, true},
        {d / "to-out", 0, d / "out.txt", 1, true},
        {d / "err.txt", 0, d / "err.txt", 2, true},
        // Standard input is read, not written: its file is a file like any other.
        {d / "in.txt", 0, d / "in.txt", -1, false},
    };
    std::vector<Resolved> resolved;
    {
        const OwnStreams streams(d / "out.txt", d / "err.txt", d / "in.txt");
        for (const Case& c : cases) resolved.push_back(resolve(c.path));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Resolved& r = resolved[i];
        EXPECT_EQ(r.error, c.error) << c.path;
        EXPECT_EQ(r.target.path, c.lands_at) << c.path;
        EXPECT_EQ(r.target.descriptor, c.descriptor) << c.path;
        EXPECT_EQ(r.target.stream, c.stream) << c.path;
    }
}

// The kernel's rule for links in shared sticky folders, for every link a path meets: a link
// planted there by another user is not followed, one of the folder's owner or of the caller is.
TEST(OutputTarget, ALinkAnotherUserPlantedInAStickyFolderIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to give a link to another user";
    Folder dir;
    const fs::path shared = dir.path / "shared";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    const fs::path real = dir.path / "real";
    fs::create_symlink(real / "victim", shared / "planted");
    fs::create_symlink(real / "mine", shared / "mine");
    fs::create_symlink(real, shared / "evildir");
    fs::create_symlink(real, shared / "mydir");
    fs::create_symlink(shared / "evildir", dir.path / "hop");
    ASSERT_EQ(::lchown((shared / "planted").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::lchown((shared / "evildir").c_str(), 65534, 65534), 0);
    struct Case {
        fs::path path;
        int error;
        fs::path refused_link;  // the planted link the refusal names
    };
    const std::vector<Case> cases = {
        {shared / "planted", EACCES, shared / "planted"},
        {shared / "mine", 0, {}},
        {shared / "evildir" / "victim", EACCES, shared / "evildir"},
        {shared / "evildir" / "sub" / "p.exr", EACCES, shared / "evildir"},
        {shared / "evildir" / ".." / "x", EACCES, shared / "evildir"},
        {dir.path / "hop" / "victim", EACCES, shared / "evildir"},  // met behind a link of the caller's
        {shared / "mydir" / "victim", 0, {}},
        {shared / "new" / "p.exr", 0, {}},
    };
    for (const Case& c : cases) {
        fs::path refused;
        EXPECT_EQ(kr::platform::check_output_links(c.path, &refused), c.error) << c.path;
        EXPECT_EQ(refused, c.refused_link) << c.path;
        const Resolved r = resolve(c.path);
        EXPECT_EQ(r.error, c.error) << c.path;
        EXPECT_EQ(r.target.refused_link, c.refused_link) << c.path;
    }
    // Messages name the link and the rule instead of the bare "Permission denied".
    EXPECT_EQ(kr::platform::output_error_text(EACCES, shared / "evildir"),
              "the link " + (shared / "evildir").string() +
                  " belongs to another user and lies in a world-writable sticky folder, where such a link is not followed");
    EXPECT_EQ(kr::platform::output_error_text(EACCES, {}), "Permission denied (errno 13)");
    EXPECT_EQ(resolve(shared / "mine").target.path, real / "mine");
    const fs::path cwd = fs::current_path();
    fs::current_path(shared);
    EXPECT_EQ(kr::platform::check_output_links("evildir/victim"), EACCES);
    // ".." after a link steps out of the folder the link leads to, as the kernel does.
    EXPECT_EQ(kr::platform::check_output_links("mydir/../shared/evildir/victim"), EACCES);
    EXPECT_EQ(kr::platform::check_output_links("mydir/../real/victim"), 0);
    fs::current_path(cwd);

    // The folder's owner's links are followed: the folder was theirs to change anyway.
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    ::chmod(shared.c_str(), 01777);
    EXPECT_EQ(resolve(shared / "evildir" / "victim").error, 0);

    // Not sticky: the folder's writers could replace the file anyway, so the link is followed.
    ASSERT_EQ(::chown(shared.c_str(), 0, 0), 0);
    ::chmod(shared.c_str(), 0777);
    EXPECT_EQ(resolve(shared / "planted").target.path, real / "victim");
    EXPECT_EQ(resolve(shared / "evildir" / "victim").error, 0);
}

// The same rule where a link's absolute name passes the system's limit on a path: the sticky
// folder lies in a folder whose absolute name is 4,060 characters long, and the links are met
// by names that are short only relative to it.
TEST(OutputTarget, ALinkAnotherUserPlantedIsNotFollowedPastTheLengthLimit) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to give a link to another user";
    Folder dir;
    const fs::path deep = kr::test::make_deep_folder(dir.path, 4060);
    const kr::test::InFolder in(deep);
    fs::create_directories("real");
    fs::create_directory("shared");
    ::chmod("shared", 01777);
    fs::create_directory_symlink("../real", "shared/planted-folder");
    fs::create_symlink("../real/victim", "shared/planted");
    fs::create_directory_symlink("../real", "shared/mine");
    ASSERT_EQ(::lchown("shared/planted-folder", 65534, 65534), 0);
    ASSERT_EQ(::lchown("shared/planted", 65534, 65534), 0);
    fs::create_directory_symlink("shared/planted-folder", std::string(60, 'L'));
    struct Case {
        std::string path;
        int error;
    };
    const std::vector<Case> cases = {
        {"shared/planted", EACCES},
        {"shared/planted-folder/x.exr", EACCES},
        {"shared/planted-folder/new/../x.exr", EACCES},
        {std::string(60, 'L') + "/x.exr", EACCES},
        {"shared/mine/x.exr", 0},
        {"shared/new/x.exr", 0},
    };
    for (const Case& c : cases) {
        fs::path refused;
        EXPECT_EQ(kr::platform::check_output_links(c.path, &refused), c.error) << c.path;
        EXPECT_EQ(resolve(c.path).error, c.error) << c.path;
        if (c.error != 0) {
            EXPECT_EQ(refused.parent_path(), deep / "shared") << c.path;
        }
    }
}

// Another process that writes to a file: started with descriptor 1 appending to `log` and
// descriptor 4 writing at the start of it, and ended with the object.
class WritingProcess {
public:
    explicit WritingProcess(const fs::path& log) {
        pid_ = ::fork();
        if (pid_ != 0) return;
        const int out = ::open(log.c_str(), O_WRONLY | O_APPEND);
        const int at_start = ::open(log.c_str(), O_WRONLY);
        if (out < 0 || at_start < 0 || ::dup2(out, 1) < 0 || ::dup2(at_start, 4) < 0) ::_exit(1);
        for (;;) ::pause();
    }
    ~WritingProcess() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    WritingProcess(const WritingProcess&) = delete;
    WritingProcess& operator=(const WritingProcess&) = delete;
    int pid() const { return pid_; }
    // Until the child has both descriptors, its folder shows the parent's.
    bool ready(const fs::path& log) const {
        for (int tries = 0; tries < 1000; ++tries) {
            std::error_code ec;
            const std::string proc = "/proc/" + std::to_string(pid_) + "/fd/";
            if (fs::equivalent(proc + "1", log, ec) && fs::equivalent(proc + "4", log, ec)) return true;
            ::usleep(2000);
        }
        return false;
    }

private:
    int pid_ = -1;
};

// A path through another process's descriptor folder names that process's stream: it is never
// followed to the file's name (a rename there would swap the file out from under the process).
// What is written lands after what the file holds, through a descriptor that appends; one that
// writes at a position of its own would write its next bytes over ours, so nothing is written
// through it.
TEST(OutputTarget, AnotherProcesssDescriptorIsAStreamWrittenIntoAtTheEnd) {
    Folder dir;
    const fs::path log = dir.path / "log";
    std::ofstream(log) << "earlier\n";
    struct stat before {};
    ASSERT_EQ(::stat(log.c_str(), &before), 0);
    const WritingProcess writer(log);
    ASSERT_GT(writer.pid(), 0);
    ASSERT_TRUE(writer.ready(log));
    const std::string pid = std::to_string(writer.pid());
    fs::create_symlink("/proc/" + pid + "/fd", dir.path / "its-fd");
    struct Case {
        fs::path path;
        int descriptor;
        bool apart;  // the descriptor writes at a position of its own
    };
    const std::vector<Case> cases = {
        {"/proc/" + pid + "/fd/1", 1, false},
        {"/proc/" + pid + "/./fd/4", 4, true},
        {"/proc/" + pid + "/task/" + pid + "/fd/1", 1, false},
        {"/proc/" + pid + "/task/" + pid + "/fd/4", 4, true},
        {dir.path / "its-fd" / "1", 1, false},
    };
    std::string expected = "earlier\n";
    for (const Case& c : cases) {
        const Resolved r = resolve(c.path);
        EXPECT_EQ(r.error, 0) << c.path;
        EXPECT_EQ(r.target.path, c.path) << c.path;
        EXPECT_EQ(r.target.descriptor, c.descriptor) << c.path;
        EXPECT_EQ(r.target.process, writer.pid()) << c.path;
        EXPECT_TRUE(r.target.stream) << c.path;
        EXPECT_EQ(r.target.own_stream, -1) << c.path;
        EXPECT_EQ(r.target.position_apart, c.apart) << c.path;
        const std::string line = c.path.string() + "\n";
        EXPECT_EQ(kr::platform::write_into_stream(r.target, line.data(), line.size()), c.apart ? ESPIPE : 0) << c.path;
        if (!c.apart) expected += line;
    }
    std::ifstream in(log);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected);
    struct stat after {};
    ASSERT_EQ(::stat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

// The flags of a descriptor as the kernel lists them (octal, after "flags:"), and texts that
// hold none: a missing field, a value that is no octal number or passes an int.
TEST(OutputTarget, DescriptorFlagsAreReadFromTheirInfo) {
    struct Case {
        const char* text;
        std::optional<int> flags;
    };
    const std::vector<Case> cases = {
        {"pos:\t545\nflags:\t0100001\nmnt_id:\t27\nino:\t10961567\n", 0100001},
        {"pos:\t0\nflags:\t02102001\nmnt_id:\t27\n", 02102001},
        {"flags: 0", 0},
        {"pos:\t0\nmnt_id:\t27\n", std::nullopt},
        {"pos:\t0\nflags:\t\n", std::nullopt},
        {"pos:\t0\nflags:\t0108\n", std::nullopt},
        {"pos:\t0\nflags:\t-1\n", std::nullopt},
        {"flags:\t17777777777\n", 0x7fffffff},
        {"flags:\t20000000000\n", std::nullopt},
        {"pos:\t0\n flags:\t01\n", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(kr::platform::parse_fdinfo_flags(c.text), c.flags) << c.text;
    // A descriptor of this process, as another process would read it.
    Folder dir;
    for (const int mode : {O_WRONLY, O_WRONLY | O_APPEND}) {
        const int fd = ::open((dir.path / "f").c_str(), mode | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        const std::optional<int> flags = kr::platform::descriptor_flags("/proc/" + std::to_string(::getpid()) + "/fd", fd);
        ::close(fd);
        ASSERT_TRUE(flags.has_value());
        EXPECT_EQ(*flags & (O_ACCMODE | O_APPEND), mode);
    }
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
    kr::platform::OutputTarget plain{file, -1, true, 0, {}};
    EXPECT_EQ(kr::platform::write_into_stream(plain, "x", 1), EINVAL);
}

}  // namespace
