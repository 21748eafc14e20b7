// Which pages of a loaded library the process has in its page tables, and which pages of a file
// the page cache holds: the page cache's state is set by the test (pages let go with
// POSIX_FADV_DONTNEED, read back with plain reads), not read from the code under test.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_pages.h"
#include "support/page_cache_file.h"
#include "support/temp_path.h"

namespace fs = std::filesystem;
using kr::platform::PageRun;

namespace {

// The path the dynamic linker lists for the loaded library whose name holds `part`.
std::string loaded_path(const std::string& part) {
    struct Find {
        std::string part, path;
    } find{part, {}};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            Find& f = *static_cast<Find*>(out);
            if (info->dlpi_name != nullptr && std::string(info->dlpi_name).find(f.part) != std::string::npos)
                f.path = info->dlpi_name;
            return 0;
        },
        &find);
    return find.path;
}

}  // namespace

TEST(FilePages, TheLoadedLibraryPagesInUseLieWithinItsFileAndHoldTheCodeThatRuns) {
    const std::string libc = loaded_path("libc.so");
    ASSERT_FALSE(libc.empty());
    const auto pages = kr::platform::loaded_library_pages(libc);
    ASSERT_TRUE(pages.has_value());
    ASSERT_FALSE(pages->empty());
    const uint64_t file_pages = (fs::file_size(libc) + kr::platform::page_bytes() - 1) / kr::platform::page_bytes();
    for (size_t i = 0; i < pages->size(); ++i) {
        EXPECT_GT((*pages)[i].count, 0u);
        EXPECT_LE((*pages)[i].first + (*pages)[i].count, file_pages);
        if (i > 0) {
            EXPECT_GT((*pages)[i].first, (*pages)[i - 1].first + (*pages)[i - 1].count) << "runs not merged";
        }
    }
    // The page of libc's qsort, which has just run, is in the process's page tables.
    int values[3] = {3, 1, 2};
    ::qsort(values, 3, sizeof(int), [](const void* a, const void* b) {
        return *static_cast<const int*>(a) - *static_cast<const int*>(b);
    });
    void* handle = ::dlopen(libc.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    void* qsort_code = ::dlsym(handle, "qsort");
    ::dlclose(handle);
    ASSERT_NE(qsort_code, nullptr);
    struct Segment {
        uintptr_t address;
        uint64_t file_page;
    } seg{reinterpret_cast<uintptr_t>(qsort_code), ~uint64_t{0}};
    ::dl_iterate_phdr(
        [](dl_phdr_info* i, size_t, void* out) {
            Segment& s = *static_cast<Segment*>(out);
            for (int k = 0; k < i->dlpi_phnum; ++k) {
                const ElfW(Phdr)& ph = i->dlpi_phdr[k];
                const uintptr_t start = i->dlpi_addr + ph.p_vaddr;
                if (ph.p_type == PT_LOAD && s.address >= start && s.address < start + ph.p_filesz)
                    s.file_page = (ph.p_offset + (s.address - start)) / kr::platform::page_bytes();
            }
            return 0;
        },
        &seg);
    ASSERT_NE(seg.file_page, ~uint64_t{0});
    bool held = false;
    for (const PageRun& r : *pages) held |= seg.file_page >= r.first && seg.file_page < r.first + r.count;
    EXPECT_TRUE(held);

    EXPECT_FALSE(kr::platform::loaded_library_pages("/no/such/libkorrin_none.so").has_value());
}

TEST(FilePages, BytesNotCachedCountOnlyTheRunsAndTheFileAsTheCacheHoldsIt) {
    const kr::test::TempFolder dir("korrin_file_pages");
    const uint64_t page = kr::platform::page_bytes();
    // Ten pages and a half: the last page counts the file's bytes in it.
    const uint64_t size = 10 * page + page / 2;
    const kr::test::PageCacheFile file(dir / "data.bin", size);
    if (!file.evictable()) GTEST_SKIP() << "the temporary folder is memory-backed";
    struct Row {
        const char* what;
        std::vector<PageRun> runs;
        uint64_t read_from, read_bytes;  // read back in after every page was let go
        uint64_t not_cached;
    };
    const Row rows[] = {
        {"every page let go", {{0, 11}}, 0, 0, size},
        {"two runs, one read back", {{0, 2}, {5, 3}}, 5 * page, 3 * page, 2 * page},
        {"a run into the last, half page", {{9, 2}}, 0, 0, page + page / 2},
        {"a run past the file's end counts only the file", {{10, 50}}, 0, 0, page / 2},
        {"a run that begins past the end counts nothing", {{40, 2}}, 0, 0, 0},
        {"no runs", {}, 0, 0, 0},
        {"everything read back", {{0, 11}}, 0, size, 0},
    };
    for (const Row& row : rows) {
        file.evict();
        if (row.read_bytes > 0) file.read(row.read_from, row.read_bytes);
        const auto missing = kr::platform::bytes_not_cached(dir / "data.bin", row.runs);
        ASSERT_TRUE(missing.has_value()) << row.what;
        EXPECT_EQ(*missing, row.not_cached) << row.what;
    }
    EXPECT_FALSE(kr::platform::bytes_not_cached(dir / "missing.bin", std::vector<PageRun>{{0, 1}}).has_value());
}

TEST(FilePages, RunsAreMergedInFileOrderWithAGapBetweenEachTwo) {
    struct Row {
        const char* what;
        std::vector<PageRun> runs, merged;
    };
    const Row rows[] = {
        {"none", {}, {}},
        {"apart, out of order", {{9, 1}, {0, 2}, {4, 3}}, {{0, 2}, {4, 3}, {9, 1}}},
        {"touching", {{0, 2}, {2, 3}}, {{0, 5}}},
        {"overlapping", {{3, 4}, {0, 5}}, {{0, 7}}},
        {"one inside another", {{0, 10}, {2, 3}}, {{0, 10}}},
        {"a gap of one page stays", {{0, 2}, {3, 1}}, {{0, 2}, {3, 1}}},
    };
    for (const Row& row : rows) EXPECT_EQ(kr::platform::merged_runs(row.runs), row.merged) << row.what;
}
