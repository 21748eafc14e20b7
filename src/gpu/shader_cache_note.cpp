#include "gpu/shader_cache_note.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/atomic_file.h"
#include "core/checksum.h"
#include "core/paths.h"
#include "gpu/shader_cache_switches.h"
#include "gpu/vk_context.h"
#include "platform/file_identity.h"
#include "platform/file_open_check.h"
#include "platform/file_owner.h"
#include "platform/made_folders.h"
#include "platform/os.h"
#include "platform/output_target.h"

namespace kr::vk {
namespace {

namespace fs = std::filesystem;

constexpr char kHeader[] = "korrin compiled shaders 1\n";
// A line is the place's key and the module's, 16 hex digits each. The note keeps the newest
// lines; a file larger than those lines could ever make is not read.
constexpr size_t kLineChars = 33;
constexpr size_t kMostLines = 512;
constexpr size_t kMostBytes = sizeof(kHeader) - 1 + kMostLines * kLineChars;

using Line = NoteLine;

std::mutex g_process_mutex;
std::vector<Line> g_process_lines;

// Mesa's rule: the first of these that is set, else the home folder's .cache. One set but empty
// is a folder Mesa's text and korrin's would read apart: it is no place.
fs::path cache_base_folder() {
    for (const char* name : {"MESA_SHADER_CACHE_DIR", "MESA_GLSL_CACHE_DIR", "XDG_CACHE_HOME"}) {
        const char* value = platform::env(name);
        if (value != nullptr) return value;
    }
    const char* home = platform::env("HOME");
    if (home != nullptr && *home != '\0') return fs::path(home) / ".cache";
    return {};
}

// The folders of Mesa's shader cache in `base`: one per layout (mesa_shader_cache_db, _sf, and
// mesa_shader_cache), whichever the driver made.
std::vector<fs::path> cache_folders(const fs::path& base) {
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind("mesa_shader_cache", 0) == 0) folders.push_back(it->path());
    }
    if (ec) return {};
    return folders;
}

// The cache's entries lie at most this deep in its folder: the database's parts, the files
// of the one-file-per-entry layout in their two-digit folders, the single-file layout's
// database under its key and driver.
constexpr int kCacheDepth = 3;

// The first bytes of each of the database's part files (mesa_cache.db and mesa_cache.idx): its
// magic, version and an identifier that Mesa writes anew whenever it trims the part to its size
// (it then rewrites the part in place, so its size tells nothing once it has grown again) or
// empties it after a fault. Mesa's own readers take a changed identifier as "the cache was
// changed"; so does the place.
constexpr size_t kPartHeaderBytes = 20;

bool is_part_file(const fs::path& path) {
    const fs::path name = path.filename();
    return name == "mesa_cache.db" || name == "mesa_cache.idx";
}

std::string part_header_text(const fs::path& path) {
    platform::CheckedFile opened;
    if (platform::open_checked_for_reading(path, opened, false) != 0) return "?";
    const platform::CheckedFileHandle file(opened);
    if (!file.regular()) return "?";
    char bytes[kPartHeaderBytes];
    std::ifstream in(platform::path_of_open_file(path, file.fd()), std::ios::binary);
    in.read(bytes, sizeof bytes);
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
        text += kDigits[static_cast<unsigned char>(bytes[i]) >> 4];
        text += kDigits[static_cast<unsigned char>(bytes[i]) & 15];
    }
    return text;
}

struct CacheScan {
    ShaderCacheFiles files;
    std::vector<std::string> part_headers;  // a line per part file: its path and first bytes
    bool writable = true;                   // every folder and file of it, with room left
};

// The cache's folders and files in `base`. The driver stores nothing in a folder it cannot write
// (another user's, as a run under sudo leaves it, or on a read-only mount), and takes none of
// its database's files it cannot write, which it opens for reading and writing at once. On a
// file system with no block left it stores part of an entry at most: the single-file layout
// keeps what it wrote of one that did not fit, and its index leaves the entry out.
CacheScan scan_cache(const fs::path& base) {
    CacheScan scan;
    for (const fs::path& folder : cache_folders(base)) {
        if (platform::check_folder_writable(folder) != 0 || platform::file_system_full(folder)) scan.writable = false;
        std::error_code ec;
        fs::recursive_directory_iterator it(folder, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            if (it.depth() >= kCacheDepth) it.disable_recursion_pending();
            std::error_code entry_ec;
            if (it->is_directory(entry_ec)) {
                if (platform::check_folder_writable(it->path()) != 0) scan.writable = false;
            } else if (it->is_regular_file(entry_ec)) {
                if (platform::check_file_writable(it->path()) != 0) scan.writable = false;
                const uintmax_t size = it->file_size(entry_ec);
                const uint64_t bytes = entry_ec ? 0 : static_cast<uint64_t>(size);
                const auto written = it->last_write_time(entry_ec);
                scan.files.push_back({it->path().string(), bytes,
                                      entry_ec ? 0 : static_cast<int64_t>(written.time_since_epoch().count())});
                if (is_part_file(it->path()))
                    scan.part_headers.push_back(it->path().lexically_relative(base).string() + "=" +
                                                part_header_text(it->path()));
            }
        }
        if (ec) scan.writable = false;
    }
    std::sort(scan.files.begin(), scan.files.end(),
              [](const ShaderCacheFile& a, const ShaderCacheFile& b) { return a.path < b.path; });
    std::sort(scan.part_headers.begin(), scan.part_headers.end());
    return scan;
}

// The settings of Mesa's drivers that choose where and how the cache keeps entries, or change
// the key of what they compile (LLVM's optimisations and the CPU features lavapipe compiles for,
// the debugging switches), whatever their values: a run under other settings counts as one on
// another cache.
std::vector<std::string> driver_settings() {
    return platform::env_with_prefixes({"MESA_", "GALLIVM_", "GALLIUM_", "LP_", "LVP_", "NIR_", "RADV_", "ACO_",
                                        "ANV_", "INTEL_"});
}

// A folder's device and inode, and its change time, which a folder made again has new even where
// the file system gives it the inode of the one removed (a cache folder's own entries are made
// once, when the driver first opens it, and the entries it adds later go into its parts).
std::string identity_text(const fs::path& path) {
    const std::optional<platform::FileIdentity> id = platform::file_identity(path);
    if (!id) return {};
    return std::to_string(id->device) + ":" + std::to_string(id->inode) + ":" + std::to_string(id->change_time);
}

// The key of the device as it compiles: what it is, its driver and the features enabled.
std::string device_text(const Context& context) {
    const VkPhysicalDeviceProperties& p = context.properties;
    std::string text = std::to_string(p.vendorID) + ":" + std::to_string(p.deviceID) + ":" +
                       std::to_string(p.driverVersion) + ":" + p.deviceName + ":";
    for (const uint8_t byte : p.pipelineCacheUUID) text += std::to_string(byte) + ",";
    text += std::to_string(context.float64_enabled) + std::to_string(context.int64_enabled) +
            (context.fns.vkCreateAccelerationStructureKHR != nullptr ? "1" : "0");
    return text;
}

uint64_t place_key(const Context& context, const std::string& place) {
    const std::string text = device_text(context) + "\n" + place;
    return checksum64(text.data(), text.size(), 0);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::optional<uint64_t> parse_hex16(const char* text) {
    uint64_t value = 0;
    for (int i = 0; i < 16; ++i) {
        const int d = hex_digit(text[i]);
        if (d < 0) return std::nullopt;
        value = value << 4 | static_cast<uint64_t>(d);
    }
    return value;
}

// The note's folder and file are taken only where they are the user's (or root's) and no link
// another user planted leads to them, as the mesh cache's are.
bool trusted(const fs::path& path) {
    if (platform::check_output_links(path) != 0) return false;
    fs::path nearest;
    const std::optional<uint32_t> owner = platform::owner_of_nearest_existing(path, nearest);
    return owner && platform::is_trusted_owner(*owner);
}

// The note's lines; none for a file that is missing, not the user's or too large.
std::vector<Line> read_note(const fs::path& path) {
    if (path.empty() || !trusted(path)) return {};
    const std::optional<platform::FileIdentity> id = platform::file_identity(path);
    if (!id || !id->regular || id->size > kMostBytes) return {};
    std::ifstream in(path, std::ios::binary);
    std::string text(static_cast<size_t>(id->size), '\0');
    if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) return {};
    return parse_compiled_shaders_note(text);
}

void write_note(const fs::path& path, const std::vector<Line>& lines) {
    const fs::path folder = path.parent_path();
    if (!trusted(folder) || platform::make_folders(folder) != 0 || !trusted(path)) return;
    write_file_atomic(path, compiled_shaders_note_text(lines));
}

bool holds(const std::vector<Line>& lines, const Line& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

std::vector<NoteLine> parse_compiled_shaders_note(std::string_view text) {
    std::vector<Line> lines;
    if (text.size() > kMostBytes || text.substr(0, sizeof(kHeader) - 1) != kHeader) return lines;
    for (size_t at = sizeof(kHeader) - 1; at + kLineChars <= text.size(); at += kLineChars) {
        const char* line = text.data() + at;
        if (line[32] != '\n') break;
        const std::optional<uint64_t> place = parse_hex16(line), module = parse_hex16(line + 16);
        if (place && module) lines.emplace_back(*place, *module);
    }
    return lines;
}

std::string compiled_shaders_note_text(const std::vector<NoteLine>& lines) {
    std::string text = kHeader;
    const size_t first = lines.size() > kMostLines ? lines.size() - kMostLines : 0;
    char line[kLineChars + 1];
    for (size_t i = first; i < lines.size(); ++i) {
        std::snprintf(line, sizeof line, "%016llx%016llx\n", static_cast<unsigned long long>(lines[i].first),
                      static_cast<unsigned long long>(lines[i].second));
        text.append(line, kLineChars);
    }
    return text;
}

uint64_t module_key(std::span<const uint32_t> words) { return checksum64(words.data(), words.size_bytes(), 0); }

ShaderCacheState shader_cache_state() {
    ShaderCacheState state;
    if (shader_cache_switched_off()) return state;
    const fs::path base = cache_base_folder();
    if (base.empty()) return state;
    std::vector<std::string> folders;
    for (const fs::path& folder : cache_folders(base)) {
        const std::string id = identity_text(folder);
        if (id.empty()) return state;
        folders.push_back(folder.filename().string() + "=" + id);
    }
    if (folders.empty()) return state;
    CacheScan scan = scan_cache(base);
    if (!scan.writable) return state;
    std::sort(folders.begin(), folders.end());
    state.place = base.string();
    for (const std::string& f : folders) state.place += "\n" + f;
    for (const std::string& setting : driver_settings()) state.place += "\n" + setting;
    for (const std::string& header : scan.part_headers) state.place += "\n" + header;
    state.files = std::move(scan.files);
    return state;
}

std::string shader_cache_place() { return shader_cache_state().place; }

fs::path compiled_shaders_note_path() {
    const fs::path folder = user_cache_folder();
    return folder.empty() ? folder : folder / "compiled-shaders";
}

bool compiled_before(const Context& context, uint64_t module) {
    const ShaderCacheState now = shader_cache_state();
    if (now.place.empty()) return false;
    // What this context ran counts once the driver has used the cache without loss since the
    // context was made: it stores what it compiles on a thread of its own, and on a full file
    // system keeps nothing, while it would read the module back only from the cache.
    if (now.place == context.shader_cache_place && context.bound_module(module) &&
        cache_used_without_loss(context.shader_cache_files, now.files))
        return true;
    const Line line{place_key(context, now.place), module};
    {
        std::lock_guard<std::mutex> lock(g_process_mutex);
        if (holds(g_process_lines, line)) return true;
    }
    try {
        return holds(read_note(compiled_shaders_note_path()), line);
    } catch (const std::exception&) {
        return false;
    }
}

void note_compiled_modules(const Context& context) noexcept {
    try {
        const std::vector<uint64_t> modules = context.bound_modules();
        if (modules.empty() || context.shader_cache_place.empty()) return;
        platform::stop_if_asked("KORRIN_STOP_BEFORE_SHADER_NOTE");
        const ShaderCacheState now = shader_cache_state();
        // A cache folder made again, or a part of it trimmed or emptied, while the context ran
        // no longer holds what it compiled (a driver that keeps its files open writes into the
        // old folder).
        if (now.place != context.shader_cache_place) return;
        // The driver kept what the context ran only where it wrote to the cache, what it compiled
        // or the time of a read back, and the cache lost nothing: a cache it cannot use stays as
        // it was, and a part it failed to append to is emptied.
        if (!cache_used_without_loss(context.shader_cache_files, now.files)) return;
        const uint64_t place = place_key(context, context.shader_cache_place);
        {
            std::lock_guard<std::mutex> lock(g_process_mutex);
            for (const uint64_t module : modules)
                if (!holds(g_process_lines, {place, module})) g_process_lines.emplace_back(place, module);
        }
        const fs::path path = compiled_shaders_note_path();
        if (path.empty()) return;
        std::vector<Line> lines = read_note(path);
        const size_t before = lines.size();
        for (const uint64_t module : modules)
            if (!holds(lines, {place, module})) lines.emplace_back(place, module);
        if (lines.size() != before) write_note(path, lines);
    } catch (...) {
        // Not noted: the modules count as compiled from nothing next time.
    }
}

}  // namespace kr::vk
