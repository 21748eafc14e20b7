#pragma once
// The one high scene the service keeps between queries, keyed by the ordered list of mesh
// keys and the store's entry ids it was built from. Used only on the normal worker; held()
// may be read from any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/high_scene.h"
#include "service/mesh_store.h"

namespace kr::service {

struct SceneKey {
    std::string key;
    uint64_t entry_id = 0;
};

class HighSceneCache {
public:
    // Called once the meshes are found and before anything is built, with the bytes a new scene
    // needs (0 when the kept one serves); it throws to refuse.
    using Admit = std::function<void(uint64_t scene_bytes)>;

    // The scene of `keys` in this order: the kept one when it was built from the same keys with
    // the same entry ids, else a new one that replaces it. kr::Error "unknown mesh key \"K\""
    // for a key the store does not hold. A failed or refused build leaves the cache empty.
    std::shared_ptr<const HighScene> scene_for(const MeshStore& store, const std::vector<std::string>& keys,
                                               const Admit& admit = {});

    // Drops the scene when it was built from any of these entry ids; true when it did.
    bool drop_built_from(const std::vector<uint64_t>& entry_ids);
    // Drops the scene; returns 1 when one was held, else 0.
    uint64_t clear();

    bool held() const { return held_.load(); }
    // How many scenes have been built (a new build after a reuse shows in this figure).
    uint64_t builds() const { return builds_; }

private:
    std::shared_ptr<const HighScene> scene_;
    std::vector<SceneKey> keys_;
    std::atomic<bool> held_{false};
    uint64_t builds_ = 0;
};

}  // namespace kr::service
