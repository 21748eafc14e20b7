#pragma once
// The text of korrin's note of the driver's library pages (driver_pages.h), as it is kept in the
// user's cache folder: after its first line, the setup the note holds for and the page size, then
// a line per library with its file's identity and path, each followed by a line per run of its
// pages. The note is read from a file anyone may have written, and a library it left out would
// make what it tells too small, so a text holds a note only where every line is in the note's form.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_identity.h"
#include "platform/file_pages.h"

namespace kr::vk {

struct NotedLibrary {
    std::string path;  // absolute, as the dynamic linker named it
    uint64_t size = 0;
    int64_t write_time = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t change_time = 0;
    std::vector<platform::PageRun> pages;  // in file order, apart from each other, within the file
    bool operator==(const NotedLibrary&) const = default;
};

struct DriverPagesNote {
    uint64_t setup = 0;       // the key of what chooses the libraries the loader opens
    uint64_t page_bytes = 0;  // the page size the runs count in
    std::vector<NotedLibrary> libraries;
    bool operator==(const DriverPagesNote&) const = default;
};

// The most the note holds: the libraries of every driver a system lists and what they need, and
// the runs of pages a compiler's code spreads over (a merged-gap note of fewer runs is kept
// otherwise, driver_pages.h).
inline constexpr size_t kMostNotedLibraries = 256;
inline constexpr size_t kMostNotedRuns = 65536;
inline constexpr size_t kMostNotedPathBytes = 4096;
inline constexpr size_t kMostDriverPagesNoteBytes =
    22 + 36 + kMostNotedLibraries * (6 * 17 + 2 + kMostNotedPathBytes) + kMostNotedRuns * 36;

// The note a text holds, or nothing for a text not wholly in the note's form: its first line, one
// setup line, then library lines each with its page lines; hex digits in lower case and of fixed
// width; a path that begins with '/', holds no NUL and is not another line's; runs that are not
// empty, come in order with a gap between them and end within the file; no more than the limits.
std::optional<DriverPagesNote> parse_driver_pages_note(std::string_view text);

// The note's text, which parse_driver_pages_note reads back as the same note; empty for a note
// that text could not hold.
std::string driver_pages_note_text(const DriverPagesNote& note);

}  // namespace kr::vk
