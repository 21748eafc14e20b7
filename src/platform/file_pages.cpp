/*
 * Finds which pages of a loaded library's file are in this process's page tables, and how many
 * bytes of given pages the page cache lacks. The first search goes through the dynamic linker's
 * list, reads the pagemap entries of each matching loadable segment and joins the hits into runs.
 * Such runs can be handed to the second, which maps the file and asks mincore. Both work a stretch
 * at a time through fixed stack buffers, and give nothing rather than a partial result when a read
 * or query fails.
 */
#include "platform/file_pages.h"

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace kr::platform {

namespace {

// Page-table entries and residency bytes read a stretch at a time, so that a large library asks
// for no allocation beyond its runs.
constexpr uint64_t kPagesAtOnce = 4096;

constexpr uint64_t kPresent = uint64_t{1} << 63;
constexpr uint64_t kFileOrShared = uint64_t{1} << 61;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Looks at the last run only: pages 3, 4, 7 give {3, 2} and {7, 1}. Pages added out of order stay
// in separate runs until merged_runs sorts them.
void add_page(std::vector<PageRun>& runs, uint64_t page) {
    if (!runs.empty() && runs.back().first + runs.back().count == page) {
        ++runs.back().count;
        return;
    }
    runs.push_back({page, 1});
}

// State handed through dl_iterate_phdr's single pointer; `path` is borrowed and must outlive the
// iteration.
struct Search {
    const std::string* path;
    int pagemap;
    bool found = false;
    bool failed = false;
    std::vector<PageRun> runs;
};

// The file pages of one loaded segment that are in the page tables: present and backed by the
// file (a private page the loader wrote, relocated data, is the process's own and counted as such).
bool read_segment(Search& s, uint64_t base, const ElfW(Phdr)& ph) {
    const uint64_t page = page_bytes();
    const uint64_t start = base + ph.p_vaddr;
    const uint64_t offset_gap = start % page;
    // Address and file offset must agree within a page for the arithmetic below; a segment that
    // fails this, or has no bytes in the file, is skipped without failing the search.
    if (ph.p_offset % page != offset_gap || ph.p_filesz == 0) return true;
    const uint64_t first_address = start - offset_gap;
    const uint64_t first_file_page = (ph.p_offset - offset_gap) / page;
    // The gap counts too: with 4096-byte pages, 4000 bytes starting 256 into a page touch 2 pages,
    // not 1.
    const uint64_t pages = (offset_gap + ph.p_filesz + page - 1) / page;
    uint64_t entries[kPagesAtOnce];
    for (uint64_t done = 0; done < pages;) {
        const uint64_t count = std::min(kPagesAtOnce, pages - done);
        // The pagemap has one 8-byte entry per virtual page: address 0x5000 with 4096-byte pages
        // is entry 5, at byte 40.
        const off_t at = static_cast<off_t>((first_address / page + done) * sizeof(uint64_t));
        const ssize_t got = ::pread(s.pagemap, entries, count * sizeof(uint64_t), at);
        if (got != static_cast<ssize_t>(count * sizeof(uint64_t))) return false;
        for (uint64_t i = 0; i < count; ++i)
            if ((entries[i] & kPresent) != 0 && (entries[i] & kFileOrShared) != 0)
                add_page(s.runs, first_file_page + done + i);
        done += count;
    }
    return true;
}

}  // namespace

std::vector<PageRun> merged_runs(std::vector<PageRun> runs) {
    std::sort(runs.begin(), runs.end(), [](const PageRun& a, const PageRun& b) { return a.first < b.first; });
    std::vector<PageRun> merged;
    for (const PageRun& r : runs) {
        // `<=` also joins runs that only touch: {0, 4} and {4, 2} become {0, 6}. The max keeps a
        // run lying inside the previous one from shortening it.
        if (!merged.empty() && r.first <= merged.back().first + merged.back().count) {
            const uint64_t end = std::max(merged.back().first + merged.back().count, r.first + r.count);
            merged.back().count = end - merged.back().first;
        } else {
            merged.push_back(r);
        }
    }
    return merged;
}

uint64_t page_bytes() {
    static const uint64_t bytes = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    return bytes;
}

std::optional<std::vector<PageRun>> loaded_library_pages(const std::string& path) {
    const Fd pagemap(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
    if (pagemap.get() < 0) return std::nullopt;
    Search search{&path, pagemap.get(), false, false, {}};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            Search& s = *static_cast<Search*>(out);
            if (info->dlpi_name == nullptr || *s.path != info->dlpi_name) return 0;
            s.found = true;
            for (ElfW(Half) i = 0; i < info->dlpi_phnum && !s.failed; ++i)
                if (info->dlpi_phdr[i].p_type == PT_LOAD && !read_segment(s, info->dlpi_addr, info->dlpi_phdr[i]))
                    s.failed = true;
            // A nonzero return ends the iteration, so only the first object of that name is read.
            return 1;
        },
        &search);
    if (!search.found || search.failed) return std::nullopt;
    // A library's segments may share a page at their edges.
    return merged_runs(std::move(search.runs));
}

std::optional<uint64_t> bytes_not_cached(const std::filesystem::path& path, std::span<const PageRun> runs) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t page = page_bytes();
    const uint64_t file_pages = (size + page - 1) / page;
    // mmap refuses a length of zero, so an empty file is answered here.
    if (file_pages == 0) return uint64_t{0};
    // A mapping reads nothing in and charges nothing until a page is touched; none is.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) return std::nullopt;
    unsigned char held[kPagesAtOnce];
    uint64_t missing = 0;
    // Cleared when mincore fails, so that both loops end and the mapping is still released before
    // returning.
    bool asked = true;
    // Runs are counted one by one, so a page in two overlapping runs counts twice; merged_runs
    // yields runs without overlap.
    for (const PageRun& run : runs) {
        if (run.first >= file_pages) continue;
        // Compared by subtraction so that a huge count cannot overflow: in a 10-page file, run {8,
        // 5} ends at 10.
        const uint64_t end = run.first + std::min(run.count, file_pages - run.first);
        for (uint64_t first = run.first; first < end && asked; first += kPagesAtOnce) {
            const uint64_t count = std::min(kPagesAtOnce, end - first);
            if (::mincore(static_cast<char*>(map) + first * page, count * page, held) != 0) {
                asked = false;
                break;
            }
            // The low bit tells residency. The last page adds only the bytes the file has there:
            // for 10000 bytes in 4096-byte pages, page 2 adds 1808.
            for (uint64_t i = 0; i < count; ++i)
                if ((held[i] & 1) == 0) missing += std::min(page, size - (first + i) * page);
        }
        if (!asked) break;
    }
    ::munmap(map, size);
    if (!asked) return std::nullopt;
    return missing;
}

}  // namespace kr::platform
