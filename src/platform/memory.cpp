#include "platform/memory.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace kr::platform {
namespace {

constexpr uint64_t kNoLimitFrom = uint64_t(1) << 62;

bool read_text(const std::filesystem::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return !in.bad();
}

bool parse_u64(std::string_view text, uint64_t& value) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty()) return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// The rest of the first line that starts with key followed by separator; nothing when absent.
// Calls f(line) for every line of text, without the line feed, until f returns true.
template <typename F>
bool find_line(std::string_view text, F&& f) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        if (f(text.substr(pos, end - pos))) return true;
        pos = end + 1;
    }
    return false;
}

std::optional<std::string_view> line_value(std::string_view text, std::string_view key, char separator) {
    std::optional<std::string_view> value;
    find_line(text, [&](std::string_view line) {
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != separator) return false;
        value = line.substr(key.size() + 1);
        return true;
    });
    return value;
}

// The value of a "Key:   123 kB" line of /proc's status-style files, in bytes; 0 when absent.
uint64_t status_field_bytes(std::string_view text, std::string_view key) {
    std::optional<std::string_view> value = line_value(text, key, ':');
    if (!value) return 0;
    const bool kb = value->size() >= 2 && value->substr(value->size() - 2) == "kB";
    if (kb) value->remove_suffix(2);
    uint64_t v = 0;
    if (!parse_u64(*value, v)) return 0;
    return kb ? v * 1024 : v;
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > ~uint64_t{0} - b ? ~uint64_t{0} : a + b; }

// The "name value" line of a cgroup memory.stat file; 0 when absent.
uint64_t stat_field(std::string_view text, std::string_view key) {
    const std::optional<std::string_view> value = line_value(text, key, ' ');
    uint64_t v = 0;
    return value && parse_u64(*value, v) ? v : 0;
}

// The cgroup path of the process for the v2 hierarchy ("0::/path") or the v1 memory
// controller ("N:...memory...:/path").
bool cgroup_path(std::string_view proc_self_cgroup, bool v2, std::string& path) {
    return find_line(proc_self_cgroup, [&](std::string_view line) {
        const size_t c1 = line.find(':');
        const size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
        if (c2 == std::string_view::npos) return false;
        const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
        bool match = false;
        if (v2) {
            match = line.substr(0, c1) == "0" && controllers.empty();
        } else {
            size_t s = 0;
            while (s <= controllers.size()) {
                size_t e = controllers.find(',', s);
                if (e == std::string_view::npos) e = controllers.size();
                if (controllers.substr(s, e - s) == "memory") match = true;
                s = e + 1;
            }
        }
        if (match) path = std::string(line.substr(c2 + 1));
        return match;
    });
}

// The files of one cgroup version's memory controller, and the memory.stat keys of the file pages
// its usage holds: on the reclaim lists, mapped by some process, and not yet written back.
struct ControllerFiles {
    const char* limit;
    const char* usage;
    const char* inactive_file;
    const char* active_file;
    const char* mapped;
    const char* dirty;
    const char* writeback;
};
constexpr ControllerFiles kV2Files{"memory.max",     "memory.current", "inactive_file", "active_file",
                                   "file_mapped",    "file_dirty",     "file_writeback"};
constexpr ControllerFiles kV1Files{"memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file",
                                   "total_active_file",     "total_mapped_file",     "total_dirty",
                                   "total_writeback"};

// The page cache of a group that the kernel takes back when the group reaches its limit, which
// its usage holds but its processes can still have: the file pages on the reclaim lists, inactive
// and active alike, less those mapped by a process (a page in use through a mapping, such as the
// code the processes run, is kept rather than reclaimed) and those dirty or under writeback, which
// must be written before they can go. Shared memory and tmpfs pages sit on neither file list, but
// the mapped count holds them where they are mapped: the process's own mapped shared memory
// (`own_shmem`, lavapipe's device memory) is taken out of it, anyone else's errs towards less.
uint64_t clean_file_bytes(std::string_view stat, const ControllerFiles& files, uint64_t own_shmem) {
    const uint64_t pages = saturating_add(stat_field(stat, files.inactive_file), stat_field(stat, files.active_file));
    const uint64_t mapped = stat_field(stat, files.mapped);
    const uint64_t mapped_files = mapped - std::min(mapped, own_shmem);
    const uint64_t written = saturating_add(stat_field(stat, files.dirty), stat_field(stat, files.writeback));
    const uint64_t unclean = saturating_add(mapped_files, written);
    return pages > unclean ? pages - unclean : 0;
}

// Keeps the tighter of the rooms seen so far: a limit on any level of the tree stops the process
// once that level's usage reaches it, so the smallest limit less usage is what the process has.
void keep_tighter(CgroupMemory& result, uint64_t limit, uint64_t usage, uint64_t clean) {
    if (limit >= kNoLimitFrom) return;
    const uint64_t room = limit > usage ? limit - usage : 0;
    const uint64_t kept = result.limit > result.usage ? result.limit - result.usage : 0;
    if (result.limited && kept <= room) return;
    result.limited = true;
    result.limit = limit;
    result.usage = usage;
    result.clean = clean;
}

// Reads a small /proc or cgroup file whole into `buf` without allocating, NUL-terminated; false
// when it cannot be read or does not fit (the allocation guard reads these from inside malloc).
bool read_small(const char* path, char* buf, size_t cap) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t got = 0;
    bool ok = true;
    for (;;) {
        if (got + 1 >= cap) {
            ok = false;
            break;
        }
        const ssize_t n = ::read(fd, buf + got, cap - 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    buf[ok ? got : 0] = '\0';
    return ok;
}

// `folder` + "/" + `name` into `out`; false when it does not fit.
bool join(const char* folder, const char* name, char* out, size_t cap) {
    const size_t a = std::strlen(folder), b = std::strlen(name);
    if (a + 1 + b + 1 > cap) return false;
    std::memcpy(out, folder, a);
    out[a] = '/';
    std::memcpy(out + a + 1, name, b + 1);
    return true;
}

// Walks from the process's own cgroup folder up to the hierarchy's root, since a limit set on a
// parent (a systemd slice, a CI runner's group) binds while the own group says "max". Folders
// that are not there are passed over: inside a container the recorded path is often relative to
// a root that is mounted as the root. Under v1 the deepest folder's memory.stat also names the
// smallest limit over the ancestors (hierarchical_memory_limit), which still counts when those
// ancestors are not mounted; its room is taken against that folder's own usage, the best known.
CgroupMemory read_limits(const CgroupFolders& folders, uint64_t own_shmem, char* scratch, size_t cap) {
    const ControllerFiles& files = folders.v1 ? kV1Files : kV2Files;
    CgroupMemory result;
    bool deepest = true;
    char path[CgroupFolders::kTextBytes + 64];
    for (int level = 0; level < folders.count; ++level) {
        const char* dir = folders.text + folders.start[level];
        if (!join(dir, files.limit, path, sizeof path) || !read_small(path, scratch, cap)) continue;
        uint64_t limit = kNoLimitFrom, usage = 0;
        const std::string_view limit_text(scratch);
        if (limit_text.rfind("max", 0) != 0 && !parse_u64(limit_text, limit)) return CgroupMemory{false, true, 0, 0};
        const bool v1_deepest = folders.v1 && deepest;
        deepest = false;
        uint64_t hierarchical = kNoLimitFrom, clean = 0;
        bool has_stat = false;
        if ((limit < kNoLimitFrom || v1_deepest) && join(dir, "memory.stat", path, sizeof path) &&
            read_small(path, scratch, cap)) {
            has_stat = true;
            const std::string_view stat(scratch);
            if (v1_deepest) hierarchical = stat_field(stat, "hierarchical_memory_limit");
            if (hierarchical == 0) hierarchical = kNoLimitFrom;
            clean = clean_file_bytes(stat, files, own_shmem);
        }
        if (limit >= kNoLimitFrom && hierarchical >= kNoLimitFrom) continue;
        if (!join(dir, files.usage, path, sizeof path) || !read_small(path, scratch, cap) ||
            !parse_u64(std::string_view(scratch), usage))
            return CgroupMemory{false, true, 0, 0};
        if (has_stat) usage = clean < usage ? usage - clean : 0;
        keep_tighter(result, limit, usage, clean);
        keep_tighter(result, hierarchical, usage, clean);
    }
    return result;
}

}  // namespace

uint64_t parse_available_commit(std::string_view proc_meminfo) {
    return status_field_bytes(proc_meminfo, "MemAvailable") + status_field_bytes(proc_meminfo, "SwapFree");
}

uint64_t available_commit_bytes() {
    std::string text;
    return read_text("/proc/meminfo", text) ? parse_available_commit(text) : 0;
}

std::pair<uint64_t, uint64_t> parse_private_and_peak(std::string_view status) {
    uint64_t priv = status_field_bytes(status, "RssAnon") + status_field_bytes(status, "VmSwap");
    if (priv == 0) priv = status_field_bytes(status, "VmRSS");
    return {priv, status_field_bytes(status, "VmHWM")};
}

std::pair<uint64_t, uint64_t> private_and_peak_bytes() {
    std::string text;
    return read_text("/proc/self/status", text) ? parse_private_and_peak(text) : std::pair<uint64_t, uint64_t>{0, 0};
}

uint64_t private_bytes() { return private_and_peak_bytes().first; }

uint64_t parse_resident_bytes(std::string_view status) {
    return status_field_bytes(status, "VmRSS") + status_field_bytes(status, "VmSwap");
}

uint64_t resident_bytes() {
    std::string text;
    return read_text("/proc/self/status", text) ? parse_resident_bytes(text) : 0;
}

uint64_t heaps_for_limits(uint64_t address_limit, uint64_t cgroup_limit) {
    const uint64_t limit = address_limit == 0 ? cgroup_limit
                           : cgroup_limit == 0 ? address_limit
                                               : std::min(address_limit, cgroup_limit);
    return limit == 0 ? 0 : std::clamp<uint64_t>(limit >> 30, 1, 64);
}

void fit_heap_to_memory_limits() {
    const AddressSpace space = read_address_space();
    const CgroupMemory group = read_cgroup_memory();
    const uint64_t heaps = heaps_for_limits(space.limited ? space.limit : 0, group.limited ? group.limit : 0);
    if (heaps != 0) mallopt(M_ARENA_MAX, static_cast<int>(heaps));
}

uint64_t parse_address_space_used(std::string_view status) { return status_field_bytes(status, "VmSize"); }

AddressSpace read_address_space() {
    AddressSpace out;
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return out;
    out.limited = true;
    out.limit = static_cast<uint64_t>(limit.rlim_cur);
    std::string status;
    if (read_text("/proc/self/status", status)) out.used = parse_address_space_used(status);
    return out;
}
uint64_t peak_private_bytes() { return private_and_peak_bytes().second; }

CgroupFolders find_cgroup_folders(const std::filesystem::path& cgroup_root,
                                  const std::filesystem::path& proc_self_cgroup) {
    CgroupFolders folders;
    std::string self;
    if (!read_text(proc_self_cgroup, self)) return folders;
    std::string rel;
    std::filesystem::path base;
    if (cgroup_path(self, true, rel) && std::filesystem::exists(cgroup_root / "cgroup.controllers")) {
        base = cgroup_root;
    } else if (cgroup_path(self, false, rel)) {
        base = cgroup_root / "memory";
        folders.v1 = true;
    } else {
        return folders;
    }
    folders.found = true;
    const std::filesystem::path own = std::filesystem::path(rel).relative_path();
    std::filesystem::path dir = own.empty() ? base : base / own;
    size_t used = 0;
    for (;;) {
        const std::string text = dir.string();
        if (folders.count == CgroupFolders::kMaxLevels || used + text.size() + 1 > sizeof folders.text) {
            folders.too_deep = true;
            return folders;
        }
        folders.start[folders.count++] = static_cast<uint16_t>(used);
        std::memcpy(folders.text + used, text.c_str(), text.size() + 1);
        used += text.size() + 1;
        if (dir == base || !dir.has_relative_path() || dir.parent_path() == dir) break;
        dir = dir.parent_path();
    }
    return folders;
}

CgroupMemory read_cgroup_folders(const CgroupFolders& folders, uint64_t own_shmem, char* scratch, size_t cap) {
    if (!folders.found) return {};
    if (folders.too_deep) return CgroupMemory{false, true, 0, 0};
    return read_limits(folders, own_shmem, scratch, cap);
}

CgroupMemory read_cgroup_memory(const std::filesystem::path& cgroup_root, const std::filesystem::path& proc_self_cgroup,
                                const std::filesystem::path& proc_self_status) {
    const auto folders = std::make_unique<CgroupFolders>(find_cgroup_folders(cgroup_root, proc_self_cgroup));
    if (!folders->found) return {};
    std::string status;
    const uint64_t own_shmem = read_text(proc_self_status, status) ? status_field_bytes(status, "RssShmem") : 0;
    std::vector<char> scratch(kRoomScratchBytes);
    return read_cgroup_folders(*folders, own_shmem, scratch.data(), scratch.size());
}

RoomReading read_room(const CgroupFolders& folders, char* scratch, size_t cap) {
    RoomReading out;
    uint64_t own_shmem = 0, address_used = 0;
    if (read_small("/proc/self/status", scratch, cap)) {
        const std::string_view status(scratch);
        own_shmem = status_field_bytes(status, "RssShmem");
        address_used = parse_address_space_used(status);
        out.anonymous = status_field_bytes(status, "RssAnon") + status_field_bytes(status, "VmSwap");
    }
    if (read_small("/proc/meminfo", scratch, cap)) {
        const uint64_t available = parse_available_commit(std::string_view(scratch));
        if (available != 0) out.room = available;
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const auto address_limit = static_cast<uint64_t>(limit.rlim_cur);
        out.room = std::min(out.room, address_limit > address_used ? address_limit - address_used : 0);
    }
    const CgroupMemory group = read_cgroup_folders(folders, own_shmem, scratch, cap);
    if (group.limited) out.room = std::min(out.room, group.limit > group.usage ? group.limit - group.usage : 0);
    return out;
}

void release_heap() {
    for (const char* name : {"libtbbmalloc.so.2", "libtbbmalloc.so"}) {
        void* lib = ::dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
        if (!lib) continue;
        using Command = int (*)(int, void*);
        if (auto command = reinterpret_cast<Command>(::dlsym(lib, "scalable_allocation_command")))
            command(0, nullptr);  // TBBMALLOC_CLEAN_ALL_BUFFERS
        ::dlclose(lib);  // balances the NOLOAD reference; the library stays loaded
        break;
    }
    ::malloc_trim(0);
}

}  // namespace kr::platform
