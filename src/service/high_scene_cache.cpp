#include "service/high_scene_cache.h"

#include <algorithm>

#include "core/error.h"

namespace kr::service {

std::shared_ptr<const HighScene> HighSceneCache::scene_for(const MeshStore& store,
                                                           const std::vector<std::string>& keys, const Admit& admit) {
    std::vector<SceneKey> wanted;
    std::vector<const Mesh*> meshes;
    std::vector<std::shared_ptr<const StoredMesh>> holds;  // keep the meshes alive while merging
    wanted.reserve(keys.size());
    meshes.reserve(keys.size());
    holds.reserve(keys.size());
    for (const std::string& key : keys) {
        std::optional<StoredInfo> info = store.find_info(key);
        if (!info) throw Error("unknown mesh key \"" + key + "\"");
        wanted.push_back({key, info->id});
        meshes.push_back(&info->mesh->mesh);
        holds.push_back(std::move(info->mesh));
    }
    const bool same = scene_ && keys_.size() == wanted.size() &&
                      std::equal(keys_.begin(), keys_.end(), wanted.begin(), [](const SceneKey& a, const SceneKey& b) {
                          return a.key == b.key && a.entry_id == b.entry_id;
                      });
    if (same) {
        // Held here: the admission may drop the service's caches, this one among them.
        std::shared_ptr<const HighScene> kept = scene_;
        if (admit) admit(0);
        return kept;
    }
    // The old scene goes before the new one is admitted and built, so both are never held at once.
    clear();
    // Admitted before the merge: a key listed many times multiplies it.
    if (admit) admit(high_scene_bytes(meshes));
    std::shared_ptr<const HighScene> scene = make_high_scene(meshes);
    ++builds_;
    scene_ = scene;
    keys_ = std::move(wanted);
    held_.store(true);
    return scene;
}

bool HighSceneCache::drop_built_from(const std::vector<uint64_t>& entry_ids) {
    for (const SceneKey& k : keys_) {
        if (std::find(entry_ids.begin(), entry_ids.end(), k.entry_id) != entry_ids.end()) {
            clear();
            return true;
        }
    }
    return false;
}

uint64_t HighSceneCache::clear() {
    const uint64_t dropped = scene_ ? 1 : 0;
    scene_.reset();
    keys_.clear();
    held_.store(false);
    return dropped;
}

}  // namespace kr::service
