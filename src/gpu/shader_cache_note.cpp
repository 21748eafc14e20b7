#include "gpu/shader_cache_note.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/checksum.h"
#include "core/paths.h"
#include "gpu/shader_cache_note_text.h"
#include "gpu/shader_cache_switches.h"
#include "gpu/user_note_file.h"
#include "gpu/vk_context.h"
#include "platform/file_identity.h"
#include "platform/file_open_check.h"
#include "platform/os.h"

namespace kr::vk {
namespace {

namespace fs = std::filesystem;

using Line = NoteLine;

std::mutex g_process_mutex;
CompiledShadersNote g_process_note;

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

// The header of each of the database's part files (kPartHeaderBytes): Mesa writes its identifier
// anew whenever it trims the part to its size (it then rewrites the part in place, so its size
// tells nothing once it has grown again) or empties it after a fault. Mesa's own readers take a
// changed identifier as "the cache was changed"; so does the place.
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
                if (is_database_part_file(it->path()))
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

// The key of the device as it compiles: what it is and its driver. Not the features a context
// enabled: the driver compiles a module from its own words and what the device offers, and
// reads back what a context of other features stored (a mesh-maps job of ambient occlusion
// alone opens its device without 64-bit arithmetic, one with curvature rays with it, and the
// second read the first one's kernel back while it counted it as compiled from nothing).
std::string device_text(const Context& context) {
    const VkPhysicalDeviceProperties& p = context.properties;
    std::string text = std::to_string(p.vendorID) + ":" + std::to_string(p.deviceID) + ":" +
                       std::to_string(p.driverVersion) + ":" + p.deviceName + ":";
    for (const uint8_t byte : p.pipelineCacheUUID) text += std::to_string(byte) + ",";
    return text;
}

uint64_t place_key(const Context& context, const std::string& place) {
    const std::string text = device_text(context) + "\n" + place;
    return checksum64(text.data(), text.size(), 0);
}

// The note; empty for a file that is missing, not the user's or too large.
CompiledShadersNote read_note(const fs::path& path) {
    const std::optional<std::string> text = read_user_note(path, kMostNoteBytes);
    return text ? parse_compiled_shaders_note(*text) : CompiledShadersNote{};
}

void write_note(const fs::path& path, const CompiledShadersNote& note) {
    write_user_note(path, compiled_shaders_note_text(note));
}

bool holds(const std::vector<Line>& lines, const Line& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<NotedCacheFile> files_of_place(const CompiledShadersNote& note, uint64_t place) {
    std::vector<NotedCacheFile> files;
    for (const NoteFileLine& f : note.files)
        if (f.place == place) files.push_back(f.file);
    return files;
}

// A module line is taken with the files its place relied on when it was noted: a part cut short
// since keeps its header, and so its place, while Mesa reads none of the entries the cut took.
bool believed(const CompiledShadersNote& note, const Line& line, const ShaderCacheFiles& now) {
    if (!holds(note.lines, line)) return false;
    const std::vector<NotedCacheFile> files = files_of_place(note, line.first);
    return !files.empty() && noted_files_lost_nothing(files, now);
}

// `modules` noted at `place`, relying on the files of the cache they may be in (made: the
// context's first look). The place's earlier lines stay, with the files they relied on, only
// where those lost nothing by the time the context was made and since: a cut the driver has
// grown past since, compiling anew what the context ran, leaves the other lines' modules lost
// all the same.
void add_to_note(CompiledShadersNote& note, uint64_t place, const std::vector<uint64_t>& modules,
                 const ShaderCacheFiles& made, const ShaderCacheFiles& now) {
    std::vector<NotedCacheFile> relied = files_relied_on(made, now);
    const std::vector<NotedCacheFile> before = files_of_place(note, place);
    if (!before.empty() && noted_files_lost_nothing(before, made) && noted_files_lost_nothing(before, now)) {
        for (const NotedCacheFile& f : before)
            if (std::none_of(relied.begin(), relied.end(), [&](const NotedCacheFile& r) { return r.file == f.file; }))
                relied.push_back(f);
    } else {
        std::erase_if(note.lines, [&](const Line& line) { return line.first == place; });
    }
    std::erase_if(note.files, [&](const NoteFileLine& f) { return f.place == place; });
    for (const NotedCacheFile& f : relied) note.files.push_back({place, f});
    for (const uint64_t module : modules)
        if (!holds(note.lines, {place, module})) note.lines.emplace_back(place, module);
}

}  // namespace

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
        if (believed(g_process_note, line, now.files)) return true;
    }
    try {
        return believed(read_note(compiled_shaders_note_path()), line, now.files);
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
            add_to_note(g_process_note, place, modules, context.shader_cache_files, now.files);
        }
        const fs::path path = compiled_shaders_note_path();
        if (path.empty()) return;
        CompiledShadersNote note = read_note(path);
        const CompiledShadersNote before = note;
        add_to_note(note, place, modules, context.shader_cache_files, now.files);
        if (note != before) write_note(path, note);
    } catch (...) {
        // Not noted: the modules count as compiled from nothing next time.
    }
}

}  // namespace kr::vk
