// Output paths on arbitrary text: the input is one path, walked from inside a fixture folder of
// links (loops, links to "." and "..", a link to /proc/self/fd, a chain, a link planted in a
// sticky folder), so that the walk of check_output_links meets every kind of link the kernel
// would, and links to another process's descriptor folder. The walk and resolve_output_target
// only look (lstat, readlink, stat), answer 0, ELOOP or EACCES and agree with each other and on
// the link they refuse; a descriptor link names its descriptor and never our own as another's;
// path_to_be stops at a folder that exists and leaves only plain names as text, the file's name
// alone when the path exists as it is written, fails only where the kernel's lookup fails too,
// and its folder is reached again as it was; the format an output name promises agrees with the
// PNG rule the writers follow. The fixture holds folders whose absolute names pass PATH_MAX,
// which the walks take as any other.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "core/error.h"
#include "fuzz_files.h"
#include "fuzz_folder.h"
#include "image/image_format_names.h"
#include "image/map_file.h"
#include "image/png.h"
#include "platform/output_target.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const std::string& path) {
    kr::fuzz::leave_fixture();
    std::fprintf(stderr, "output paths: %s: %s\n", what, path.c_str());
    std::abort();
}

char g_folder[] = "/tmp/korrin_output_paths_fuzz_XXXXXX";

// Made once; relative inputs are walked from here, each input run inside it
// (kr::fuzz::InFixture). Removed when the run ends.
bool make_fixture() {
    if (::mkdtemp(g_folder) == nullptr) return false;
    kr::fuzz::remove_when_done(g_folder);
    const char* folder = g_folder;
    const fs::path d(folder);
    std::error_code ignored;
    fs::create_directories(d / "real" / "sub", ignored);
    fs::create_directories(d / "sticky", ignored);
    ::chmod((d / "sticky").c_str(), 01777);
    fs::create_symlink("loop-b", d / "loop-a", ignored);
    fs::create_symlink("loop-a", d / "loop-b", ignored);
    fs::create_symlink(".", d / "self", ignored);
    fs::create_symlink("..", d / "up", ignored);
    fs::create_symlink("/proc/self/fd", d / "fd", ignored);
    fs::create_symlink("/proc/1/fd", d / "init-fd", ignored);
    fs::create_symlink("/proc/1/task/1/fd", d / "init-task-fd", ignored);
    fs::create_symlink("self/self/real/sub", d / "deep", ignored);
    fs::create_symlink(d / "real", d / "sticky" / "planted", ignored);
    fs::create_symlink("../real", d / "sticky" / "own", ignored);
    fs::create_symlink("planted/sub", d / "sticky" / "via", ignored);
    // Folders below "far" past the length limit of an absolute name, made one below the other
    // (the system takes no longer name), reached by the short links "f1" and, inside, "f2"
    // (a link's text has that limit too); a link back up, a dangling one and a sticky folder
    // with another user's link at the end.
    if (::chdir(folder) != 0 || ::mkdir("far", 0700) != 0) return false;
    std::string half;
    std::string rest;
    if (::chdir("far") != 0) return false;
    for (int depth = 0; depth < 17; ++depth) {
        const std::string name(250, static_cast<char>('a' + depth));
        (depth < 8 ? half : rest) += (depth == 0 || depth == 8 ? "" : "/") + name;
        if (::mkdir(name.c_str(), 0700) != 0 || ::chdir(name.c_str()) != 0) return false;
    }
    int made = ::symlink("../../../", "up") | ::symlink("gone/x", "dangling") | ::mkdir("sticky", 01777) |
               ::chmod("sticky", 01777) | ::symlink("../up", "sticky/planted") |
               ::lchown("sticky/planted", 65534, 65534);
    if (::chdir(folder) != 0) return false;
    made |= ::symlink(("far/" + half).c_str(), "f1") | ::symlink(rest.c_str(), ("far/" + half + "/f2").c_str());
    (void)made;
    // Another user's link where the process may give one away (as root); its own otherwise,
    // which the walk follows.
    const int given_away = ::lchown((d / "sticky" / "planted").c_str(), 65534, 65534);
    (void)given_away;
    return true;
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
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos) return 0;  // no path holds a NUL (path_from_utf8)
    const fs::path path(text);

    fs::path refused;
    const int walked = kr::platform::check_output_links(path, &refused);
    if (walked != 0 && walked != ELOOP && walked != EACCES) fail("check_output_links answered another error", text);
    if ((walked == EACCES) != !refused.empty()) fail("a refusal without its link, or a link without a refusal", text);
    kr::platform::OutputTarget target;
    const int resolved = kr::platform::resolve_output_target(path, target);
    if (resolved != 0 && resolved != ELOOP && resolved != EACCES) fail("resolve_output_target answered another error", text);
    if (walked != 0 && resolved != walked) fail("resolve_output_target passed a path the walk refused", text);
    if (target.refused_link != refused) fail("the walk and resolve_output_target name different links", text);
    if (resolved == 0 && target.descriptor >= 0 && !target.stream) fail("a descriptor that is no stream", text);
    if (target.process != 0 && (target.descriptor < 0 || target.process == ::getpid()))
        fail("another process's stream without its descriptor, or our own taken for another's", text);
    if (!refused.empty() && kr::platform::output_error_text(EACCES, refused).find(refused.string()) == std::string::npos)
        fail("a refusal's text that does not name its link", text);

    kr::platform::PathToBe to_be;
    const int reached = kr::platform::path_to_be(path, to_be);
    // A descriptor link's text is not where the kernel goes ("pipe:[...]"), so the paths
    // through /proc are left out of the comparisons with the kernel's lookup.
    const bool through_proc = text.find("fd") != std::string::npos || text.find("proc") != std::string::npos;
    struct stat status {};
    const bool looked = ::lstat(path.c_str(), &status) == 0;
    if (reached != 0 && reached != ELOOP && looked && !through_proc)
        fail("path_to_be failed on a path the kernel looks up", text);
    if (reached == 0) {
        // Past a file ("file.txt/x"), `existing` is that file, below the last folder of the way.
        if (to_be.way.empty() || (to_be.way.back().id != to_be.existing) != to_be.past_file)
            fail("path_to_be's existing folder is not the last of its way", text);
        struct stat held {};
        if (::fstat(to_be.way.back().folder.descriptor(), &held) != 0 || !S_ISDIR(held.st_mode))
            fail("path_to_be's existing folder is not a folder", text);
        std::string name;
        for (const char c : to_be.rest + '/') {
            if (c != '/') {
                name.push_back(c);
                continue;
            }
            if (!to_be.rest.empty() && (name.empty() || name == "." || name == ".."))
                fail("path_to_be left a name that is not plain", text);
            name.clear();
        }
        if (to_be.exists && to_be.rest.find('/') != std::string::npos) fail("an existing file below new folders", text);
        if (!through_proc && looked && !to_be.rest.empty() && !to_be.exists)
            fail("path_to_be left names of a path that exists", text);
        // A name ending in "/" or "/." is followed by the kernel's lookup, never by the walk.
        const bool trailing = path.filename().empty() || path.filename() == ".";
        if (!through_proc && !trailing && looked && to_be.exists &&
            (to_be.file.device != status.st_dev || to_be.file.inode != status.st_ino))
            fail("path_to_be reached another file than the kernel", text);
        // Nothing changed since the walk: its folder is reached again, and where no new
        // folder is on the way, it is the very folder. No file is written inside a file.
        kr::platform::HeldFolder folder;
        std::string last;
        const int again = kr::platform::reach_again(to_be, folder, last);
        if (to_be.past_file && again != ENOTDIR) fail("a place inside a file was reached", text);
        if (!to_be.past_file && !to_be.rest.empty() && to_be.folders.empty() &&
            to_be.rest.find('/') == std::string::npos) {
            kr::platform::FileId id;
            if (again != 0 || kr::platform::identity_of(folder.descriptor(), id) != 0 || id != to_be.existing ||
                last != to_be.rest)
                fail("the walk's folder was not reached again", text);
        }
        if (!to_be.past_file && to_be.rest.empty() && again != EISDIR)
            fail("a path that names no file reached a file's folder", text);
    }

    const std::string_view format = kr::image_format_named_by(path);
    if ((format == "PNG") != kr::png::is_png_path(path)) fail("the format and the PNG rule disagree", text);
    try {
        kr::check_map_file_name(path);
        if (!format.empty() && format != "PNG" && format != "EXR") fail("a map named for another format passed", text);
    } catch (const kr::pipeline::UsageError&) {
        if (format.empty() || format == "PNG" || format == "EXR") fail("a map name was refused for no format", text);
    }
    return 0;
}
