// The texts the scene cache keys its entries by. Each key holds the entry ids a cached item was
// built from and exactly the settings it depends on: the scene's key holds neither the size nor
// any raster or distance setting, and the low preparation's neither the backend nor the
// distances, so a new size reuses the scene and a new ray distance reuses both.
#include <string>

#include "pipeline/pipeline_report.h"
#include "service/scene_cache.h"

namespace kr::service {

std::string SceneCache::ids_text(const std::vector<uint64_t>& ids) {
    std::string text;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) text += ',';
        text += std::to_string(ids[i]);
    }
    return text;
}

namespace {

// Appends "|" and the field (GCC 12 misreads "|" + text as an overlapping copy).
void field(std::string& key, const std::string& value) {
    key += '|';
    key += value;
}

void field(std::string& key, int64_t value) { field(key, std::to_string(value)); }

}  // namespace

std::string SceneCache::groups_key(const std::vector<uint64_t>& low_ids, const std::vector<uint64_t>& high_ids,
                                   const pipeline::Options& options) {
    std::vector<uint64_t> ids = low_ids;
    ids.push_back(0);
    ids.insert(ids.end(), high_ids.begin(), high_ids.end());
    std::string key = ids_text(ids);
    if (options.match_names) {
        field(key, options.match_objects ? "objects" : "name");
        field(key, options.low_suffix);
        field(key, options.high_suffix);
    } else {
        field(key, "always");
    }
    return key;
}

std::string SceneCache::low_key(const std::vector<uint64_t>& low_ids, uint64_t low_groups_hash,
                                const NormalBakeSettings& s) {
    std::string key = ids_text(low_ids);
    field(key, std::to_string(low_groups_hash));
    field(key, std::to_string(s.width));
    key += 'x';
    key += std::to_string(s.height);
    field(key, s.udim);
    field(key, s.aa);
    field(key, s.uv_snap_bits < 0 ? -1 : s.uv_snap_bits);
    field(key, s.uv_snap_unit != 0 ? 1 : 0);
    field(key, s.average_normals != 0 ? 1 : 0);
    field(key, s.tangent_space != 0 ? 1 : 0);
    if (!s.raster_materials.empty() || s.uv_tile != 0) field(key, materials_json(s.raster_materials, s.uv_tile));
    return key;
}

std::string SceneCache::scene_key(const std::vector<uint64_t>& high_ids, const pipeline::Options& options,
                                  uint64_t groups_hash) {
    std::string key = ids_text(high_ids);
    field(key, options.backend);
    field(key, options.gpu_pipeline);
    field(key, std::to_string(groups_hash));
    return key;
}

uint64_t SceneCache::groups_hash(const std::vector<int32_t>& values) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const int32_t value : values) {
        const uint32_t v = static_cast<uint32_t>(value);
        for (int byte = 0; byte < 4; ++byte) {
            h ^= (v >> (8 * byte)) & 0xffu;
            h *= 0x100000001b3ull;
        }
    }
    return h;
}

}  // namespace kr::service
