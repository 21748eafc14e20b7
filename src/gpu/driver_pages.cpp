/*
 * Estimates how much memory reading the graphics driver's library pages will take before the first
 * Vulkan instance exists. note_driver_pages runs once an instance has loaded the libraries, and
 * writes which pages of each were in use to a note in the user's cache folder. A later process
 * calls driver_pages_to_read, which trusts that note only if the setup key, the page size and each
 * library's identity still match. Both treat failure as having no answer: the first leaves the
 * note alone, the second returns nullopt.
 */
#include "gpu/driver_pages.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "core/paths.h"
#include "gpu/driver_pages_note_text.h"
#include "gpu/manifest_bases.h"
#include "gpu/user_note_file.h"
#include "gpu/vk_device.h"
#include "platform/file_identity.h"
#include "platform/file_pages.h"
#include "platform/memory.h"
#include "platform/os.h"

namespace kr::vk {

namespace {

namespace fs = std::filesystem;
using platform::PageRun;

// What the Vulkan loader reads to find drivers and layers, and the dynamic linker to find what
// they need.
constexpr const char* kSetupEnvironment[] = {
    "VK_ICD_FILENAMES",         "VK_DRIVER_FILES",          "VK_ADD_DRIVER_FILES",
    "VK_LOADER_DRIVERS_SELECT", "VK_LOADER_DRIVERS_DISABLE", "VK_LAYER_PATH",
    "VK_ADD_LAYER_PATH",        "VK_IMPLICIT_LAYER_PATH",   "VK_ADD_IMPLICIT_LAYER_PATH",
    "VK_INSTANCE_LAYERS",       "VK_LOADER_LAYERS_ENABLE",  "VK_LOADER_LAYERS_DISABLE",
    "LD_LIBRARY_PATH",          "LD_PRELOAD",               "XDG_CONFIG_HOME",
    "XDG_CONFIG_DIRS",          "XDG_DATA_HOME",            "XDG_DATA_DIRS",
    "HOME",                     "KORRIN_VK_ALLOW_CPU_DEVICE"};

// A missing file gives "-", so the key changes when the file appears or goes away as well as when
// it is replaced.
std::string identity_text(const fs::path& path) {
    const std::optional<platform::FileIdentity> id = platform::file_identity(path);
    if (!id) return "-";
    return std::to_string(id->device) + ":" + std::to_string(id->inode) + ":" + std::to_string(id->write_time) +
           ":" + std::to_string(id->change_time);
}

// Paths aren't compared; callers pair the two entries by path first.
bool same_file(const NotedLibrary& a, const NotedLibrary& b) {
    return a.size == b.size && a.write_time == b.write_time && a.device == b.device && a.inode == b.inode &&
           a.change_time == b.change_time;
}

NotedLibrary library_as_it_is(const std::string& path, const platform::FileIdentity& id) {
    return {path, id.size, id.write_time, id.device, id.inode, id.change_time, {}};
}

size_t run_count(const DriverPagesNote& note) {
    size_t runs = 0;
    for (const NotedLibrary& library : note.libraries) runs += library.pages.size();
    return runs;
}

// Fills the smallest gaps until the runs fit the note: more pages than were seen errs towards
// counting more.
void fit_runs(DriverPagesNote& note) {
    // The gap allowed doubles each round: 1, 2, 4 and so on. Pages 0-3, 6-7 and 20 stay apart at
    // gap 1; at 2 the first two join as 0-7; the 12 pages before 20 are filled only at 16, giving
    // one run of 21. Runs must be in ascending order without overlap, or the unsigned subtraction
    // wraps around.
    for (uint64_t gap = 1; run_count(note) > kMostNotedRuns; gap *= 2)
        for (NotedLibrary& library : note.libraries) {
            std::vector<PageRun> filled;
            for (const PageRun& r : library.pages) {
                if (!filled.empty() && r.first - (filled.back().first + filled.back().count) <= gap)
                    filled.back().count = r.first + r.count - filled.back().first;
                else
                    filled.push_back(r);
            }
            library.pages = std::move(filled);
        }
}

std::optional<DriverPagesNote> read_note(const fs::path& path) {
    const std::optional<std::string> text = read_user_note(path, kMostDriverPagesNoteBytes);
    return text ? parse_driver_pages_note(*text) : std::nullopt;
}

// The paths must be sorted for the binary search. Equal counts plus every noted path being found
// means both name the same set, as long as neither repeats a path.
bool holds_paths(const DriverPagesNote& note, const std::vector<std::string>& paths) {
    if (note.libraries.size() != paths.size()) return false;
    return std::all_of(note.libraries.begin(), note.libraries.end(), [&](const NotedLibrary& l) {
        return std::binary_search(paths.begin(), paths.end(), l.path);
    });
}

// Probes of the service's threads note one at a time, and join rather than replace what earlier
// ones noted: a query that happened to touch fewer pages must not take away another's.
std::mutex g_noting;

}  // namespace

// Any change to the names, their order or the text built here gives a new key, and notes already
// written then no longer match.
uint64_t driver_setup_key() {
    std::string text;
    for (const char* name : kSetupEnvironment) {
        const char* value = platform::env(name);
        text += name;
        // Unset and empty are kept apart: "HOME-" against "HOME=".
        text += value != nullptr ? std::string("=") + value : std::string("-");
        text += '\n';
    }
    // A folder's write time changes when an entry is added or removed, so installing or removing a
    // driver manifest there changes the key.
    for (const fs::path& base : manifest_bases(platform::env("HOME"), platform::env("XDG_CONFIG_HOME"),
                                               platform::env("XDG_CONFIG_DIRS"), platform::env("XDG_DATA_HOME"),
                                               platform::env("XDG_DATA_DIRS")))
        for (const char* kind : {"vulkan/icd.d", "vulkan/implicit_layer.d", "vulkan/explicit_layer.d"})
            text += (base / kind).string() + " " + identity_text(base / kind) + "\n";
    text += "/etc/ld.so.cache " + identity_text("/etc/ld.so.cache") + "\n";
    return checksum64(text.data(), text.size(), 0);
}

fs::path driver_pages_note_path() {
    const fs::path folder = user_cache_folder();
    return folder.empty() ? folder : folder / "driver-pages";
}

void note_driver_pages() noexcept {
    try {
        const std::optional<std::vector<std::string>> paths = first_instance_libraries();
        const fs::path path = driver_pages_note_path();
        // Without a library list or a cache folder there is nothing to note or nowhere to put it.
        if (!paths || path.empty()) return;
        // Held from before the old note is read until the new one is written; otherwise two
        // threads could join with the same old note and the later write would drop the other's
        // pages.
        const std::lock_guard<std::mutex> lock(g_noting);
        DriverPagesNote note;
        note.setup = driver_setup_key();
        note.page_bytes = platform::page_bytes();
        bool let_go = false;
        for (const std::string& library_path : *paths) {
            const std::optional<platform::FileIdentity> id = platform::file_identity(library_path);
            // One library that can't be identified gives up the whole note, as a note without it
            // would make the later figure too small.
            if (!id || !id->regular) return;
            // The loader lets go of the drivers of devices nobody opened with the instance.
            const std::optional<std::vector<PageRun>> pages = platform::loaded_library_pages(library_path);
            // The library is still listed, with no pages, so that the set of paths stays complete
            // and an earlier note can supply its pages below.
            let_go |= !pages;
            note.libraries.push_back(library_as_it_is(library_path, *id));
            if (pages) note.libraries.back().pages = *pages;
        }
        const std::optional<DriverPagesNote> before = read_note(path);
        // Old pages are joined only if the setup, page size, set of paths and every file's
        // identity agree. Page numbers from a replaced library would describe other contents, so
        // on any difference the old note is dropped and this run's pages stand alone.
        const bool join = before && before->setup == note.setup && before->page_bytes == note.page_bytes &&
                          holds_paths(*before, *paths) &&
                          std::all_of(note.libraries.begin(), note.libraries.end(), [&](const NotedLibrary& l) {
                              const auto was = std::find_if(before->libraries.begin(), before->libraries.end(),
                                                            [&](const NotedLibrary& b) { return b.path == l.path; });
                              return was != before->libraries.end() && same_file(*was, l);
                          });
        // What a library let go of touched is known only from an earlier note of the same files.
        if (let_go && !join) return;
        if (join) {
            for (NotedLibrary& l : note.libraries)
                for (const NotedLibrary& b : before->libraries)
                    if (b.path == l.path) {
                        l.pages.insert(l.pages.end(), b.pages.begin(), b.pages.end());
                        // The appended runs can overlap this run's or lie before them, so they are
                        // merged before fit_runs, which relies on their order.
                        l.pages = platform::merged_runs(std::move(l.pages));
                    }
        }
        // Must follow the join, which can push the number of runs past the limit again.
        fit_runs(note);
        // Nothing new was learned, so the file isn't rewritten.
        if (before && *before == note) return;
        const std::string text = driver_pages_note_text(note);
        if (!text.empty()) write_user_note(path, text);
    } catch (...) {
        // Not noted: the probe's figure counts every page.
    }
}

std::optional<uint64_t> driver_pages_to_read() {
    try {
        // Once this process has a first instance its libraries have been loaded, and a figure for
        // loading them no longer applies.
        if (first_instance_libraries()) return std::nullopt;
        const std::optional<DriverPagesNote> note = read_note(driver_pages_note_path());
        if (!note || note->page_bytes != platform::page_bytes() || note->setup != driver_setup_key())
            return std::nullopt;
        uint64_t not_cached = 0, cached = 0;
        for (const NotedLibrary& library : note->libraries) {
            const std::optional<platform::FileIdentity> id = platform::file_identity(library.path);
            // A single changed library voids the whole estimate, since its noted pages belong to
            // the earlier file.
            if (!id || !id->regular || !same_file(library, library_as_it_is(library.path, *id))) return std::nullopt;
            const std::optional<uint64_t> missing = platform::bytes_not_cached(library.path, library.pages);
            if (!missing) return std::nullopt;
            uint64_t bytes = 0;
            for (const PageRun& r : library.pages) bytes += r.count * note->page_bytes;
            not_cached += *missing;
            // The noted bytes already in the page cache: 10 pages of 4096 bytes with 8192 missing
            // leave 32768. The min keeps the unsigned subtraction from wrapping should more be
            // reported missing than was noted.
            cached += bytes - std::min(bytes, *missing);
        }
        const platform::CgroupMemory group = platform::read_cgroup_memory();
        if (group.query_failed) return std::nullopt;
        // Cached pages count only under a group limit, and then up to group.clean. With 8 MiB not
        // cached, 32 MiB cached and 20 MiB clean the result is 28 MiB; without a limit it is 8
        // MiB.
        return not_cached + (group.limited ? std::min(cached, group.clean) : 0);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace kr::vk
