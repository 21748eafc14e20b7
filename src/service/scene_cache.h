#pragma once
// What the service's bake jobs keep between jobs because it is costly to build: meshes merged
// from several kept meshes, the name groups of a low and high side, the low mesh's preparation
// (with its GPU tables for the resident bake) and the high mesh's ray-tracing scene. Every entry
// is keyed by the mesh-store entry ids it was built from plus the settings it depends on, so a
// released or replaced mesh drops exactly what was built from it. GPU scenes are admitted only
// while the device's memory budget leaves room, evicting the least recently used ones.
//
// One mutex guards the maps; nothing is built or destroyed while it is held. Entries are shared,
// so a job keeps what it was handed even when the cache drops it meanwhile.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bake/low_prep.h"
#include "bake/name_groups.h"
#include "mesh/mesh.h"
#include "pipeline/pipeline_options.h"
#include "pipeline/tracer_setup.h"
#include "service/job_meshes.h"
#include "service/reply.h"

namespace kr::service {

struct Prepared;

class SceneCache {
public:
    struct VramState {
        uint64_t budget = 0;  // bytes of device-local memory the process may use
        uint64_t usage = 0;   // bytes in use
    };
    using VramProvider = std::function<std::optional<VramState>()>;

    struct MergedMesh {
        std::vector<uint64_t> ids;
        std::shared_ptr<const Mesh> mesh;
    };
    struct GroupsEntry {
        std::vector<uint64_t> ids;  // the low ids, 0, the high ids
        NameGroups groups;
        uint64_t groups_hash = 0;  // of the per-high-triangle groups
    };
    struct LowEntry {
        std::vector<uint64_t> ids;
        std::shared_ptr<const Mesh> low;  // before prep: the preparation points into it
        std::unique_ptr<LowPrep> prep;
        std::shared_ptr<vk::Context> resident_context;
        std::shared_ptr<ResidentLow> resident;
        uint64_t last_use = 0;
    };
    struct SceneEntry {
        std::vector<std::string> keys;
        std::vector<uint64_t> ids;
        std::shared_ptr<const Mesh> high;  // before setup: the tracer may point into it
        std::unique_ptr<pipeline::TracerSetup> setup;
        bool gpu = false;  // resident, or a GPU pipeline
        uint64_t last_use = 0;
    };

    // Extra device memory every GPU scene must leave free.
    static constexpr uint64_t kVramReserve = 536870912;
    // What a GPU scene of a never-measured triangle count is taken to need, per triangle.
    static constexpr uint64_t kVramBytesPerTriangle = 160;

    explicit SceneCache(VramProvider provider = {});
    ~SceneCache();
    SceneCache(const SceneCache&) = delete;
    SceneCache& operator=(const SceneCache&) = delete;

    // The job's merged meshes, name groups, low preparation and scene, each taken from the cache
    // or built and kept. `on_build` (may be empty) is called before a scene is built; `cancel`
    // (may be null) is checked between the appends of a merge (kr::Cancelled). A failure
    // of the GPU's part (the VRAM admission, the GPU scene, the resident tables) is a
    // GpuStepError; the parts before it (merged meshes, name groups, the low preparation) are
    // the same on every backend, so their failures are the inputs' and pass as they were thrown.
    // `admit` (may be empty) is asked before a device is opened and, on a device whose memory
    // is the host's, before a scene or resident tables are made there (pipeline::make_tracer);
    // its refusal of the tables is a GpuStepError too.
    Prepared& prepare(Prepared& out, const std::vector<ResolvedMesh>& lows,
                       const std::vector<ResolvedMesh>& highs, const pipeline::Options& options,
                       const std::function<void()>& on_build, const std::atomic<bool>* cancel = nullptr,
                       const pipeline::HostAdmission& admit = {});

    // About the bytes prepare would build now for these meshes and options: the merged sides,
    // the name groups, the low preparation (with its raster's cell references, by each listed
    // mesh's UVs) and the tracer that the cache does not hold. The
    // tracer counts as Embree's, which "cpu" builds and "auto" falls back to; "gpu" builds none
    // (on a device whose memory is the host's, prepare's `admit` is asked for the GPU's own, and
    // a job that falls back to the CPU asks again with the CPU's options).
    uint64_t build_bytes(const std::vector<ResolvedMesh>& lows, const std::vector<ResolvedMesh>& highs,
                         const pipeline::Options& options) const;

    // One mesh of the listed ones: a single mesh is the stored one itself; more are merged in
    // order and the merge kept under their ids. kr::Cancelled when `cancel` is set between two
    // appends.
    std::shared_ptr<const Mesh> get_or_build(const std::vector<ResolvedMesh>& meshes,
                                             const std::vector<uint64_t>& ids,
                                             const std::atomic<bool>* cancel = nullptr);

    // Returns when a new GPU scene of `triangles` may be built, after evicting least recently
    // used GPU scenes as needed; kr::Error when even an empty cache leaves too little room. A
    // resident set-up's device, which the check opens to measure, is opened only once `admit`
    // (may be empty) has taken its opening (pipeline::admit_device_opening).
    void check_vram(const pipeline::Options& options, uint64_t triangles, const pipeline::HostAdmission& admit = {});
    std::optional<VramState> vram_state();

    // Drops everything built from these entry ids, now and from builds still under way. The
    // dropped entries are handed back so the caller can let them go outside its own locks.
    std::vector<std::shared_ptr<void>> release_meshes(const std::vector<uint64_t>& ids);
    // Drops every entry and the device; returns the number of scenes and low preparations.
    uint64_t release_all();
    // Drops the GPU scenes, the low preparations' GPU tables and the device; returns how many
    // scenes and tables went.
    uint64_t release_gpu();

    // [{"high":[keys],"backend","pipeline","triangles","gpu_bytes"}, ...] per scene in key order.
    std::string to_json() const;
    // The same rows as far as `list` takes them: a row is written only while it fits the list (a
    // scene of a job that listed one mesh half a million times lists each listing), and the rows
    // past its cut are only counted.
    void list(ReplyList& list) const;
    bool is_empty() const;

    // The key texts, exposed for their tests.
    static std::string ids_text(const std::vector<uint64_t>& ids);
    static std::string groups_key(const std::vector<uint64_t>& low_ids, const std::vector<uint64_t>& high_ids,
                                  const pipeline::Options& options);
    static std::string low_key(const std::vector<uint64_t>& low_ids, uint64_t low_groups_hash,
                               const NormalBakeSettings& settings);
    static std::string scene_key(const std::vector<uint64_t>& high_ids, const pipeline::Options& options,
                                 uint64_t groups_hash);
    // FNV-1a 64 over the values, each as 4 little-endian bytes.
    static uint64_t groups_hash(const std::vector<int32_t>& values);

private:
    bool any_released(const std::vector<uint64_t>& ids) const;  // under the lock
    std::shared_ptr<GroupsEntry> groups_for(const std::vector<uint64_t>& low_ids,
                                            const std::vector<uint64_t>& high_ids, const Mesh& low, const Mesh& high,
                                            const pipeline::Options& options);
    std::shared_ptr<LowEntry> low_for(const std::vector<uint64_t>& low_ids, std::shared_ptr<const Mesh> low,
                                      const GroupsEntry& groups, const pipeline::Options& options,
                                      const std::atomic<bool>* cancel, bool& hit);
    std::shared_ptr<SceneEntry> scene_for(const std::vector<ResolvedMesh>& highs, const std::vector<uint64_t>& high_ids,
                                          std::shared_ptr<const Mesh> high, const GroupsEntry& groups,
                                          const pipeline::Options& options, const std::function<void()>& on_build,
                                          const pipeline::HostAdmission& admit, bool& hit, double& seconds);
    void attach_resident_tables(LowEntry& low, const SceneEntry& scene, const pipeline::Options& options,
                                const pipeline::HostAdmission& admit);

    mutable std::mutex mutex_;
    VramProvider vram_provider_;
    std::shared_ptr<vk::Context> context_;
    std::map<std::string, std::shared_ptr<MergedMesh>> merged_;
    std::map<std::string, std::shared_ptr<GroupsEntry>> groups_;
    std::map<std::string, std::shared_ptr<LowEntry>> lows_;
    std::map<std::string, std::shared_ptr<SceneEntry>> scenes_;
    std::map<uint64_t, uint64_t> measured_;  // GPU bytes of resident scenes, by triangle count
    std::set<uint64_t> released_;            // never emptied: ids are never reused
    uint64_t tick_ = 0;
};

// What a job is handed: shared references, valid however the cache changes meanwhile.
struct Prepared {
    std::shared_ptr<const Mesh> low;
    std::shared_ptr<const Mesh> high;
    std::shared_ptr<SceneCache::GroupsEntry> groups;
    std::shared_ptr<SceneCache::LowEntry> low_entry;
    std::shared_ptr<SceneCache::SceneEntry> scene;
    bool low_hit = false;
    bool scene_hit = false;
    double bvh_seconds = 0;  // the set-up seconds of a scene built by this preparation
};

}  // namespace kr::service
