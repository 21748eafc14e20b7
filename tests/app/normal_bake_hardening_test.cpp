// The command line against hostile or unlucky input: far coordinates, damaged caches, full
// disks, outputs aimed at inputs, pipes, signals, empty bakes and the longest file names.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "mesh/mesh_cache.h"
#include "mesh/mesh_load.h"
#include "support/another_user.h"
#include "support/crafted_files.h"
#include "support/run_korrin.h"
#include "support/temp_path.h"

extern char** environ;

namespace fs = std::filesystem;
using kr::test::give_away;
using kr::test::holdings;
using kr::test::Outcome;

namespace {

// A unit quad low mesh whose UVs fill the middle half of the map, over a larger high quad at
// the same height: every covered texel is hit.
struct Scene {
    fs::path dir;
    Scene() {
        dir = fs::temp_directory_path() /
              ("korrin_hostile_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        write("low.obj",
              "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0.25 0.25\nvt 0.75 0.25\nvt 0.75 0.75\nvt 0.25 0.75\n"
              "vn 0 0 1\nf 1/1/1 2/2/1 3/3/1\nf 1/1/1 3/3/1 4/4/1\n");
        write("high.obj", "v -1 -1 0\nv 2 -1 0\nv 2 2 0\nv -1 2 0\nf 1 2 3\nf 1 3 4\n");
    }
    ~Scene() { fs::remove_all(dir); }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(dir / name, std::ios::binary) << text;
    }
    std::string text(const std::string& name) const {
        std::ifstream in(dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string path(const std::string& name) const {
        std::string quoted(1, '\'');
        quoted.append((dir / name).string()).push_back('\'');
        return quoted;
    }
    std::string bake(const std::string& high, const std::string& extra) const {
        return "--low " + path("low.obj") + " --high " + path(high) + " --size 16 --out-normal " + path("n.exr") + " " +
               extra;
    }
    std::set<std::string> names() const {
        std::set<std::string> n;
        for (const auto& e : fs::directory_iterator(dir)) n.insert(e.path().filename().string());
        return n;
    }
};

bool has_temporary(const std::set<std::string>& names) {
    for (const std::string& n : names)
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) return true;
    return false;
}

// The far vertex of the reproducer lies outside both triangles but sets the bounding box, and
// with it the relative ray distances.
const char* const kFarHigh = "v -1 -1 0\nv 2 -1 0\nv 2 2 0\nv -1 2 0\nv 1e38 0 0\nf 1 2 3\nf 1 3 4\n";
const std::string kFarMessage =
    "korrin: the high mesh has a coordinate of 9.99999968e+37 (position 4); the tracer supports coordinates up to "
    "5.76460752e+17\n";

TEST(HostileInput, FarCoordinatesAndHugeDistancesFailClearlyInsteadOfAborting) {
    Scene s;
    s.write("far.obj", kFarHigh);
    struct Case {
        std::string args;
        int code;
        std::string err;
    };
    const std::vector<Case> cases = {
        {s.bake("far.obj", ""), 1, kFarMessage},
        {s.bake("far.obj", "--relative-scale 0"), 1, kFarMessage},
        // The option alone is out of range: a mistake in the options.
        {s.bake("high.obj", "--relative-scale 0 --front 1e19"), 2,
         "korrin: ray distances must be at most 5.76460752e+17 when they are absolute\n"
         "Run korrin --help for the options.\n"},
        // Out of range only at the mesh's scale: the mesh decides, not the options.
        {s.bake("high.obj", "--front 1e19"), 1,
         "korrin: the ray distances in use (front 2.99999988e+19, rear 0.0299999993: the settings times the scale 3) "
         "pass 5.76460752e+17, the largest the tracer supports\n"},
    };
    for (const Case& c : cases) {
        const Outcome r = kr::test::run_korrin(c.args);
        EXPECT_EQ(r.code, c.code) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
        EXPECT_EQ(r.out, "");
    }

    // A cache entry holding such a mesh (stored by an older build, say) is refused the same way;
    // its far vertex differs from the source's, which shows that the entry was the one read.
    const kr::MeshCache cache(s.dir / "cache", 1 << 30);
    const auto key = cache.key_for(s.dir / "far.obj", {});
    ASSERT_TRUE(key);
    kr::Mesh cached = kr::load_mesh(s.dir / "far.obj", {});
    cached.positions[4].x = 2e38f;
    cache.store(*key, cached, {});
    const Outcome r = kr::test::run_korrin(s.bake("far.obj", "--cache-dir " + s.path("cache")));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("korrin: the high mesh has a coordinate of 1.99999994e+38 (position 4)", 0), 0u) << r.err;
}

// A .krc changed in place keeps its size; before the checksum it was served as the mesh.
TEST(HostileInput, ADamagedCacheEntryIsAMissAndTheMapStaysRight) {
    Scene s;
    const std::string cached = s.bake("high.obj", "--cache-dir " + s.path("cache"));
    ASSERT_EQ(kr::test::run_korrin(cached).code, 0);
    const std::string fresh = s.text("n.exr");
    const kr::MeshCache cache(s.dir / "cache", 1 << 30);
    const std::string key = *cache.key_for(s.dir / "high.obj", {});
    const fs::path krc = cache.entry_path(key, ".krc");
    {
        // z of the first high vertex (bytes 64..67 of the .krm) becomes 0.5: a tilted high quad.
        std::fstream f(krc, std::ios::in | std::ios::out | std::ios::binary);
        const float z = 0.5f;
        f.seekp(56 + 8);
        f.write(reinterpret_cast<const char*>(&z), 4);
    }
    fs::remove(s.dir / "n.exr");
    const Outcome r = kr::test::run_korrin(cached);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(s.text("n.exr"), fresh);
    EXPECT_TRUE(cache.load(key, 1, nullptr));  // the miss stored the entry anew
}

// A full disk while the report is written: the old report, and the maps written just before
// it, all stay as they were.
TEST(HostileInput, AReportThatCannotBeWrittenKeepsEveryOldOutput) {
    Scene s;
    s.write("n.exr", "old normal");
    s.write("o.exr", "old opacity");
    s.write("r.json", "old report");
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 1024;  // the 2 x 2 maps fit, the summary line does not
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const Outcome r = kr::test::run_korrin("--low " + s.path("low.obj") + " --high " + s.path("high.obj") +
                                           " --size 2 --out-normal " + s.path("n.exr") + " --out-opacity " +
                                           s.path("o.exr") + " --report " + s.path("r.json"));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "korrin: cannot write the report file: " + (s.dir / "r.json").string() +
                         ": File too large (errno 27)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(s.text("n.exr"), "old normal");
    EXPECT_EQ(s.text("o.exr"), "old opacity");
    EXPECT_EQ(s.text("r.json"), "old report");
    EXPECT_EQ(s.names(), (std::set<std::string>{"high.obj", "low.obj", "n.exr", "o.exr", "r.json"}));
}

// The command as an ordinary user when the suite runs as root, so that a report gone wrong
// could never replace the system's own /dev links; empty when korrin runs as it is.
std::string as_ordinary_user() {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) return "";
    return "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups";  // nobody
}

// A folder of the scene that the ordinary user may write into.
void shared_folder(const fs::path& dir) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::all);
}

// Another user who can write a .key and .krc pair copies the key lines of a victim's source (all
// readable with stat) over a mesh of their own. An entry or a folder of another user than the
// caller or root is not taken: the mesh is read from its file, with one warning line, and
// nothing is written into a folder of another user. Root's entries are taken by anyone.
TEST(HostileInput, MeshCacheEntriesAndFoldersOfAnotherUserAreNotTaken) {
    const std::string user = as_ordinary_user();
    if (user.empty()) GTEST_SKIP() << "needs root to give files to another user";
    // The planted mesh: the high quad tilted, still in reach of the rays, so a map made from it
    // differs from the true one.
    const char* const kPlanted = "v -1 -1 -0.01\nv 2 -1 -0.01\nv 2 2 0.02\nv -1 2 0.02\nf 1 2 3\nf 1 3 4\n";
    const std::string other = "another user (uid 65534)";
    struct Case {
        const char* name;
        const char* cache;  // the cache folder, in the scene's folder
        // Makes the cache folder and plants the high mesh's entry; returns the planted .key.
        std::function<fs::path(const Scene&)> prepare;
        bool as_ordinary_user;
        bool planted_taken;
        std::string warning;  // "F" stands for the cache folder, "K" for the planted .key
        bool folder_unchanged;
    };
    const auto plant = [&kPlanted](const Scene& s, const fs::path& folder) {
        s.write("planted.obj", kPlanted);
        const kr::MeshCache cache(folder, 1 << 30);
        const std::string key = *cache.key_for(s.dir / "high.obj", {});
        cache.store(key, kr::load_mesh(s.dir / "planted.obj", {}), {});
        return cache.entry_path(key, ".key");
    };
    const auto warned = [](const std::string& why) {
        return "korrin: warning: " + why + "; low.obj is read from its file\n" + "korrin: warning: " + why +
               "; high.obj is read from its file\n";
    };
    const std::vector<Case> cases = {
        {"another user's folder in a world-writable place", "W/cache",
         [&plant](const Scene& s) {
             const fs::path key = plant(s, s.dir / "W" / "cache");
             for (const auto& e : fs::directory_iterator(s.dir / "W" / "cache")) give_away(e.path());
             give_away(s.dir / "W" / "cache");
             return key;
         },
         false, false, warned("the mesh cache folder F belongs to " + other), true},
        {"another user's entry in a shared folder of the caller's", "W/shared",
         [&plant](const Scene& s) {
             const fs::path key = plant(s, s.dir / "W" / "shared");
             ::chmod((s.dir / "W" / "shared").c_str(), 01777);
             give_away(key);
             give_away(fs::path(key).replace_extension(".krc"));
             return key;
         },
         false, false, "korrin: warning: the mesh cache entry K belongs to " + other + "; high.obj is read from its file\n",
         false},
        {"another user's body beside a .key of the caller's", "W/shared",
         [&plant](const Scene& s) {
             const fs::path key = plant(s, s.dir / "W" / "shared");
             give_away(fs::path(key).replace_extension(".krc"));
             return key;
         },
         false, false,
         "korrin: warning: the mesh cache entry B belongs to " + other +
             "; high.obj is read from its file\n",
         false},
        {"a folder to be made in another user's folder", "W/theirs/cache",
         [](const Scene& s) {
             fs::create_directories(s.dir / "W" / "theirs");
             give_away(s.dir / "W" / "theirs");
             return fs::path();
         },
         false, false,
         warned("the mesh cache folder F would be made in " + std::string("T") + ", which belongs to " + other), true},
        {"root's entries, read by an ordinary user", "W/roots",
         [&plant](const Scene& s) {
             const kr::MeshCache cache(s.dir / "W" / "roots", 1 << 30);
             cache.store(*cache.key_for(s.dir / "low.obj", {}), kr::load_mesh(s.dir / "low.obj", {}), {});
             return plant(s, s.dir / "W" / "roots");
         },
         true, true, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        shared_folder(s.dir);
        fs::create_directories(s.dir / "W");
        ASSERT_EQ(::chmod((s.dir / "W").c_str(), 01777), 0);
        const fs::path folder = s.dir / c.cache;
        ASSERT_EQ(kr::test::run_korrin(s.bake("high.obj", "")).code, 0);
        const std::string fresh = s.text("n.exr");
        s.write("planted-high.obj", kPlanted);
        ASSERT_EQ(kr::test::run_korrin(s.bake("planted-high.obj", "")).code, 0);
        const std::string planted_map = s.text("n.exr");
        ASSERT_NE(fresh, planted_map);
        fs::remove(s.dir / "n.exr");

        const fs::path key = c.prepare(s);
        const auto before = holdings(folder);  // nothing while the folder is missing
        const Outcome r =
            kr::test::run_korrin(s.bake("high.obj", "--cache-dir " + s.path(c.cache)), c.as_ordinary_user ? user : "");
        ASSERT_EQ(r.code, 0) << r.err;
        std::string warning = c.warning;
        const std::pair<const char*, std::string> names[] = {
            {"F", folder.string()},
            {"K", key.string()},
            {"B", fs::path(key).replace_extension(".krc").string()},
            {"T", (s.dir / "W" / "theirs").string()}};
        for (const auto& [mark, text] : names) {
            for (size_t at; (at = warning.find(std::string(" ") + mark)) != std::string::npos;)
                warning.replace(at + 1, 1, text);
        }
        EXPECT_EQ(r.err, warning);
        EXPECT_EQ(s.text("n.exr"), c.planted_taken ? planted_map : fresh);
        if (c.folder_unchanged) {
            EXPECT_EQ(holdings(folder), before);
        } else {
            // The caller's own folder: the fresh read replaced the planted entry with the caller's.
            for (const auto& [name, held] : holdings(folder)) EXPECT_EQ(held.first, ::geteuid()) << name;
            const kr::MeshCache cache(folder, 1 << 30);
            const std::optional<kr::Mesh> mesh = cache.load(*cache.key_for(s.dir / "high.obj", {}), 1, nullptr);
            ASSERT_TRUE(mesh);
            EXPECT_EQ(mesh->positions[2].z, 0.0f);
        }
    }
}

// A report goes where its path leads: a link is written through to the file it names and
// stays a link, and a stream (a pipe handed over as a descriptor) is written into as it stands,
// keeping what it held.
TEST(HostileInput, AReportGoesThroughLinksAndIntoStreams) {
    struct Case {
        const char* name;
        std::string report;            // in the scene's folder unless absolute
        std::string append_stdout_to;  // a file of the scene's folder, or "" for the test's pipe
        std::function<void(const Scene&)> prepare;
        // The report as its destination holds it after the run, checking that the path kept its kind.
        std::function<std::string(const Scene&)> delivered;
    };
    int reader = -1;
    const auto earlier_output = [](const Scene& s) {
        s.write("out.txt", "earlier\n");
        fs::permissions(s.dir / "out.txt", fs::perms::all);
    };
    const auto report_then_summary = [](const Scene& s) {
        // The report, then the summary line, after what the file held.
        const std::string text = s.text("out.txt");
        const size_t line = text.find('\n', 8) + 1;
        EXPECT_EQ(text.substr(0, 8), "earlier\n");
        EXPECT_EQ(text.substr(8, line - 8), text.substr(line));
        return text.substr(line);
    };
    const std::vector<Case> cases = {
        {"a regular file", "r.json", "", [](const Scene& s) { s.write("r.json", "old report"); },
         [](const Scene& s) { return s.text("r.json"); }},
        {"a link to a file", "r.json", "",
         [](const Scene& s) {
             shared_folder(s.dir / "real");
             s.write("real/r.json", "old report");
             fs::create_symlink("real/r.json", s.dir / "r.json");
         },
         [](const Scene& s) {
             EXPECT_EQ(fs::read_symlink(s.dir / "r.json"), "real/r.json");
             return s.text("real/r.json");
         }},
        {"a dangling link", "r.json", "",
         [](const Scene& s) {
             shared_folder(s.dir / "real");
             fs::create_symlink(s.dir / "real" / "new.json", s.dir / "r.json");
         },
         [](const Scene& s) {
             EXPECT_EQ(fs::read_symlink(s.dir / "r.json"), s.dir / "real" / "new.json");
             return s.text("real/new.json");
         }},
        // A pipe goes in as a descriptor the shell opens: by its own name it is refused.
        {"a pipe with a reader, as a descriptor", "/dev/fd/3 3>DIR/r.json", "",
         [&reader](const Scene& s) {
             ASSERT_EQ(::mkfifo((s.dir / "r.json").c_str(), 0600), 0);
             fs::permissions(s.dir / "r.json", fs::perms::all);
             reader = ::open((s.dir / "r.json").c_str(), O_RDONLY | O_NONBLOCK);
             ASSERT_GE(reader, 0);
         },
         [&reader](const Scene& s) {
             EXPECT_TRUE(fs::is_fifo(s.dir / "r.json"));
             std::string text;
             char buffer[4096];
             for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
             ::close(reader);
             return text;
         }},
        {"standard output appended to a file", "/dev/stdout", "out.txt", earlier_output, report_then_summary},
        // The same stream by the process's number and through a link to /proc/self/fd: the
        // file behind the stream is written into, never replaced.
        {"standard output by the process's number", "/proc/$$/fd/1", "out.txt", earlier_output, report_then_summary},
        {"standard output through a link to /proc/self/fd", "fd/1", "out.txt",
         [&earlier_output](const Scene& s) {
             earlier_output(s);
             fs::create_symlink("/proc/self/fd", s.dir / "fd");
         },
         report_then_summary},
    };
    const std::string user = as_ordinary_user();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        shared_folder(s.dir);
        c.prepare(s);
        std::string report = c.report[0] == '/' ? c.report : s.path(c.report);
        if (const size_t at = report.find("DIR/"); at != std::string::npos) report.replace(at, 3, s.dir.string());
        const std::string redirect = c.append_stdout_to.empty() ? "" : " >> " + s.path(c.append_stdout_to);
        // The command line as an argument of setpriv: the environment prefix is where it goes.
        // Run by exec, so that $$ in the line is korrin's own process number.
        const Outcome r = kr::test::run_korrin(s.bake("high.obj", "--report " + report + redirect), "exec " + user);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string held = c.delivered(s);
        EXPECT_EQ(held.rfind("{\"korrin\":\"0.4.0\"", 0), 0u) << held;
        if (c.append_stdout_to.empty()) {
            EXPECT_EQ(held, r.out);
        }
        struct stat map {};
        ASSERT_EQ(::stat((s.dir / "n.exr").c_str(), &map), 0);
        EXPECT_EQ(map.st_uid, user.empty() ? ::geteuid() : 65534u);
        std::set<std::string> all;
        for (const auto& e : fs::recursive_directory_iterator(s.dir)) all.insert(e.path().filename().string());
        EXPECT_FALSE(has_temporary(all));
    }
}

// A script whose standard output is appended to a log hands korrin its own stream by number
// (`--report /proc/$$/fd/1 | wc -l`): the report is appended to the log, which keeps its inode
// and earlier lines, so the script's later lines land in the same file. A map is never written
// there.
TEST(HostileInput, AReportIntoAnotherProcesssStreamIsAppendedToItsFile) {
    struct Case {
        const char* name;
        std::string output;  // the korrin options naming the shell's stream
        int code;
        std::string err;  // with "PID" for the shell's process number
    };
    const std::vector<Case> cases = {
        {"a report by the shell's number", "--report /proc/$$/fd/1", 0, ""},
        {"a report through the shell's thread", "--report /proc/$$/task/$$/fd/1", 0, ""},
        {"a map", "--out-opacity /proc/$$/fd/1", 2,
         "korrin: --out-opacity names /proc/PID/fd/1, the file that descriptor 1 of process PID is written to\n"
         "Run korrin --help for the options.\n"},
    };
    const std::string user = as_ordinary_user();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        shared_folder(s.dir);
        s.write("log", "earlier\n");
        fs::permissions(s.dir / "log", fs::perms::all);
        struct stat before {};
        ASSERT_EQ(::stat((s.dir / "log").c_str(), &before), 0);
        s.write("script.sh", "exec >> " + s.path("log") + "\necho $$\n'" + KORRIN_BINARY + "' " +
                                 s.bake("high.obj", c.output) + " 2>" + s.path("err") + " | wc -l\necho after\n");
        ASSERT_EQ(std::system((user + " /bin/sh " + s.path("script.sh")).c_str()), 0);
        struct stat after {};
        ASSERT_EQ(::stat((s.dir / "log").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        // earlier, the shell's number, [the report,] the count of summary lines, after.
        std::istringstream log(s.text("log"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), c.code == 0 ? 5u : 4u) << s.text("log");
        EXPECT_EQ(lines[0], "earlier");
        std::string err = c.err;
        for (size_t at; (at = err.find("PID")) != std::string::npos;) err.replace(at, 3, lines[1]);
        EXPECT_EQ(s.text("err"), err);
        if (c.code == 0) {
            EXPECT_EQ(lines[2].rfind("{\"korrin\":\"0.4.0\"", 0), 0u) << lines[2];
            EXPECT_EQ(lines[3], "1");
        } else {
            EXPECT_EQ(lines[2], "0");
        }
        EXPECT_EQ(lines.back(), "after");
    }
}

// A report path whose links never end fails the run with that reason, before any map replaces
// its target.
TEST(HostileInput, AReportPathWhoseLinksLoopIsNamedWithTheReason) {
    Scene s;
    fs::create_symlink(s.dir / "r.json", s.dir / "r.json");
    const Outcome r = kr::test::run_korrin(s.bake("high.obj", "--report " + s.path("r.json")));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "korrin: cannot write the report file: " + (s.dir / "r.json").string() +
                         ": Too many levels of symbolic links (errno " + std::to_string(ELOOP) + ")\n");
    EXPECT_EQ(s.names(), (std::set<std::string>{"high.obj", "low.obj", "r.json"}));
}

// A map path that is a link is written through as well, and only a report may go into a stream.
TEST(HostileInput, AMapPathThatIsALinkIsWrittenThroughAndMapsStayOutOfStreams) {
    Scene s;
    fs::create_directory(s.dir / "real");
    fs::create_symlink(s.dir / "real" / "n.exr", s.dir / "n.exr");
    const Outcome r = kr::test::run_korrin(s.bake("high.obj", ""));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(s.dir / "n.exr"));
    EXPECT_EQ(s.text("real/n.exr").substr(0, 4), std::string("\x76\x2f\x31\x01"));
    EXPECT_EQ(s.names(), (std::set<std::string>{"high.obj", "low.obj", "n.exr", "real"}));

    // Standard output is the test's pipe; standard error goes to a file of run_korrin's.
    struct Stream {
        const char* path;
        const char* why;
    };
    for (const Stream stream : {Stream{"/dev/stdout", "which is not a regular file"},
                                Stream{"/dev/fd/2", "the file that standard error is written to"}}) {
        const Outcome refused = kr::test::run_korrin(
            "--low " + s.path("low.obj") + " --high " + s.path("high.obj") + " --size 8 --out-normal " + stream.path);
        EXPECT_EQ(refused.code, 2) << stream.path;
        EXPECT_EQ(refused.err, std::string("korrin: --out-normal names ") + stream.path + ", " + stream.why +
                                   "\nRun korrin --help for the options.\n");
    }

    // Standard output sent to a file and named by the process's number is a stream as well: the
    // file keeps what it held.
    s.write("out.txt", "earlier\n");
    const Outcome by_number = kr::test::run_korrin("--low " + s.path("low.obj") + " --high " + s.path("high.obj") +
                                                       " --size 8 --out-normal /proc/$$/fd/1 >> " + s.path("out.txt"),
                                                   "exec");
    EXPECT_EQ(by_number.code, 2);
    EXPECT_EQ(by_number.err.rfind("korrin: --out-normal names /proc/", 0), 0u) << by_number.err;
    EXPECT_NE(by_number.err.find("/fd/1, the file that standard output is written to\n"), std::string::npos)
        << by_number.err;
    EXPECT_EQ(s.text("out.txt"), "earlier\n");

    // The same file by its own name: the message says what it is, a file standard output goes to.
    s.write("out.exr", "earlier\n");
    const Outcome by_name = kr::test::run_korrin("--low " + s.path("low.obj") + " --high " + s.path("high.obj") +
                                                 " --size 8 --out-normal " + s.path("out.exr") + " >> " + s.path("out.exr"));
    EXPECT_EQ(by_name.code, 2);
    EXPECT_EQ(by_name.err, "korrin: --out-normal names " + (s.dir / "out.exr").string() +
                               ", the file that standard output is written to\nRun korrin --help for the options.\n");
    EXPECT_EQ(s.text("out.exr"), "earlier\n");
}

// A link another user planted in a world-writable sticky folder is not followed wherever it
// stands in the path: not into the folder it points at for a report or a map, nor to make the
// map's folders there; and the message names the link and the rule.
TEST(HostileInput, ALinkPlantedPartwayAlongAPathInAStickyFolderIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to give a link to another user";
    Scene s;
    const fs::path sticky = s.dir / "S";
    const fs::path protected_folder = s.dir / "P";  // the other user cannot write here
    fs::create_directories(sticky);
    fs::create_directories(protected_folder);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    s.write("P/root.txt", "kept\n");
    fs::create_symlink(protected_folder, sticky / "evildir");
    ASSERT_NO_FATAL_FAILURE(give_away(sticky / "evildir"));
    fs::create_symlink(protected_folder / "n.exr", sticky / "n.exr");
    ASSERT_NO_FATAL_FAILURE(give_away(sticky / "n.exr"));
    fs::create_symlink(protected_folder / "n.png", sticky / "n.png");
    ASSERT_NO_FATAL_FAILURE(give_away(sticky / "n.png"));
    const std::string meshes = "--low " + s.path("low.obj") + " --high " + s.path("high.obj") + " --size 8 ";
    const auto rule = [](const fs::path& link) {
        return "the link " + link.string() +
               " belongs to another user and lies in a world-writable sticky folder, where such a link is not followed\n";
    };
    const fs::path evildir = sticky / "evildir";
    struct Case {
        const char* name;
        std::string args;
        std::string err;  // the start of standard error
    };
    const std::vector<Case> cases = {
        {"a report", meshes + "--out-normal " + s.path("n.exr") + " --report " + s.path("S/evildir/root.txt"),
         "korrin: cannot write the report file: " + (evildir / "root.txt").string() + ": " + rule(evildir)},
        {"a Normal map in a folder made on the way", meshes + "--out-normal " + s.path("S/evildir/sub/n.exr"),
         "korrin: cannot create the folder " + (evildir / "sub").string() + " for " +
             (evildir / "sub" / "n.exr").string() + ": " + rule(evildir)},
        {"a Normal map at the link", meshes + "--out-normal " + s.path("S/n.exr"),
         "korrin: cannot create " + (sticky / "n.exr").string() + ": " + rule(sticky / "n.exr")},
        {"a PNG Normal map at the link", meshes + "--out-normal " + s.path("S/n.png"),
         "korrin: cannot create " + (sticky / "n.png").string() + ": " + rule(sticky / "n.png")},
        {"a preview file", meshes + "--out-normal " + s.path("n.exr") + " --preview " + s.path("S/evildir/root.txt"),
         "korrin: cannot write the preview file: " + (evildir / "root.txt").string() + ": " + rule(evildir)},
        {"a mesh map in a folder made on the way",
         "meshmaps " + meshes + "--out-position " + s.path("S/evildir/sub/p.exr"),
         "korrin: cannot create the folder " + (evildir / "sub").string() + " for " +
             (evildir / "sub" / "p.exr").string() + ": " + rule(evildir)},
    };
    for (const Case& c : cases) {
        const Outcome r = kr::test::run_korrin(c.args);
        EXPECT_EQ(r.code, 1) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
    }
    std::set<std::string> held;
    for (const auto& e : fs::recursive_directory_iterator(protected_folder)) held.insert(e.path().filename().string());
    EXPECT_EQ(held, std::set<std::string>{"root.txt"});
    EXPECT_EQ(s.text("P/root.txt"), "kept\n");
}

// The mesh cache's folder keeps the outputs' rule: through a link another user planted in a
// sticky folder, no folder is made and no entry read or written where the link points; the
// run itself goes on without the cache, as it does for any cache it may not use.
TEST(HostileInput, ACacheFolderReachedThroughAPlantedLinkIsNotMade) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to give a link to another user";
    Scene s;
    const fs::path sticky = s.dir / "S";
    fs::create_directories(sticky);
    fs::create_directories(s.dir / "target");
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    fs::create_symlink(s.dir / "target", sticky / "link");
    ASSERT_NO_FATAL_FAILURE(give_away(sticky / "link"));
    const fs::path cache = sticky / "link" / "deep" / "cache";
    const std::string warning = "korrin: warning: the mesh cache folder " + cache.string() +
                                " is not used: the link " + (sticky / "link").string() +
                                " belongs to another user and lies in a world-writable sticky folder, where such a "
                                "link is not followed; ";
    struct Case {
        const char* name;
        std::string args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"the Normal bake", s.bake("high.obj", "--cache-dir " + kr::test::quoted(cache)),
         warning + "low.obj is read from its file\n" + warning + "high.obj is read from its file\n"},
        {"the mesh maps", "meshmaps --low " + s.path("low.obj") + " --high " + s.path("high.obj") +
                              " --size 8 --out-position " + s.path("p.exr") + " --cache-dir " + kr::test::quoted(cache),
         warning + "low.obj is read from its file\n" + warning + "high.obj is read from its file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = kr::test::run_korrin(c.args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(fs::is_empty(s.dir / "target"));
    }
}

// Refused as usage errors before any mesh is read: the low mesh here would fail to read.
TEST(HostileInput, OutputsNamingInputsOrEachOtherOrPipesAreRefusedBeforeReading) {
    Scene s;
    s.write("low.obj", "f 1 2 3\n");
    ASSERT_EQ(::mkfifo((s.dir / "fifo").c_str(), 0600), 0);
    const std::string base = "--low " + s.path("low.obj") + " --high " + s.path("high.obj") + " --size 8 ";
    struct Case {
        std::string args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"--out-normal " + s.path("low.obj"), "--out-normal and --low name the same file: " + (s.dir / "low.obj").string()},
        {"--out-normal " + s.path("n.exr") + " --report " + s.path("high.obj"),
         "--report and --high name the same file: " + (s.dir / "high.obj").string()},
        {"--out-normal " + s.path("x.exr") + " --out-opacity " + s.path("./x.exr"),
         "--out-opacity and --out-normal name the same file: " + (s.dir / "./x.exr").string()},
        {"--out-normal " + s.path("fifo"), "--out-normal names " + (s.dir / "fifo").string() + ", which is not a regular file"},
    };
    for (const Case& c : cases) {
        const Outcome r = kr::test::run_korrin(base + c.args);
        EXPECT_EQ(r.code, 2) << c.args;
        EXPECT_EQ(r.err, "korrin: " + c.err + "\nRun korrin --help for the options.\n") << c.args;
    }
    EXPECT_EQ(s.text("low.obj"), "f 1 2 3\n");
    EXPECT_TRUE(fs::is_fifo(s.dir / "fifo"));
    EXPECT_EQ(s.names(), (std::set<std::string>{"fifo", "high.obj", "low.obj"}));
}

TEST(HostileInput, APipeAsAMeshIsRefusedAtOnce) {
    Scene s;
    ASSERT_EQ(::mkfifo((s.dir / "pipe.obj").c_str(), 0600), 0);
    ::alarm(60);  // a korrin that waits on the pipe would hang the test
    const Outcome r = kr::test::run_korrin(s.bake("pipe.obj", ""));
    ::alarm(0);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "korrin: cannot open mesh file: " + (s.dir / "pipe.obj").string() + " (not a regular file)\n");
}

TEST(HostileInput, ABakeInWhichNoRayHitsWarnsOnceAndStillSucceeds) {
    Scene s;
    s.write("away.obj", "v -1 -1 5\nv 2 -1 5\nv 2 2 5\nv -1 2 5\nf 1 2 3\nf 1 3 4\n");
    const Outcome r = kr::test::run_korrin(s.bake("away.obj", ""));
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("\"hits\":0,"), std::string::npos) << r.out;
    EXPECT_EQ(r.err,
              "korrin: warning: none of the 64 rays found the high mesh; check the ray distances (--front, --rear, "
              "--relative-scale: front 0.0299999993 and rear 0.0299999993 at scale 3), the placement of the high mesh "
              "over the low one, and the scale of both meshes\n");
    const Outcome hit = kr::test::run_korrin(s.bake("high.obj", ""));
    EXPECT_EQ(hit.code, 0);
    EXPECT_EQ(hit.err, "");
}

// Valid names of 254 and 255 bytes leave no room for a temporary file's suffix.
TEST(HostileInput, TheLongestValidOutputNamesWrite) {
    Scene s;
    const std::string normal = std::string(250, 'n') + ".exr", opacity = std::string(251, 'o') + ".png",
                      report = std::string(255, 'r');
    const Outcome r = kr::test::run_korrin(s.bake("high.obj", "--out-opacity " + s.path(opacity) + " --report " +
                                                                  s.path(report) + " --out-normal " + s.path(normal)));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(s.text(report), r.out);
    EXPECT_EQ(s.names(), (std::set<std::string>{"high.obj", "low.obj", normal, opacity, report}));
}

// Starts korrin with the default actions for SIGINT and SIGTERM (the test runner may have been
// started with SIGINT ignored) and its standard output on a pipe whose reading end is `out`.
pid_t spawn_korrin(const std::vector<std::string>& args, int& out) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int ends[2];
    if (::pipe(ends) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_addclose(&actions, ends[0]);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, KORRIN_BINARY, &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        return -1;
    }
    out = ends[0];
    return pid;
}

// SIGINT and SIGTERM while the maps are being written: the run stops at its next check,
// removes its temporary files, leaves every old output and exits with 128 + the signal.
TEST(HostileInput, ASignalDuringTheWriteLeavesNoTemporaryAndTheOldOutputs) {
    Scene s;
    for (const int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number);
        s.write("n.exr", "old normal");
        s.write("o.exr", "old opacity");
        s.write("r.json", "old report");
        // 4096 x 2048: about 130 MB of EXR to write and sync, far longer than the signal takes;
        // the low mesh's UVs cover a speck of the map, so the bake before it is quick.
        s.write("speck.obj",
                "v 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0.5 0.5\nvt 0.51 0.5\nvt 0.51 0.51\nvn 0 0 1\nf 1/1/1 2/2/1 3/3/1\n");
        const std::vector<std::string> args = {
            KORRIN_BINARY, "--low", (s.dir / "speck.obj").string(), "--high", (s.dir / "high.obj").string(),
            "--size", "4096", "--height", "2048", "--dilation", "0", "--progress", "1", "--out-normal",
            (s.dir / "n.exr").string(), "--out-opacity", (s.dir / "o.exr").string(), "--report",
            (s.dir / "r.json").string()};
        int out = -1;
        const pid_t pid = spawn_korrin(args, out);
        ASSERT_GT(pid, 0);
        std::string seen;
        char buffer[4096];
        bool signalled = false;
        for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;) {
            seen.append(buffer, static_cast<size_t>(n));
            if (!signalled && seen.find("{\"event\":\"phase\",\"phase\":\"write\"}") != std::string::npos) {
                ::kill(pid, signal_number);
                signalled = true;
            }
        }
        ::close(out);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(signalled) << seen.substr(0, 400);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 128 + signal_number);
        EXPECT_EQ(seen.find("{\"korrin\""), std::string::npos);  // no summary
        EXPECT_EQ(s.text("n.exr"), "old normal");
        EXPECT_EQ(s.text("o.exr"), "old opacity");
        EXPECT_EQ(s.text("r.json"), "old report");
        EXPECT_FALSE(has_temporary(s.names()));
    }
}

// A signal while the low mesh's material libraries are read: 400 names of one 8 MB library
// (each name a link of its own, so each is a library of its own to read, several gigabytes of
// text in all) keep the read busy far longer than the few seconds the run may take to stop.
TEST(HostileInput, ASignalWhileMaterialLibrariesAreReadStopsTheRunAtOnce) {
    Scene s;
    std::string library;
    while (library.size() < (8u << 20))
        library += "newmtl filler" + std::to_string(library.size()) + "\nKd 0.5 0.5 0.5\n";
    s.write("big.mtl", library + "newmtl M\nKd 1 0 0\n");
    std::string names;
    for (int i = 0; i < 400; ++i) {
        const std::string name = std::to_string(i) + ".mtl";
        fs::create_symlink("big.mtl", s.dir / name);
        names += ' ';
        names += name;
    }
    s.write("m.obj", "mtllib" + names + "\nusemtl M\n" + s.text("low.obj"));
    for (const int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number);
        const std::vector<std::string> args = {
            KORRIN_BINARY, "--low", (s.dir / "m.obj").string(), "--high", (s.dir / "high.obj").string(), "--size", "16",
            "--raster-material", "M", "--progress", "1", "--out-normal", (s.dir / "n.exr").string()};
        int out = -1;
        const pid_t pid = spawn_korrin(args, out);
        ASSERT_GT(pid, 0);
        std::string seen;
        char buffer[4096];
        std::chrono::steady_clock::time_point signalled;
        bool sent = false;
        for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;) {
            seen.append(buffer, static_cast<size_t>(n));
            if (!sent && seen.find("{\"event\":\"phase\",\"phase\":\"load\"}") != std::string::npos) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                signalled = std::chrono::steady_clock::now();
                ::kill(pid, signal_number);
                sent = true;
            }
        }
        ::close(out);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        ASSERT_TRUE(sent) << seen.substr(0, 400);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 128 + signal_number);
        EXPECT_LT(seconds, 5.0) << "the run went on reading after the signal";
        EXPECT_EQ(seen.find("{\"korrin\""), std::string::npos);
        EXPECT_FALSE(fs::exists(s.dir / "n.exr"));
    }
}

// A signal while a low mesh of one map-wide triangle given 50,000 times is prepared: its raster
// references every copy from each of the 4,096 cells of a 512 x 512 map (819 MB, filled in
// seconds), and finding the stacked triangles then tests every copy at each texel (minutes).
// The signal comes once the tracer is built, as the preparation starts; the run stops within a
// few seconds, whichever of those steps it is in.
TEST(HostileInput, ASignalWhileAStackedLowIsPreparedStopsTheRunAtOnce) {
    Scene s;
    kr::test::write_map_wide_copies(s.dir / "stacked.obj", 50000);
    const std::string low = (s.dir / "stacked.obj").string(), high = (s.dir / "high.obj").string();
    const fs::path trace = s.dir / "memtrace.txt";
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* built;  // the memory trace's line once the tracer is built
    } runs[] = {
        {"Normal bake",
         {KORRIN_BINARY, "--low", low, "--high", high, "--size", "512", "--out-normal", (s.dir / "n.exr").string()},
         " bake.tracer "},
        {"mesh maps",
         {KORRIN_BINARY, "meshmaps", "--low", low, "--high", high, "--size", "512", "--out-ao",
          (s.dir / "n.exr").string()},
         " mm.bvh.end "},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        fs::remove(trace);
        ::setenv("KORRIN_MEMTRACE", trace.c_str(), 1);
        int out = -1;
        const pid_t pid = spawn_korrin(run.args, out);
        ::unsetenv("KORRIN_MEMTRACE");
        ASSERT_GT(pid, 0);
        std::thread drain([out] {
            char buffer[4096];
            while (::read(out, buffer, sizeof buffer) > 0) {
            }
        });
        const auto started = std::chrono::steady_clock::now();
        while (s.text("memtrace.txt").find(run.built) == std::string::npos &&
               std::chrono::steady_clock::now() - started < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto signalled = std::chrono::steady_clock::now();
        ::kill(pid, SIGTERM);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        drain.join();
        ::close(out);
        EXPECT_NE(s.text("memtrace.txt").find(run.built), std::string::npos) << "the run never built its tracer";
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
        EXPECT_LT(seconds, 5.0) << "the run went on preparing after the signal";
        EXPECT_FALSE(fs::exists(s.dir / "n.exr"));
    }
}

}  // namespace
