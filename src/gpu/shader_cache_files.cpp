#include "gpu/shader_cache_files.h"

#include <algorithm>

namespace kr::vk {
namespace {

const ShaderCacheFile* find(const ShaderCacheFiles& files, const std::string& path) {
    const auto it = std::lower_bound(files.begin(), files.end(), path,
                                     [](const ShaderCacheFile& f, const std::string& p) { return f.path < p; });
    return it != files.end() && it->path == path ? &*it : nullptr;
}

}  // namespace

bool cache_used_without_loss(const ShaderCacheFiles& before, const ShaderCacheFiles& after) {
    for (const ShaderCacheFile& was : before) {
        const ShaderCacheFile* is = find(after, was.path);
        if (is == nullptr || is->bytes < was.bytes) return false;
    }
    for (const ShaderCacheFile& is : after)
        if (is.bytes == 0 && find(before, is.path) == nullptr) return false;
    return after != before;
}

}  // namespace kr::vk
