#pragma once
// Which pages of a file a loaded library has brought into this process, and which pages of a file
// the page cache holds: what a library's code charges to the process's group when the process
// runs it depends on both.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kr::platform {

// Pages [first, first + count) of a file, in units of page_bytes().
struct PageRun {
    uint64_t first = 0;
    uint64_t count = 0;
    bool operator==(const PageRun&) const = default;
};

uint64_t page_bytes();

// The pages of `runs` as runs in file order with a gap between each two: overlapping and touching
// runs joined.
std::vector<PageRun> merged_runs(std::vector<PageRun> runs);

// The pages of the file of the loaded library `path` (a name as the dynamic linker lists it) that
// this process has in its page tables now, in file order and merged where they touch: the code and
// data it ran or read through its mappings, whether the page cache had them or they were read in
// for it. Nothing where no library of that name is loaded or the page tables cannot be read.
std::optional<std::vector<PageRun>> loaded_library_pages(const std::string& path);

// The bytes of `runs` that the page cache does not hold now for the file at `path`, whole pages,
// those past the file's end not counted. Nothing where the file cannot be opened, mapped or asked.
// The kernel answers for files the caller owns or may write; for another's file it tells only the
// pages the caller has mapped, so every other page there counts as not held.
std::optional<uint64_t> bytes_not_cached(const std::filesystem::path& path, std::span<const PageRun> runs);

}  // namespace kr::platform
