/*
 * Compares listings of the cache's files by path, size and write time, to tell whether entries
 * were lost in between and which files may hold what the driver just ran. Listings are searched by
 * bisection, so they must be sorted by path, while noted files carry only a checksum of their path
 * and are matched through a hash map. Nothing here reads the disk.
 */
#include "gpu/shader_cache_files.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "core/checksum.h"

namespace kr::vk {
namespace {

const ShaderCacheFile* find(const ShaderCacheFiles& files, const std::string& path) {
    const auto it = std::lower_bound(files.begin(), files.end(), path,
                                     [](const ShaderCacheFile& f, const std::string& p) { return f.path < p; });
    return it != files.end() && it->path == path ? &*it : nullptr;
}

uint64_t file_key(const std::string& path) { return checksum64(path.data(), path.size(), 0); }

}  // namespace

bool cache_used_without_loss(const ShaderCacheFiles& before, const ShaderCacheFiles& after) {
    for (const ShaderCacheFile& was : before) {
        const ShaderCacheFile* is = find(after, was.path);
        if (is == nullptr || is->bytes < was.bytes) return false;
    }
    for (const ShaderCacheFile& is : after)
        if (is.bytes == 0 && find(before, is.path) == nullptr) return false;
    // Equal listings show no use of the cache; a new write time at an unchanged size is enough to
    // pass.
    return after != before;
}

bool is_database_part_file(const std::filesystem::path& path) {
    const std::filesystem::path name = path.filename();
    return name == "mesa_cache.db" || name == "mesa_cache.idx";
}

std::vector<NotedCacheFile> files_relied_on(const ShaderCacheFiles& made, const ShaderCacheFiles& now) {
    std::set<std::filesystem::path> written_parts;
    for (const ShaderCacheFile& f : now) {
        const ShaderCacheFile* was = find(made, f.path);
        // The write time counts too: an index rewritten in place marks its folder, and the
        // database file beside it is then relied on although it did not change itself.
        if (is_database_part_file(f.path) && (was == nullptr || *was != f))
            written_parts.insert(std::filesystem::path(f.path).parent_path());
    }
    std::vector<NotedCacheFile> relied;
    for (const ShaderCacheFile& f : now) {
        if (f.bytes <= kPartHeaderBytes) continue;
        if (is_database_part_file(f.path) && !written_parts.contains(std::filesystem::path(f.path).parent_path()))
            continue;
        relied.push_back({file_key(f.path), f.bytes});
    }
    return relied;
}

// An empty `noted` gives true, so a caller that needs evidence must test for that first.
bool noted_files_lost_nothing(std::span<const NotedCacheFile> noted, const ShaderCacheFiles& now) {
    std::unordered_map<uint64_t, uint64_t> bytes_now;
    for (const ShaderCacheFile& f : now) bytes_now[file_key(f.path)] = f.bytes;
    for (const NotedCacheFile& f : noted) {
        const auto it = bytes_now.find(f.file);
        if (it == bytes_now.end() || it->second < f.bytes) return false;
    }
    return true;
}

}  // namespace kr::vk
