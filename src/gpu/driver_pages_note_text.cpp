/*
 * Writes a DriverPagesNote as fixed-width text and reads it back, holding both directions to the
 * same rules for paths and runs. The writer checks the whole note before it emits a byte. The
 * parser eats the text line by line and gives up at the first line out of form, so a caller gets a
 * complete note or nothing. A line's first letter gives its kind, and order carries meaning: S
 * comes first, and each P line belongs to the last L line above it.
 */
#include "gpu/driver_pages_note_text.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace kr::vk {

namespace {

// The newline is part of the prefix, so a first line that merely begins with these words, such as
// one ending in 10, does not match.
constexpr std::string_view kFirstLine = "korrin driver pages 1\n";

// Room for 16 digits and the terminator snprintf adds, which the append leaves out: 4096 becomes
// 0000000000001000.
void put_hex(std::string& text, uint64_t value) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
    text.append(digits, 16);
}

// Reads 16 lower-case hex digits and the character after them from the front of `line`.
bool take_hex(std::string_view& line, uint64_t& value, char after) {
    // The length is tested first, so that line[16] exists when it is read.
    if (line.size() < 17 || line[16] != after) return false;
    value = 0;
    for (size_t i = 0; i < 16; ++i) {
        const char c = line[i];
        uint64_t digit;
        if (c >= '0' && c <= '9') digit = static_cast<uint64_t>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<uint64_t>(c - 'a' + 10);
        else return false;
        // Sixteen digits of four bits fill the 64 bits exactly, so the shift loses nothing.
        value = value << 4 | digit;
    }
    line.remove_prefix(17);
    return true;
}

// A newline in a path would split its L line in two when the text is read back.
bool path_in_form(std::string_view path) {
    return !path.empty() && path.size() <= kMostNotedPathBytes && path.front() == '/' &&
           path.find('\0') == std::string_view::npos && path.find('\n') == std::string_view::npos;
}

// Rounds up without adding to the size first, which could overflow: 8193 bytes in pages of 4096
// give 2 + 1 = 3. The page size must not be 0, which both callers rule out beforehand.
uint64_t pages_of(uint64_t size, uint64_t page_bytes) { return size / page_bytes + (size % page_bytes != 0); }

// A run that may follow `before` in a library of `file_pages` pages.
bool run_in_form(const platform::PageRun& run, const platform::PageRun* before, uint64_t file_pages) {
    // Testing first against file_pages before subtracting keeps the difference from wrapping. In a
    // file of 10 pages, a run of 3 from page 8 fails, as only 2 are left.
    if (run.count == 0 || run.first >= file_pages || run.count > file_pages - run.first) return false;
    // Strictly greater, so touching runs are refused: after pages 4 and 5 the next run may start
    // at 7, not at 6.
    return before == nullptr || run.first > before->first + before->count;
}

bool note_in_form(const DriverPagesNote& note) {
    if (note.page_bytes == 0 || note.libraries.size() > kMostNotedLibraries) return false;
    size_t runs = 0;
    std::set<std::string_view> paths;
    for (const NotedLibrary& library : note.libraries) {
        if (!path_in_form(library.path) || !paths.insert(library.path).second) return false;
        const uint64_t file_pages = pages_of(library.size, note.page_bytes);
        for (size_t i = 0; i < library.pages.size(); ++i)
            if (!run_in_form(library.pages[i], i == 0 ? nullptr : &library.pages[i - 1], file_pages)) return false;
        runs += library.pages.size();
    }
    return runs <= kMostNotedRuns;
}

}  // namespace

std::optional<DriverPagesNote> parse_driver_pages_note(std::string_view text) {
    // The size limit comes before any parsing, so it bounds the work an overlong file can cause.
    if (text.size() > kMostDriverPagesNoteBytes || !text.starts_with(kFirstLine)) return std::nullopt;
    text.remove_prefix(kFirstLine.size());
    DriverPagesNote note;
    bool setup_read = false;
    size_t runs = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        // A last line without its newline was cut short, and the whole text is refused.
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line.size() < 2 || line[1] != ' ') return std::nullopt;
        const char kind = line[0];
        line.remove_prefix(2);
        // The line with its end, which the last field's reading takes.
        std::string_view rest(line.data(), line.size() + 1);
        if (kind == 'S' && !setup_read && note.libraries.empty()) {
            if (!take_hex(rest, note.setup, ' ') || !take_hex(rest, note.page_bytes, '\n') || !rest.empty() ||
                note.page_bytes == 0)
                return std::nullopt;
            setup_read = true;
        } else if (kind == 'L' && setup_read) {
            if (note.libraries.size() == kMostNotedLibraries) return std::nullopt;
            NotedLibrary library;
            uint64_t write_time = 0, change_time = 0;
            if (!take_hex(rest, library.size, ' ') || !take_hex(rest, write_time, ' ') ||
                !take_hex(rest, library.device, ' ') || !take_hex(rest, library.inode, ' ') ||
                !take_hex(rest, change_time, ' '))
                return std::nullopt;
            // The signed times travel as their 64 bits: -1 is written as sixteen f digits and
            // comes back as -1.
            library.write_time = static_cast<int64_t>(write_time);
            library.change_time = static_cast<int64_t>(change_time);
            // The path is the last field and runs to the newline, so it may contain spaces.
            library.path.assign(rest.substr(0, rest.size() - 1));
            if (!path_in_form(library.path)) return std::nullopt;
            for (const NotedLibrary& other : note.libraries)
                if (other.path == library.path) return std::nullopt;
            note.libraries.push_back(std::move(library));
        } else if (kind == 'P' && !note.libraries.empty()) {
            // Counted over all libraries together, as note_in_form does, not per library.
            if (++runs > kMostNotedRuns) return std::nullopt;
            platform::PageRun run;
            if (!take_hex(rest, run.first, ' ') || !take_hex(rest, run.count, '\n') || !rest.empty())
                return std::nullopt;
            NotedLibrary& library = note.libraries.back();
            const platform::PageRun* before = library.pages.empty() ? nullptr : &library.pages.back();
            if (!run_in_form(run, before, pages_of(library.size, note.page_bytes))) return std::nullopt;
            library.pages.push_back(run);
        } else {
            return std::nullopt;
        }
    }
    // Reached with no S line only when nothing follows the first line.
    if (!setup_read) return std::nullopt;
    return note;
}

std::string driver_pages_note_text(const DriverPagesNote& note) {
    if (!note_in_form(note)) return {};
    std::string text(kFirstLine);
    text += "S ";
    put_hex(text, note.setup);
    text += ' ';
    put_hex(text, note.page_bytes);
    text += '\n';
    for (const NotedLibrary& library : note.libraries) {
        text += "L ";
        // This order must stay that of the parser's take_hex calls, since the fields carry no
        // names.
        for (const uint64_t value : {library.size, static_cast<uint64_t>(library.write_time), library.device,
                                     library.inode, static_cast<uint64_t>(library.change_time)}) {
            put_hex(text, value);
            text += ' ';
        }
        text += library.path;
        text += '\n';
        for (const platform::PageRun& run : library.pages) {
            text += "P ";
            put_hex(text, run.first);
            text += ' ';
            put_hex(text, run.count);
            text += '\n';
        }
    }
    return text;
}

}  // namespace kr::vk
