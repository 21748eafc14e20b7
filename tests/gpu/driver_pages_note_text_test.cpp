// The note of the driver's library pages as it is read from a file anyone may have written: a
// text is a note only where every line is in the note's form, and a note's text reads back as
// the same note.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/driver_pages_note_text.h"

using kr::vk::DriverPagesNote;
using kr::vk::NotedLibrary;

namespace {

DriverPagesNote two_libraries() {
    DriverPagesNote note;
    note.setup = 0x0123456789abcdefu;
    note.page_bytes = 4096;
    note.libraries.push_back({"/usr/lib/libLLVM 15.so", 5 * 4096 + 1, -7, 2049, 77, 1700000000, {{0, 2}, {4, 2}}});
    note.libraries.push_back({"/opt/drivers/lvp.so", 4096, 12, 2049, 78, 13, {}});
    return note;
}

std::string text_of(const DriverPagesNote& note) { return kr::vk::driver_pages_note_text(note); }

// The text with its `n`th line (from 0) replaced.
std::string with_line(std::string text, size_t n, const std::string& line) {
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) start = text.find('\n', start) + 1;
    const size_t end = text.find('\n', start);
    return text.replace(start, end - start, line);
}

}  // namespace

TEST(DriverPagesNoteText, ANoteReadsBackAsItself) {
    const DriverPagesNote note = two_libraries();
    const std::string text = text_of(note);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(kr::vk::parse_driver_pages_note(text), note);
    EXPECT_EQ(text.substr(0, 22), "korrin driver pages 1\n");

    DriverPagesNote empty;
    empty.page_bytes = 4096;
    EXPECT_EQ(kr::vk::parse_driver_pages_note(text_of(empty)), empty);
}

TEST(DriverPagesNoteText, ATextNotWhollyInTheNotesFormHoldsNoNote) {
    const std::string good = text_of(two_libraries());
    // Lines: 0 first, 1 setup, 2 library, 3 and 4 its runs, 5 the second library.
    const std::string lib = "L 0000000000005001 fffffffffffffff9 0000000000000801 000000000000004d 00000000"
                            "6553f100 ";
    struct Row {
        const char* what;
        std::string text;
    };
    const Row rows[] = {
        {"empty", ""},
        {"another first line", with_line(good, 0, "korrin driver pages 2")},
        {"no end of line at the end", good.substr(0, good.size() - 1)},
        {"no setup line", with_line(good, 1, lib + "/a.so")},
        {"a second setup line", good + "S 0000000000000000 0000000000001000\n"},
        {"a page size of 0", with_line(good, 1, "S 0123456789abcdef 0000000000000000")},
        {"upper-case digits", with_line(good, 1, "S 0123456789ABCDEF 0000000000001000")},
        {"a field too short", with_line(good, 3, "P 000000000000000 0000000000000002")},
        {"a field too many", with_line(good, 3, "P 0000000000000000 0000000000000002 0000000000000000")},
        {"a relative path", with_line(good, 2, lib + "lib/a.so")},
        {"no path", with_line(good, 2, lib)},
        {"a path named twice", with_line(good, 5, lib + "/usr/lib/libLLVM 15.so")},
        {"a run before any library", with_line(with_line(good, 2, "P 0000000000000000 0000000000000001"), 3,
                                               "P 0000000000000004 0000000000000001")},
        {"an empty run", with_line(good, 3, "P 0000000000000000 0000000000000000")},
        {"runs that touch", with_line(good, 4, "P 0000000000000002 0000000000000002")},
        {"runs out of order", with_line(good, 4, "P 0000000000000000 0000000000000001")},
        {"a run past the file's last page", with_line(good, 4, "P 0000000000000004 0000000000000003")},
        {"a run that wraps around", with_line(good, 4, "P 0000000000000004 ffffffffffffffff")},
        {"a line of another kind", good + "X 0000000000000000\n"},
        {"a line without its space", with_line(good, 3, "P0000000000000000 0000000000000002")},
    };
    for (const Row& row : rows) EXPECT_FALSE(kr::vk::parse_driver_pages_note(row.text).has_value()) << row.what;
}

TEST(DriverPagesNoteText, ANoteTheTextCannotHoldHasNoText) {
    const DriverPagesNote good = two_libraries();
    std::vector<std::pair<const char*, DriverPagesNote>> rows;
    DriverPagesNote n = good;
    n.libraries[1].path = "relative.so";
    rows.emplace_back("a relative path", n);
    n = good;
    n.libraries[1].path = "/a\nb.so";
    rows.emplace_back("a path with an end of line", n);
    n = good;
    n.libraries[1].path = good.libraries[0].path;
    rows.emplace_back("a path twice", n);
    n = good;
    n.libraries[0].pages = {{0, 2}, {2, 1}};
    rows.emplace_back("runs that touch", n);
    n = good;
    n.libraries[0].pages = {{5, 2}};
    rows.emplace_back("a run past the file", n);
    n = good;
    n.page_bytes = 0;
    rows.emplace_back("no page size", n);
    n = good;
    n.libraries.assign(kr::vk::kMostNotedLibraries + 1, good.libraries[1]);
    for (size_t i = 0; i < n.libraries.size(); ++i) n.libraries[i].path = "/l" + std::to_string(i);
    rows.emplace_back("more libraries than the note keeps", n);
    n = good;
    n.libraries[0].size = 4096 * 4 * kr::vk::kMostNotedRuns;
    n.libraries[0].pages.clear();
    for (uint64_t i = 0; i <= kr::vk::kMostNotedRuns; ++i) n.libraries[0].pages.push_back({2 * i, 1});
    rows.emplace_back("more runs than the note keeps", n);
    for (const auto& [what, note] : rows) EXPECT_TRUE(text_of(note).empty()) << what;
}
