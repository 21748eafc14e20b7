// The driver's library pages a first query of the device can still have charged to the process,
// read from korrin's note of the pages earlier probes saw the driver touch: here the note is
// written by the test for a file it controls, whose pages it lets go of or reads back itself, so
// which are cached is known apart from the code. A note tells nothing where it is missing or not
// in its form, was taken under another setup of the loader, or holds a file that changed since.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "gpu/driver_pages.h"
#include "gpu/driver_pages_note_text.h"
#include "gpu/vk_probe.h"
#include "platform/file_identity.h"
#include "platform/memory.h"
#include "support/page_cache_file.h"
#include "support/scoped_env.h"
#include "support/temp_path.h"

namespace fs = std::filesystem;

namespace {

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

kr::vk::NotedLibrary noted(const fs::path& path, std::vector<kr::platform::PageRun> pages) {
    const auto id = kr::platform::file_identity(path);
    return {path.string(), id->size, id->write_time, id->device, id->inode, id->change_time, std::move(pages)};
}

struct Folders {
    kr::test::TempFolder dir{"korrin_driver_pages"};
    kr::test::ScopedEnv env;
    Folders() {
        env.set("XDG_CACHE_HOME", (dir / "cache").c_str());
        env.set("XDG_DATA_HOME", (dir / "data").c_str());
        env.set("VK_ICD_FILENAMES", nullptr);
    }
};

}  // namespace

TEST(DriverPages, TheSetupKeyFollowsWhatChoosesTheLoadersLibraries) {
    const Folders folders;
    const uint64_t key = kr::vk::driver_setup_key();
    EXPECT_EQ(kr::vk::driver_setup_key(), key) << "nothing changed";
    {
        kr::test::ScopedEnv env;
        env.set("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
        EXPECT_NE(kr::vk::driver_setup_key(), key) << "a driver chosen by the environment";
    }
    EXPECT_EQ(kr::vk::driver_setup_key(), key);
    fs::create_directories(folders.dir / "data/vulkan/icd.d");
    const uint64_t with_folder = kr::vk::driver_setup_key();
    EXPECT_NE(with_folder, key) << "a manifest folder made where the loader looks";
    write_text(folders.dir / "data/vulkan/icd.d/other.json", "{}");
    EXPECT_NE(kr::vk::driver_setup_key(), with_folder) << "a manifest installed";
}

TEST(DriverPages, TheNotedPagesCountAsTheCacheHoldsThemWhereTheNoteHoldsForTheFiles) {
    const Folders folders;
    const uint64_t page = 4096;
    const kr::test::PageCacheFile file(folders.dir / "libdriver.so", 10 * page);
    if (!file.evictable()) GTEST_SKIP() << "the temporary folder is memory-backed";
    const fs::path note_path = kr::vk::driver_pages_note_path();
    ASSERT_EQ(note_path, folders.dir / "cache/korrin/driver-pages");

    kr::vk::DriverPagesNote note;
    note.setup = kr::vk::driver_setup_key();
    note.page_bytes = page;
    note.libraries.push_back(noted(folders.dir / "libdriver.so", {{0, 4}, {6, 2}}));
    const std::string text = kr::vk::driver_pages_note_text(note);
    ASSERT_FALSE(text.empty());

    const kr::platform::CgroupMemory group = kr::platform::read_cgroup_memory();
    ASSERT_FALSE(group.query_failed);
    struct Row {
        const char* what;
        std::string note;
        uint64_t read_from, read_bytes;  // read back in after every page was let go
        std::optional<uint64_t> not_cached, cached;  // nothing: the note tells nothing
    };
    kr::vk::DriverPagesNote other_setup = note;
    ++other_setup.setup;
    kr::vk::DriverPagesNote changed = note;
    ++changed.libraries[0].change_time;
    kr::vk::DriverPagesNote other_pages = note;
    other_pages.page_bytes = 2 * page;
    const Row rows[] = {
        {"every noted page let go", text, 0, 0, 6 * page, 0},
        {"the first run read back", text, 0, 4 * page, 2 * page, 4 * page},
        {"every page read back", text, 0, 10 * page, 0, 6 * page},
        {"pages read that the note does not hold", text, 4 * page, 2 * page, 6 * page, 0},
        {"no note", "", 0, 0, std::nullopt, std::nullopt},
        {"a note cut short", text.substr(0, text.size() - 10), 0, 0, std::nullopt,
         std::nullopt},
        {"a note of another setup", kr::vk::driver_pages_note_text(other_setup), 0, 0,
         std::nullopt, std::nullopt},
        {"a library changed since", kr::vk::driver_pages_note_text(changed), 0, 0,
         std::nullopt, std::nullopt},
        {"another page size", kr::vk::driver_pages_note_text(other_pages), 0, 0,
         std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        fs::remove(note_path);
        if (!row.note.empty()) write_text(note_path, row.note);
        file.evict();
        if (row.read_bytes > 0) file.read(row.read_from, row.read_bytes);
        const std::optional<uint64_t> to_read = kr::vk::driver_pages_to_read();
        ASSERT_EQ(to_read.has_value(), row.not_cached.has_value()) << row.what;
        if (!to_read) continue;
        // Under a cgroup limit a cached page may be the group's own, counted up to its clean cache.
        EXPECT_GE(*to_read, *row.not_cached) << row.what;
        if (group.limited) EXPECT_LE(*to_read, *row.not_cached + *row.cached) << row.what;
        else EXPECT_EQ(*to_read, *row.not_cached) << row.what;
    }
}

TEST(DriverPages, TheFirstProbeCountsItsLibraryPagesAsTheNoteTells) {
    const Folders folders;
    const uint64_t page = 4096;
    const kr::test::PageCacheFile file(folders.dir / "libdriver.so", 10 * page);
    if (!file.evictable()) GTEST_SKIP() << "the temporary folder is memory-backed";
    const kr::platform::CgroupMemory group = kr::platform::read_cgroup_memory();
    if (group.limited) GTEST_SKIP() << "under a cgroup limit cached pages may count";

    fs::remove(kr::vk::driver_pages_note_path());
    EXPECT_EQ(kr::vk::first_probe_host_bytes(), kr::vk::kProbeHostBytes) << "no note";

    kr::vk::DriverPagesNote note;
    note.setup = kr::vk::driver_setup_key();
    note.page_bytes = page;
    note.libraries.push_back(noted(folders.dir / "libdriver.so", {{0, 10}}));
    write_text(kr::vk::driver_pages_note_path(), kr::vk::driver_pages_note_text(note));
    file.read(0, 10 * page);
    EXPECT_EQ(kr::vk::first_probe_host_bytes(), kr::vk::kProbeHostBytes - kr::vk::kProbeLibraryBytes)
        << "every page held by the cache";
    file.evict();
    file.read(0, 4 * page);
    EXPECT_EQ(kr::vk::first_probe_host_bytes(), kr::vk::kProbeHostBytes - kr::vk::kProbeLibraryBytes + 6 * page);
    // More pages to read than the figure's share count as the share.
    note.libraries[0].size = uint64_t{64} << 20;
    note.libraries[0].pages = {{0, (uint64_t{64} << 20) / page}};
    fs::resize_file(folders.dir / "libdriver.so", note.libraries[0].size);
    note.libraries[0] = noted(folders.dir / "libdriver.so", note.libraries[0].pages);
    write_text(kr::vk::driver_pages_note_path(), kr::vk::driver_pages_note_text(note));
    file.evict();
    EXPECT_EQ(kr::vk::first_probe_host_bytes(), kr::vk::kProbeHostBytes);
}
