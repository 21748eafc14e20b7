// On lavapipe: the probe notes the pages of every library the process's first instance brought
// in; a later note joins the pages an earlier one noted for the same files, and
// replaces a note of files that changed since.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "gpu/driver_pages.h"
#include "gpu/driver_pages_note_text.h"
#include "gpu/vk_device.h"
#include "gpu/vk_probe.h"
#include "gpu/vulkan_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_path.h"

namespace {

std::optional<kr::vk::DriverPagesNote> read_note() {
    std::ifstream in(kr::vk::driver_pages_note_path(), std::ios::binary);
    return kr::vk::parse_driver_pages_note(std::string(std::istreambuf_iterator<char>(in), {}));
}

void write_note(const kr::vk::DriverPagesNote& note) {
    std::ofstream(kr::vk::driver_pages_note_path(), std::ios::binary) << kr::vk::driver_pages_note_text(note);
}

}  // namespace

TEST(DriverPagesVulkan, TheProbeNotesItsLibrariesAndLaterNotesJoinWhatEarlierOnesSaw) {
    const kr::test::TempFolder dir("korrin_driver_pages_vulkan");
    kr::test::ScopedEnv env;
    env.set("XDG_CACHE_HOME", (dir / "cache").c_str());
    ASSERT_TRUE(kr::vk::probe().available) << "run the GPU tests through ctest, which points VK_ICD_FILENAMES at "
                                              "lavapipe and sets KORRIN_VK_ALLOW_CPU_DEVICE=1";

    const std::optional<std::vector<std::string>> libraries = kr::vk::first_instance_libraries();
    ASSERT_TRUE(libraries.has_value());
    std::optional<kr::vk::DriverPagesNote> note = read_note();
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->setup, kr::vk::driver_setup_key());
    ASSERT_EQ(note->libraries.size(), libraries->size());
    uint64_t pages = 0;
    for (const kr::vk::NotedLibrary& l : note->libraries) {
        EXPECT_TRUE(std::binary_search(libraries->begin(), libraries->end(), l.path)) << l.path;
        for (const kr::platform::PageRun& r : l.pages) pages += r.count;
    }
    EXPECT_GT(pages, 0u);
    // The process has its drivers in now: the note is for a process's first probe.
    EXPECT_FALSE(kr::vk::driver_pages_to_read().has_value());

    // A page another probe saw is kept, and once the instance that loaded them is gone, the pages
    // of the drivers the loader let go of.
    kr::vk::DriverPagesNote earlier = *note;
    kr::vk::NotedLibrary& largest = *std::max_element(
        earlier.libraries.begin(), earlier.libraries.end(),
        [](const kr::vk::NotedLibrary& a, const kr::vk::NotedLibrary& b) { return a.size < b.size; });
    const uint64_t last_page = (largest.size - 1) / earlier.page_bytes;
    if (largest.pages.empty() || largest.pages.back().first + largest.pages.back().count < last_page)
        largest.pages.push_back({last_page, 1});
    for (const bool instance_lives : {true, false}) {
        SCOPED_TRACE(instance_lives ? "an instance lives" : "no instance lives");
        const std::unique_ptr<kr::vk::Context> context = instance_lives ? kr::test::vulkan_context() : nullptr;
        write_note(earlier);
        kr::vk::note_driver_pages();
        note = read_note();
        ASSERT_TRUE(note.has_value());
        ASSERT_EQ(note->libraries.size(), earlier.libraries.size());
        for (size_t i = 0; i < note->libraries.size(); ++i) {
            ASSERT_EQ(note->libraries[i].path, earlier.libraries[i].path);
            for (const kr::platform::PageRun& r : earlier.libraries[i].pages) {
                const bool kept = std::any_of(note->libraries[i].pages.begin(), note->libraries[i].pages.end(),
                                              [&](const kr::platform::PageRun& n) {
                                                  return n.first <= r.first && r.first + r.count <= n.first + n.count;
                                              });
                EXPECT_TRUE(kept) << note->libraries[i].path << " page " << r.first;
            }
        }
    }

    // Files that changed since: what the earlier note saw goes, with a driver's pages let go of.
    earlier.libraries.front().change_time += 1;
    {
        const std::unique_ptr<kr::vk::Context> context = kr::test::vulkan_context();
        write_note(earlier);
        kr::vk::note_driver_pages();
        note = read_note();
        ASSERT_TRUE(note.has_value());
        EXPECT_NE(note->libraries.front().change_time, earlier.libraries.front().change_time);
    }
    write_note(earlier);
    kr::vk::note_driver_pages();
    note = read_note();
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->libraries.front().change_time, earlier.libraries.front().change_time)
        << "with drivers let go of, a note of changed files is left as it is (and tells nothing)";
}
