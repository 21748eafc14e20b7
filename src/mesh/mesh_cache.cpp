#include "mesh/mesh_cache.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string_view>
#include <vector>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/memory_budget.h"
#include "mesh/krm.h"
#include "mesh/mesh_load.h"
#include "mesh/read_admission.h"
#include "platform/file_identity.h"
#include "platform/file_open_check.h"
#include "platform/file_owner.h"
#include "platform/os.h"
#include "platform/output_target.h"

namespace kr {
namespace {

namespace fs = std::filesystem;

constexpr size_t kEntryNameLength = 20;  // 16 hex digits + ".krc" / ".key"
// A .key holds the key text (a path of at most a few KiB) and four counters; anything larger
// is not one of ours and is not worth reading.
constexpr uintmax_t kMaxKeyFileBytes = 1 << 20;
// More than one hour, in the 100-ns unit of file times.
constexpr int64_t kStaleTemporaryIntervals = 36000000001;

uint64_t fnv1a64(const std::string& text) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<16 hex digits>.krc" or ".key": the only entry files this cache ever makes.
bool is_entry_name(std::string_view name, std::string_view extension) {
    if (name.size() != kEntryNameLength || name.substr(16) != extension) return false;
    return std::all_of(name.begin(), name.begin() + 16, is_lower_hex);
}

// An entry name followed by the atomic writers' "." + pid + "-" + counter + ".tmp".
bool is_own_temporary(std::string_view name) {
    if (name.size() <= kEntryNameLength || name.substr(name.size() - 4) != ".tmp") return false;
    const std::string_view entry = name.substr(0, kEntryNameLength);
    if (!is_entry_name(entry, ".krc") && !is_entry_name(entry, ".key")) return false;
    std::string_view rest = name.substr(kEntryNameLength, name.size() - kEntryNameLength - 4);
    if (rest.empty() || rest[0] != '.') return false;
    rest.remove_prefix(1);
    const size_t dash = rest.find('-');
    return dash != std::string_view::npos && is_digits(rest.substr(0, dash)) && is_digits(rest.substr(dash + 1));
}

int64_t intervals_between(fs::file_time_type earlier, fs::file_time_type later) {
    return std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(later - earlier).count();
}

// A temporary file of a writer that died more than an hour ago; a younger one may still be
// in use by another process.
void delete_if_stale(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec)) || ec) return;
    const fs::file_time_type written = fs::last_write_time(file, ec);
    if (ec) return;
    if (intervals_between(written, fs::file_time_type::clock::now()) >= kStaleTemporaryIntervals) fs::remove(file, ec);
}

// Calls visit(path, file name) for every entry of the folder; a listing error ends the
// listing with what was found so far.
template <typename Visit>
void list_folder(const fs::path& folder, Visit&& visit) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        visit(path, path.filename().string());
    }
}

void sweep_stale_temporaries(const fs::path& folder) {
    list_folder(folder, [](const fs::path& path, const std::string& name) {
        if (is_own_temporary(name)) delete_if_stale(path);
    });
}

std::string another_users(const fs::path& path, uint32_t owner) {
    return path.string() + " belongs to another user (uid " + std::to_string(owner) + ")";
}

// One entry file, opened once: its owner is checked on the descriptor that is then read, so a
// file swapped in after the check is never the one read. An entry is the cache's own file, so a
// link at its name is not one (a miss the next store replaces), never followed to what it leads
// to, whose time a hit would otherwise set. A file that cannot be opened is held as no
// descriptor.
platform::CheckedFileHandle open_entry(const fs::path& path) {
    platform::CheckedFile file;
    if (platform::open_checked_for_reading(path, file, false) != 0) file = platform::CheckedFile{};
    return platform::CheckedFileHandle(file);
}

// True when the entry file may be read; else false, with the reason in `refused` when the file
// is another user's.
bool taken_from(const fs::path& path, const platform::CheckedFileHandle& entry, std::string* refused) {
    if (entry.fd() < 0 || !entry.regular()) return false;
    if (platform::is_trusted_owner(entry.owner())) return true;
    if (refused) *refused = "the mesh cache entry " + another_users(path, entry.owner());
    return false;
}

std::optional<std::string> read_key_file(const platform::CheckedFileHandle& key) {
    if (key.size() > kMaxKeyFileBytes) return std::nullopt;
    std::ifstream in(platform::path_of_open_file({}, key.fd()), std::ios::binary);
    if (!in.is_open()) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// The "word number" pairs after the key text; nothing unless all read in order. The last one
// is the .krc's checksum (krm.h): the size alone lets a damaged or swapped body through.
constexpr int kCounterCount = 5;
std::optional<std::array<uint64_t, kCounterCount>> parse_counters(std::string_view rest) {
    static constexpr const char* kWords[kCounterCount] = {"lines", "quads_split", "polygons_inexact", "krc",
                                                          "checksum"};
    auto next_token = [&rest]() {
        const auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f'; };
        while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
        size_t end = 0;
        while (end < rest.size() && !space(rest[end])) ++end;
        const std::string_view token = rest.substr(0, end);
        rest.remove_prefix(end);
        return token;
    };
    std::array<uint64_t, kCounterCount> values{};
    for (int i = 0; i < kCounterCount; ++i) {
        if (next_token() != kWords[i]) return std::nullopt;
        const std::string_view number = next_token();
        if (!is_digits(number)) return std::nullopt;
        uint64_t value = 0;
        for (char c : number) {
            const uint64_t digit = static_cast<uint64_t>(c - '0');
            if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
        }
        values[i] = value;
    }
    return values;
}

struct CacheEntry {
    fs::path krc, key;
    uint64_t bytes = 0;
    int64_t time = 0;
};

int64_t file_time_of(const fs::path& path) {
    std::error_code ec;
    const fs::file_time_type t = fs::last_write_time(path, ec);
    if (ec) return std::numeric_limits<int64_t>::min();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

MeshCache::MeshCache(std::filesystem::path folder, uint64_t cap_bytes)
    : folder_(std::move(folder)), cap_bytes_(cap_bytes) {
    if (folder_refusal().empty()) sweep_stale_temporaries(folder_);
}

std::string MeshCache::folder_refusal() const {
    // The rule every output keeps: a link another user planted in a sticky folder along the
    // path would have the folders made, and the entries read and written, wherever it points.
    fs::path refused_link;
    if (const int refused = platform::check_output_links(folder_, &refused_link); refused != 0)
        return "the mesh cache folder " + folder_.string() + " is not used: " +
               platform::output_error_text(refused, refused_link);
    fs::path nearest;
    const std::optional<uint32_t> owner = platform::owner_of_nearest_existing(folder_, nearest);
    if (!owner || platform::is_trusted_owner(*owner)) return {};
    if (nearest == folder_)
        return "the mesh cache folder " + another_users(folder_, *owner);
    return "the mesh cache folder " + folder_.string() + " would be made in " + nearest.string() +
           ", which belongs to another user (uid " + std::to_string(*owner) + ")";
}

std::optional<std::string> MeshCache::key_for(const std::filesystem::path& source, const ObjReadOptions& options) const {
    std::error_code ec;
    const fs::path absolute = fs::absolute(source, ec);
    if (ec) return std::nullopt;
    const fs::path normal = absolute.lexically_normal();
    // The file measured is the one that will be read: the caller's open file when it gave one.
    const fs::path opened = platform::path_of_open_file(normal, options.source_fd);
    if (!fs::is_regular_file(opened, ec) || ec) return std::nullopt;
    if (detect_mesh_format(normal, options.source_fd) != MeshFormat::obj) return std::nullopt;
    const std::optional<platform::FileIdentity> id = platform::file_identity(opened);
    if (!id) return std::nullopt;
    // The first five lines name the file by path, size and write time; the inode and change
    // time after them catch a file rewritten within the write time's resolution or with its
    // write time restored, which would otherwise be served stale.
    std::string key = "korrin .krc 3\n";
    key += "source " + normal.string() + "\n";
    key += "size " + std::to_string(id->size) + "\n";
    key += "time " + std::to_string(id->write_time) + "\n";
    key += std::string("quads ") + (options.quads == 1 ? "reject" : "split") + "\n";
    key += "inode " + std::to_string(id->device) + ":" + std::to_string(id->inode) + "\n";
    key += "ctime " + std::to_string(id->change_time) + "\n";
    return key;
}

std::filesystem::path MeshCache::entry_path(const std::string& key, const std::string& extension) const {
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(fnv1a64(key)));
    return folder_ / (std::string(name) + extension);
}

std::optional<Mesh> MeshCache::load(const std::string& key, int threads, ObjReadReport* report,
                                    std::string* refused, const std::function<void(uint64_t)>& admit) const {
    if (std::string why = folder_refusal(); !why.empty()) {
        if (refused) *refused = std::move(why);
        return std::nullopt;
    }
    return load_entry(key, threads, report, refused, admit);
}

std::optional<Mesh> MeshCache::load_entry(const std::string& key, int threads, ObjReadReport* report,
                                          std::string* refused, const std::function<void(uint64_t)>& admit) const {
    const fs::path key_path = entry_path(key, ".key"), krc_path = entry_path(key, ".krc");
    const platform::CheckedFileHandle key_file = open_entry(key_path);
    if (!taken_from(key_path, key_file, refused)) return std::nullopt;
    const std::optional<std::string> content = read_key_file(key_file);
    if (!content || content->size() < key.size() || content->compare(0, key.size(), key) != 0) return std::nullopt;
    const auto counters = parse_counters(std::string_view(*content).substr(key.size()));
    if (!counters) return std::nullopt;
    const platform::CheckedFileHandle krc_file = open_entry(krc_path);
    if (!taken_from(krc_path, krc_file, refused)) return std::nullopt;
    if (krc_file.size() != (*counters)[3]) return std::nullopt;
    // Only an entry that would be taken is admitted: another user's could name any size.
    if (admit) admit(krm_read_bytes(krc_path, krc_file.fd()));
    std::optional<Mesh> mesh;
    uint64_t checksum = 0;
    try {
        mesh = read_krm(krc_path, threads, &checksum, krc_file.fd());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (checksum != (*counters)[4]) return std::nullopt;
    // The trim's recency, on the very file read.
    std::error_code ec;
    fs::last_write_time(platform::path_of_open_file(key_path, key_file.fd()), fs::file_time_type::clock::now(), ec);
    if (report) {
        report->lines = (*counters)[0];
        report->quads_split = (*counters)[1];
        report->polygons_inexact = (*counters)[2];
    }
    return mesh;
}

namespace {

// A folder on a file system that keeps its files in memory (a tmpfs) holds an entry's pages for
// as long as the entry is kept: one that does not fit the memory the process can still get
// (beside the work other threads were admitted for) is not written, rather than the writer or
// that work ended by the kernel.
void admit_entry_in_memory(const fs::path& krc_path, uint64_t krc_bytes) {
    const uint64_t need = memory_held_by_file(krc_path, krc_bytes);
    if (need == 0) return;
    const MemoryRoom room = memory_room();
    if (room.bytes != kNoLimit && need > room.bytes)
        throw memory_refusal(need, room, "the mesh cache entry " + krc_path.string(),
                             "its file, kept in memory by its file system, needs", "what the process holds",
                             "keep the mesh cache in a folder on a disk");
}

}  // namespace

void MeshCache::store(const std::string& key, const Mesh& mesh, const ObjReadReport& report) const {
    if (const std::string why = folder_refusal(); !why.empty()) throw Error(why);
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) {
        throw Error("cannot create the cache folder " + folder_.string() + ": " + platform::os_error_text(ec.value()));
    }
    const fs::path key_path = entry_path(key, ".key"), krc_path = entry_path(key, ".krc");
    const uint32_t flags =
        mesh.blocks.empty() ? kKrmDoubleUvs | kKrmUnitNormals : kKrmDoubleUvs | kKrmUnitNormals | kKrmBlocks;
    admit_entry_in_memory(krc_path, krm_file_bytes(mesh, flags));
    fs::remove(key_path, ec);
    uint64_t checksum = 0;
    write_krm(krc_path, mesh, flags, &checksum);
    const uintmax_t krc_size = fs::file_size(krc_path, ec);
    if (ec) throw Error("cannot read the size of " + krc_path.string() + ": " + platform::os_error_text(ec.value()));
    std::string content = key;
    content += "lines " + std::to_string(report.lines) + "\n";
    content += "quads_split " + std::to_string(report.quads_split) + "\n";
    content += "polygons_inexact " + std::to_string(report.polygons_inexact) + "\n";
    content += "krc " + std::to_string(krc_size) + "\n";
    content += "checksum " + std::to_string(checksum) + "\n";
    write_file_atomic(key_path, content);
    trim_entries(krc_path);
}

void MeshCache::trim(const std::filesystem::path& keep) const {
    if (folder_refusal().empty()) trim_entries(keep);
}

void MeshCache::trim_entries(const std::filesystem::path& keep) const {
    std::vector<CacheEntry> entries;
    uint64_t total = 0;
    list_folder(folder_, [&](const fs::path& path, const std::string& name) {
        if (is_own_temporary(name)) {
            delete_if_stale(path);
            return;
        }
        if (!is_entry_name(name, ".krc")) return;
        std::error_code ec;
        const uintmax_t krc_size = fs::file_size(path, ec);
        if (ec) return;
        CacheEntry entry;
        entry.krc = path;
        entry.key = fs::path(path).replace_extension(".key");
        entry.bytes = krc_size;
        const uintmax_t key_size = fs::file_size(entry.key, ec);
        if (!ec) entry.bytes += key_size;
        entry.time = file_time_of(ec ? entry.krc : entry.key);
        total += entry.bytes;
        entries.push_back(std::move(entry));
    });
    std::sort(entries.begin(), entries.end(), [](const CacheEntry& a, const CacheEntry& b) { return a.time < b.time; });
    const fs::path keep_name = keep.filename();
    for (const CacheEntry& entry : entries) {
        if (total <= cap_bytes_) break;
        if (entry.krc.filename() == keep_name) continue;
        std::error_code ec;
        if (!fs::remove(entry.krc, ec) || ec) continue;
        fs::remove(entry.key, ec);
        total -= entry.bytes;
    }
}

CacheUsage MeshCache::usage() const {
    CacheUsage usage;
    // Counting another user's folder, or one behind a planted link, would report whatever it
    // points at as the cache's own.
    usage.refused = folder_refusal();
    if (!usage.refused.empty()) return usage;
    list_folder(folder_, [&](const fs::path& path, const std::string& name) {
        if (!is_entry_name(name, ".krc") && !is_entry_name(name, ".key")) return;
        std::error_code ec;
        const uintmax_t size = fs::file_size(path, ec);
        if (ec) return;
        usage.bytes += size;
        usage.files += 1;
    });
    return usage;
}

CachedRead load_through_cache(const MeshCache* cache, const std::filesystem::path& source,
                              const ObjReadOptions& options, ObjReadReport* report, const MeshLoader& loader) {
    CachedRead read;
    if (cache) {
        if (std::optional<std::string> key = cache->key_for(source, options)) {
            // An entry is read whole into the mesh's arrays, as large as the mesh the source
            // gives: one that does not fit is refused as the source's read would be.
            const auto admit = [&](uint64_t need) {
                if (need != 0) refuse_mesh_read_beyond_room(source, need, memory_room());
            };
            // A folder of another user is not written either; an entry of another user in the
            // caller's own folder is replaced by the fresh read.
            read.refused = cache->folder_refusal();
            if (read.refused.empty()) {
                if (std::optional<Mesh> mesh = cache->load_entry(*key, options.threads, report, &read.refused, admit)) {
                    read.mesh = std::move(*mesh);
                    read.hit = true;
                    return read;
                }
                read.key_to_store = std::move(key);
            }
        }
    }
    read.mesh = loader(source, options, report);
    return read;
}

CachedRead load_through_cache(const MeshCache* cache, const std::filesystem::path& source,
                              const ObjReadOptions& options, ObjReadReport* report) {
    return load_through_cache(cache, source, options, report,
                              [](const fs::path& p, const ObjReadOptions& o, ObjReadReport* r) {
                                  return load_mesh_within_room(p, o, r);
                              });
}

}  // namespace kr
