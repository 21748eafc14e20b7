// korrin's note of the driver's library pages, which it reads from a file in the user's cache
// folder: a text holds a note only where it is wholly in the note's form, so every text read as a
// note is the very text that note writes, and its note keeps within the limits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "gpu/driver_pages_note_text.h"

namespace {

const char* check(std::string_view text) {
    const std::optional<kr::vk::DriverPagesNote> note = kr::vk::parse_driver_pages_note(text);
    if (!note) return nullptr;
    if (note->libraries.size() > kr::vk::kMostNotedLibraries) return "more libraries than the note keeps";
    size_t runs = 0;
    for (const kr::vk::NotedLibrary& library : note->libraries) {
        if (library.path.empty() || library.path.front() != '/') return "a path read that is not absolute";
        const uint64_t file_pages = library.size / note->page_bytes + (library.size % note->page_bytes != 0);
        for (size_t i = 0; i < library.pages.size(); ++i) {
            const kr::platform::PageRun& r = library.pages[i];
            if (r.count == 0 || r.first >= file_pages || r.count > file_pages - r.first) return "a run out of the file";
            if (i > 0 && r.first <= library.pages[i - 1].first + library.pages[i - 1].count)
                return "runs read that touch or go back";
        }
        runs += library.pages.size();
    }
    if (runs > kr::vk::kMostNotedRuns) return "more runs than the note keeps";
    if (kr::vk::driver_pages_note_text(*note) != text) return "a note read from a text that it does not write";
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return kr::fuzz::stop_on(check(std::string_view(reinterpret_cast<const char*>(data), size)));
}
