// The output check before a run on arbitrary outputs: each input line is one output path (a
// staged map, or after "R:" a report that needs its folder, after "P:" a live preview written
// in place) or after "I:" an input, checked as a command checks them inside a fixture folder of
// links (loops, "." and "..", a chain, a link that leads nowhere, an absolute one, a link
// planted in a sticky folder), a folder of the user's and a dead run's temporary file. Whatever
// the answer, the fixture is as it was, every entry with its inode and mode: the check removes
// what it made and nothing else, and sweeps nothing. A path that only a folder can have never
// passes. When the check passes, the writers can make every file: the maps' folders, then each
// temporary file, by the paths and in the places the check held; and with those folders made, the
// kernel puts no output on a folder, no two at one file, none inside another's, and none at an
// existing input's; and every file's folder is reached again from the places the check held,
// nothing having changed in between. Folders
// below "far" pass the length limit of an absolute name; "f1" and "f1/f2" lead into them.
// The check makes folders and files wherever a path leads, so only paths whose every step,
// links followed, stays inside the fixture are checked.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/output_places.h"
#include "core/output_paths.h"
#include "core/paths.h"
#include "fuzz_files.h"
#include "fuzz_folder.h"
#include "platform/made_folders.h"
#include "platform/output_target.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const std::string& input) {
    kr::fuzz::leave_fixture();
    std::fprintf(stderr, "output creation: %s: %s\n", what, input.c_str());
    std::abort();
}

char g_folder[] = "/tmp/korrin_output_creation_fuzz_XXXXXX";

std::string dead_process() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return std::to_string(child);
}

void make_file(const fs::path& path) {
    if (std::FILE* file = std::fopen(path.c_str(), "w")) std::fclose(file);
}

// Made once; the inputs are relative paths walked from here, each input run inside it
// (kr::fuzz::InFixture). Removed when the run ends.
bool make_fixture() {
    if (::mkdtemp(g_folder) == nullptr) return false;
    kr::fuzz::remove_when_done(g_folder);
    const fs::path d(g_folder);
    std::error_code ignored;
    fs::create_directories(d / "real" / "sub", ignored);
    fs::create_directories(d / "keep", ignored);
    ::chmod((d / "keep").c_str(), 0750);
    fs::create_directories(d / "sticky", ignored);
    ::chmod((d / "sticky").c_str(), 01777);
    make_file(d / "file.txt");
    make_file(d / "old.exr");
    make_file(d / ("old.exr." + dead_process() + "-0.tmp"));
    fs::create_symlink("loop-b", d / "loop-a", ignored);
    fs::create_symlink("loop-a", d / "loop-b", ignored);
    fs::create_symlink(".", d / "self", ignored);
    fs::create_symlink("..", d / "real" / "up", ignored);
    fs::create_symlink("real", d / "alias", ignored);
    fs::create_symlink("nowhere/x", d / "dangling", ignored);
    fs::create_symlink(d / "real", d / "abs", ignored);
    fs::create_symlink("self/self/real/sub", d / "deep", ignored);
    fs::create_symlink(d / "real", d / "sticky" / "planted", ignored);
    fs::create_symlink("../real", d / "sticky" / "own", ignored);
    // Another user's link where the process may give one away (as root); its own otherwise,
    // which the walk follows.
    const int given_away = ::lchown((d / "sticky" / "planted").c_str(), 65534, 65534);
    (void)given_away;
    // Made one below the other: the system takes no longer name. A link's text has that limit
    // too, so two links lead down.
    if (::chdir(g_folder) != 0 || ::mkdir("far", 0700) != 0 || ::chdir("far") != 0) return false;
    std::string half, rest;
    for (int depth = 0; depth < 17; ++depth) {
        const std::string name(250, static_cast<char>('a' + depth));
        (depth < 8 ? half : rest) += (depth == 0 || depth == 8 ? "" : "/") + name;
        if (::mkdir(name.c_str(), 0700) != 0 || ::chdir(name.c_str()) != 0) return false;
    }
    std::string home;
    for (int up = 0; up < 18; ++up) home += "../";
    int made = ::symlink("../../../", "up") | ::symlink((home + "real").c_str(), "home");
    if (::chdir(g_folder) != 0) return false;
    made |= ::symlink(("far/" + half).c_str(), "f1") | ::symlink(rest.c_str(), ("far/" + half + "/f2").c_str());
    (void)made;
    return true;
}

void push_front_names(const std::string& text, std::deque<std::string>& names) {
    std::vector<std::string> parts;
    std::string part;
    for (const char c : text + '/') {
        if (c != '/') {
            part.push_back(c);
        } else if (!part.empty()) {
            parts.push_back(part);
            part.clear();
        }
    }
    names.insert(names.begin(), parts.begin(), parts.end());
}

// Whether the kernel's walk of `text` from the fixture stays inside it at every step, through
// every link; a name that does not exist is a folder the check may make.
bool stays_inside(const std::string& text) {
    if (!text.empty() && text[0] == '/') return false;
    const std::string root = g_folder;
    std::vector<std::string> at;  // the folders below the fixture
    std::deque<std::string> names;
    push_front_names(text, names);
    for (int links = 0; !names.empty();) {
        const std::string name = names.front();
        names.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        std::string full = root;
        for (const std::string& folder : at) full += "/" + folder;
        full += "/" + name;
        struct stat status {};
        if (::lstat(full.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            at.push_back(name);
            continue;
        }
        if (++links > 40) return true;  // refused as a loop before anything is made
        std::error_code error;
        std::string link = fs::read_symlink(full, error).string();
        if (error) return false;
        if (!link.empty() && link[0] == '/') {
            if (link != root && link.rfind(root + "/", 0) != 0) return false;
            at.clear();
            link = link.substr(root.size());
        }
        push_front_names(link, names);
    }
    return true;
}

// Every name under the fixture, not through links, with what tells one version from another.
// The folders below "far" are listed from "f1", the deeper half's names being too long from here.
std::map<std::string, std::string> tree() {
    std::map<std::string, std::string> all;
    for (const char* top : {".", "f1"}) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(top, error), end; !error && it != end; it.increment(error)) {
            if (it->path() == "./far") it.disable_recursion_pending();
            struct stat status {};
            if (::lstat(it->path().c_str(), &status) != 0) continue;
            std::ostringstream what;
            what << status.st_mode << ' ' << status.st_ino << ' ' << status.st_size;
            all[it->path().string()] = what.str();
        }
    }
    return all;
}

bool names_no_file(const fs::path& path) {
    const fs::path name = path.filename();
    return name.empty() || name == "." || name == "..";
}

struct Named {
    std::vector<kr::NamedPath> inputs, outputs;
};

Named paths_of(const std::string& text) {
    Named named;
    std::vector<kr::NamedPath>& outputs = named.outputs;
    std::istringstream lines(text);
    for (std::string line; outputs.size() + named.inputs.size() < 5 && std::getline(lines, line);) {
        if (line.empty()) continue;
        const std::string option = "--out" + std::to_string(outputs.size());
        if (line.rfind("I:", 0) == 0)
            named.inputs.push_back({"--in" + std::to_string(named.inputs.size()), line.substr(2)});
        else if (line.rfind("R:", 0) == 0)
            outputs.push_back({option, line.substr(2), true, kr::OutputFile::staged_in_folder, "no report"});
        else if (line.rfind("P:", 0) == 0)
            outputs.push_back({option, line.substr(2), false, kr::OutputFile::in_place, "no preview"});
        else
            outputs.push_back({option, line});
    }
    return named;
}

// Where the kernel puts an output's file now that its folders are made: the real folder it
// lands in and its name. Empty for a stream, or a path the writers do not reach.
std::string landing(const kr::NamedPath& output) {
    kr::platform::OutputTarget where;
    if (kr::platform::resolve_output_target(output.path, where) != 0 || where.stream) return {};
    std::error_code error;
    const fs::path parent = where.path.has_parent_path() ? where.path.parent_path() : fs::path(".");
    const fs::path folder = fs::canonical(parent, error);
    if (error) return {};
    return (folder / where.path.filename()).string();
}

// The outputs of a check that passed, with their folders made: none lands on a folder (one an
// output's path made on its way: "x/../n" beside "x"), no two on one file (or one through a
// hard link), none inside another's file, none on an input that exists.
void check_landings(const Named& named, const std::string& input) {
    std::vector<std::string> landed;
    for (const kr::NamedPath& output : named.outputs) {
        if (output.path.empty() || output.file == kr::OutputFile::in_place) continue;
        const std::string place = landing(output);
        if (place.empty()) continue;
        std::error_code error;
        if (fs::is_directory(place, error)) fail("an output that passed lands on a folder", input);
        for (const std::string& other : landed) {
            if (place == other || (fs::exists(place, error) && fs::equivalent(place, other, error)))
                fail("two outputs that passed land on one file", input);
            const std::string& inner = place.size() > other.size() ? place : other;
            const std::string& outer = place.size() > other.size() ? other : place;
            if (inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/')
                fail("an output that passed lands inside another's file", input);
        }
        for (const kr::NamedPath& in : named.inputs)
            if (fs::exists(place, error) && fs::exists(in.path, error) && fs::equivalent(place, in.path, error))
                fail("an output that passed lands on an input", input);
        landed.push_back(place);
    }
}

// The run's writers after a check that passed: the maps' folders, then every file but the
// preview's, each of which must be found in the folder the check holds for it; all removed
// again.
void write_as_the_run(const Named& named, const kr::OutputPlaces& places, const std::string& input) {
    static std::atomic<uint64_t> counter{0};
    const std::vector<kr::NamedPath>& outputs = named.outputs;
    std::vector<kr::platform::MadeFolder> made;
    for (const kr::NamedPath& output : outputs) {
        fs::path refused;
        if (!output.path.empty() && output.file == kr::OutputFile::staged &&
            kr::make_parent_folders(output.path, refused, &made) != 0)
            fail("a map passed whose folders cannot be made", input);
    }
    check_landings(named, input);
    for (const kr::NamedPath& output : outputs) {
        kr::platform::OutputTarget where;
        if (output.path.empty() || output.file == kr::OutputFile::in_place ||
            kr::platform::resolve_output_target(output.path, where) != 0 || where.stream)
            continue;
        kr::TemporaryRules rules;
        rules.folders = output.file == kr::OutputFile::staged ? kr::OutputFolders::made_by_writer
                                                               : kr::OutputFolders::must_exist;
        rules.refuse_long_name = true;
        rules.sweep_dead = false;
        // The writer by the path as it is, then as a run's writer, in the places the check holds.
        for (const kr::OutputPlaces* held : {static_cast<const kr::OutputPlaces*>(nullptr), &places}) {
            rules.places = held;
            try {
                const kr::TemporaryFile file(output.path, counter, rules);
                if (file.open_error() != 0) fail("an output passed that its writer cannot make", input);
                kr::OutputPlaces::Reached reached;
                if (places.reach(output.path, file.path(), file.identity(), reached) != 0)
                    fail("a file its check placed is not in the folder held for it", input);
            } catch (const kr::Error&) {
                fail("a place moved with nothing changed", input);
            }
        }
    }
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder) kr::platform::remove_made_folder(*folder);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    kr::fuzz::artifacts_from_started_folder(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!kr::fuzz::fixture_made(make_fixture)) return 0;
    const kr::fuzz::InFixture in_fixture(g_folder);
    if (!in_fixture.entered()) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (input.find('\0') != std::string::npos) return 0;  // no path holds a NUL (path_from_utf8)
    const Named named = paths_of(input);
    const std::vector<kr::NamedPath>& outputs = named.outputs;
    for (const std::vector<kr::NamedPath>* list : {&named.inputs, &named.outputs})
        for (const kr::NamedPath& path : *list)
            if (!stays_inside(path.path.string())) return 0;
    static const std::map<std::string, std::string> before = tree();

    bool passed = true;
    kr::OutputPlaces places;
    try {
        places = kr::check_output_paths(named.inputs, outputs);
    } catch (const kr::Error&) {
        passed = false;
    } catch (const kr::pipeline::UsageError&) {
        passed = false;
    }
    if (tree() != before) fail("the check left the folders changed", input);
    if (!passed) return 0;
    for (const kr::NamedPath& output : outputs)
        if (!output.path.empty() && names_no_file(output.path)) fail("a path that only a folder can have passed", input);
    write_as_the_run(named, places, input);
    if (tree() != before) fail("the writers left the folders changed", input);
    return 0;
}
