#pragma once
// What the mesh queries keep between requests: the last high scene and the last levels of
// detail. Used only on the normal worker; held() may be read from any thread.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "service/high_scene_cache.h"
#include "service/simplify_lod.h"

namespace kr::service {

struct LodCache {
    std::string key;  // empty: nothing kept
    uint64_t entry_id = 0;
    std::vector<uint64_t> targets;
    double max_error = 0;
    std::vector<LodLevel> levels;
};

struct QueryCaches {
    HighSceneCache high;
    LodCache lod;
    std::atomic<bool> lod_held{false};

    void clear_lod() {
        lod = LodCache{};
        lod_held.store(false);
    }
    // Drops what was built from any of these store entries.
    void drop_built_from(const std::vector<uint64_t>& entry_ids) {
        high.drop_built_from(entry_ids);
        for (const uint64_t id : entry_ids)
            if (!lod.key.empty() && lod.entry_id == id) clear_lod();
    }
    // Drops everything; returns the number of scenes dropped.
    uint64_t clear() {
        clear_lod();
        return high.clear();
    }
    bool held() const { return high.held() || lod_held.load(); }
};

}  // namespace kr::service
