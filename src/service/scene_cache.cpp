/*
 * Gives a bake job its merged meshes, name groups, low preparation and tracer scene, reusing what
 * earlier jobs built. prepare runs the stages in order, because the hashes of the name groups
 * become part of the keys of the low preparation and the scene. Each stage looks its key up under
 * mutex_, builds unlocked on a miss, then locks again to store the result unless one of its mesh
 * ids was released meanwhile. The release functions move entries out of the maps under the lock
 * and leave their destruction until after it. The device context is shared by the GPU scenes and
 * the tables attached to low preparations.
 */
#include "service/scene_cache.h"

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "gpu/gpu_step.h"
#include "mesh/mesh_utils.h"
#include "pipeline/bake_need.h"

namespace kr::service {
namespace {

// True at the first id found in both lists, and false when either is empty. The search is linear
// in both, so the cost is the product of their lengths.
bool shares_id(const std::vector<uint64_t>& ids, const std::vector<uint64_t>& released) {
    for (const uint64_t id : ids)
        if (std::find(released.begin(), released.end(), id) != released.end()) return true;
    return false;
}

// Moves every entry built from one of `ids` out of the map into `out`.
template <typename Map>
void take_built_from(Map& map, const std::vector<uint64_t>& ids, std::vector<std::shared_ptr<void>>& out) {
    for (auto it = map.begin(); it != map.end();) {
        if (shares_id(it->second->ids, ids)) {
            // Moving the pointer out first means the erase below destroys only an empty one. The
            // entry itself, perhaps a large scene, lives on in `out` until the caller drops it.
            out.push_back(std::move(it->second));
            it = map.erase(it);
        } else {
            ++it;
        }
    }
}

// Runs a GPU step of the preparation. Beyond its kr::Error (on_the_gpu), a failed host
// allocation or any other exception while it runs is the GPU's too: the bake then prepares
// again on the CPU, which needs none of the device's buffers and tables.
template <typename Step>
auto gpu_step(Step&& step) -> decltype(step()) {
    try {
        return on_the_gpu(std::forward<Step>(step));
    } catch (const Error&) {
        // Caught ahead of the wider handlers so that an Error leaves with the type and code it
        // already has.
        throw;
    } catch (const std::bad_alloc& e) {
        // std::bad_alloc is itself a std::exception, so this handler has to come before the
        // general one or the out-of-memory code would be lost.
        throw GpuStepError(e.what(), kErrorHostOutOfMemory);
    } catch (const std::exception& e) {
        throw GpuStepError(e.what(), kErrorGeneral);
    }
}

// The loop leaves null pointers behind in the map, so the clear has to follow under the same lock:
// the other methods dereference entries without a null test.
template <typename Map>
void take_all(Map& map, std::vector<std::shared_ptr<void>>& out) {
    for (auto& [key, entry] : map) out.push_back(std::move(entry));
    map.clear();
}

// The row of one scene as to_line writes it, or nothing once its text passes `room`: its keys
// are written one by one, so a row that cannot fit is never written whole.
std::optional<std::string> scene_row(const SceneCache::SceneEntry& scene, size_t room) {
    using ordered = nlohmann::ordered_json;
    std::string row = R"({"high":[)";
    for (size_t k = 0; k < scene.keys.size(); ++k) {
        if (k > 0) row += ',';
        row += to_line(ordered(scene.keys[k]));
        // Tested after each key, so the text overshoots by one key at most. With room 20 and keys
        // of five characters as written, the 9-character opening grows to 14, then 20, which still
        // fits, then 26, which gives up.
        if (row.size() > room) return std::nullopt;
    }
    row += ']';
    add_member(row, "backend", ordered(scene.setup->backend));
    add_member(row, "pipeline", ordered(scene.setup->gpu_pipeline));
    add_member(row, "triangles", ordered(scene.high->triangles.size()));
    add_member(row, "gpu_bytes", ordered(scene.setup->gpu_scene_bytes));
    row += '}';
    // The loop saw only the keys; the members and closing brackets added since can pass the room
    // too.
    if (row.size() > room) return std::nullopt;
    return row;
}

}  // namespace

SceneCache::SceneCache(VramProvider provider) : vram_provider_(std::move(provider)) {}

SceneCache::~SceneCache() {
    // Scenes and tables before the device they live on.
    scenes_.clear();
    // The low entries can hold tables made on the device, so they go before context_ as well. No
    // lock is taken: no other thread may be using the cache by now. Entries a job still shares
    // outlive the cache.
    lows_.clear();
    context_.reset();
}

// Asked just before a built entry is stored. A build can start before a release and finish after
// it; without this test it would put back an entry for a mesh already gone, which no later release
// would be expected to name.
bool SceneCache::any_released(const std::vector<uint64_t>& ids) const {
    for (const uint64_t id : ids)
        if (released_.count(id) != 0) return true;
    return false;
}

std::shared_ptr<const Mesh> SceneCache::get_or_build(const std::vector<ResolvedMesh>& meshes,
                                                     const std::vector<uint64_t>& ids,
                                                     const std::atomic<bool>* cancel) {
    // The returned pointer addresses the mesh inside the stored entry but shares ownership of the
    // whole entry, so nothing is copied and the entry stays alive as long as the job holds the
    // mesh.
    if (meshes.size() == 1) return std::shared_ptr<const Mesh>(meshes.front().mesh, &meshes.front().mesh->mesh);
    // The key keeps the listing order: ids 3,5 and 5,3 are separate merges, since the order of the
    // appends decides the order of the merged data.
    const std::string key = ids_text(ids);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = merged_.find(key);
        if (it != merged_.end()) return it->second->mesh;
    }
    auto mesh = std::make_shared<Mesh>();
    reserve_merge(*mesh, meshes);
    // The appender refuses a merge past the mesh's 31-bit counts (a key listed many times).
    MeshAppender appender(*mesh);
    for (const ResolvedMesh& m : meshes) {
        // Checked ahead of the first append too. Throwing here leaves the cache as it was, since
        // the merge is stored only once complete.
        if (cancel && cancel->load()) throw Cancelled();
        appender.append(m.mesh->mesh);
    }
    auto entry = std::make_shared<MergedMesh>();
    entry->ids = ids;
    entry->mesh = mesh;
    std::shared_ptr<MergedMesh> replaced;  // let go after the lock
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A merge of nothing is returned but not kept. Two jobs may build the same key at once, as
        // the lock is open during the build: the later one takes the slot and the earlier job goes
        // on with its own copy.
        if (!meshes.empty() && !any_released(ids)) {
            auto& slot = merged_[key];
            replaced = std::move(slot);
            slot = entry;
        }
    }
    return mesh;
}

namespace {

// What the raster of the merged low side keeps in cell references: a triangle's references
// depend on its UVs alone, so each listing counts what its mesh's own raster would (a mesh
// listed n times is counted once and taken n times).
uint64_t side_raster_bytes(const std::vector<ResolvedMesh>& lows, const NormalBakeSettings& s) {
    std::map<const Mesh*, uint64_t> counted;
    uint64_t bytes = 0;
    for (const ResolvedMesh& entry : lows) {
        // Keyed by the mesh's address. For a listing A, B, A whose rasters take 100 and 40 bytes,
        // the raster is worked out twice and the sum is 240.
        const auto [it, fresh] = counted.try_emplace(&entry.mesh->mesh, 0);
        if (fresh) it->second = raster_reference_bytes(entry.mesh->mesh, s);
        bytes += it->second;
    }
    return bytes;
}

}  // namespace

uint64_t SceneCache::build_bytes(const std::vector<ResolvedMesh>& lows, const std::vector<ResolvedMesh>& highs,
                                 const pipeline::Options& options) const {
    const std::vector<uint64_t> low_ids = entry_ids(lows);
    const std::vector<uint64_t> high_ids = entry_ids(highs);
    const uint64_t low_triangles = side_triangles(lows), high_triangles = side_triangles(highs);
    uint64_t objects = 0;
    for (const std::vector<ResolvedMesh>* side : {&lows, &highs})
        for (const ResolvedMesh& entry : *side) objects += entry.mesh->mesh.objects.size();
    const NormalBakeSettings& s = options.settings;
    // Widened before the product: 65536 by 65536 gives 4294967296 here, where 32-bit arithmetic
    // would wrap to 0.
    const uint64_t texels = uint64_t(uint32_t(s.width)) * uint64_t(uint32_t(s.height));
    // A lone mesh is used as stored and never merged, so it needs no merge key; the same size test
    // guards each lookup below.
    const std::string low_merge = lows.size() > 1 ? ids_text(low_ids) : std::string();
    const std::string high_merge = highs.size() > 1 ? ids_text(high_ids) : std::string();
    const std::string groups = groups_key(low_ids, high_ids, options);
    const pipeline::TracerNeed embree = pipeline::embree_tracer_need(high_triangles);
    // The larger of the two phases rather than their sum: 300 bytes while building and 200 while
    // tracing count as 300.
    const uint64_t tracer = options.backend == "gpu" ? 0 : std::max(embree.building, embree.tracing);
    // The last term is half a byte per texel, so a 2048 by 2048 map adds 2 MiB.
    const uint64_t low_prep = low_side_bytes(low_triangles) + side_raster_bytes(lows, s) + texels / 2;

    // Walking the meshes and making the larger keys is done by now, so the lock covers little more
    // than map lookups. The result describes this moment only; another job may fill or empty the
    // cache before prepare runs.
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t bytes = 0;
    if (lows.size() > 1 && merged_.count(low_merge) == 0) bytes += merge_bytes(lows);
    if (highs.size() > 1 && merged_.count(high_merge) == 0) bytes += merge_bytes(highs);
    const auto g = groups_.find(groups);
    if (g == groups_.end()) {
        // Without the groups neither the low preparation's nor the scene's key is known: they
        // are built with them.
        if (options.match_names) bytes += 4 * high_triangles + 128 * objects;
        // Counts both in full. Groups made under another key can hash the same, so prepare may
        // still find a preparation or scene it can reuse; the figure then errs on the high side.
        return bytes + low_prep + tracer;
    }
    const auto low = lows_.find(low_key(low_ids, groups_hash(g->second->groups.low_object_groups), s));
    // The same two conditions low_for sets for a hit; they have to stay alike, or the estimate and
    // the build would disagree.
    if (low == lows_.end() || !low->second->prep->matches(s)) bytes += low_prep;
    if (scenes_.count(scene_key(high_ids, options, g->second->groups_hash)) == 0) bytes += tracer;
    return bytes;
}

std::shared_ptr<SceneCache::GroupsEntry> SceneCache::groups_for(const std::vector<uint64_t>& low_ids,
                                                                const std::vector<uint64_t>& high_ids,
                                                                const Mesh& low, const Mesh& high,
                                                                const pipeline::Options& options) {
    const std::string key = groups_key(low_ids, high_ids, options);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = groups_.find(key);
        if (it != groups_.end()) return it->second;
    }
    auto entry = std::make_shared<GroupsEntry>();
    entry->ids = low_ids;
    // Marks where the low ids end, as in groups_key: low 1 with high 2,3 gives 1,0,2,3, while low
    // 1,2 with high 3 gives 1,2,0,3. Since release_meshes compares against this list, 0 must never
    // be a real mesh id.
    entry->ids.push_back(0);
    entry->ids.insert(entry->ids.end(), high_ids.begin(), high_ids.end());
    if (options.match_names)
        entry->groups = match_name_groups(low, high, options.low_suffix, options.high_suffix, options.match_objects);
    // Stored because the scene's key needs it for each job. With name matching off the groups stay
    // as constructed, so the hash is the same for every low side and the scene of a high side is
    // shared among them.
    entry->groups_hash = groups_hash(entry->groups.high_triangle_groups);
    std::shared_ptr<GroupsEntry> replaced;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!any_released(entry->ids)) {
            auto& slot = groups_[key];
            replaced = std::move(slot);
            slot = entry;
        }
    }
    return entry;
}

std::shared_ptr<SceneCache::LowEntry> SceneCache::low_for(const std::vector<uint64_t>& low_ids,
                                                          std::shared_ptr<const Mesh> low, const GroupsEntry& groups,
                                                          const pipeline::Options& options,
                                                          const std::atomic<bool>* cancel, bool& hit) {
    const std::string key = low_key(low_ids, groups_hash(groups.groups.low_object_groups), options.settings);
    hit = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = lows_.find(key);
        // An equal key is not enough; the preparation must also accept the settings. One that does
        // not is built anew and takes over the slot.
        if (it != lows_.end() && it->second->prep->matches(options.settings)) {
            hit = true;
            return it->second;
        }
    }
    auto entry = std::make_shared<LowEntry>();
    entry->ids = low_ids;
    entry->low = std::move(low);
    // The raster of triangles stacked over the map takes seconds to fill: a cancel reaches it.
    NormalBakeSettings settings = options.settings;
    // Set on a copy, so the job's options stay untouched. The key was made from the options before
    // this.
    settings.cancel = cancel;
    entry->prep = std::make_unique<LowPrep>(*entry->low, groups.groups.low_object_groups, settings);
    std::shared_ptr<LowEntry> replaced;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!any_released(low_ids)) {
            auto& slot = lows_[key];
            replaced = std::move(slot);
            slot = entry;
        }
    }
    return entry;
}

std::shared_ptr<SceneCache::SceneEntry> SceneCache::scene_for(const std::vector<ResolvedMesh>& highs,
                                                              const std::vector<uint64_t>& high_ids,
                                                              std::shared_ptr<const Mesh> high,
                                                              const GroupsEntry& groups,
                                                              const pipeline::Options& options,
                                                              const std::function<void()>& on_build,
                                                              const pipeline::HostAdmission& admit, bool& hit,
                                                              double& seconds) {
    const std::string key = scene_key(high_ids, options, groups.groups_hash);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = scenes_.find(key);
        hit = it != scenes_.end();
        // A hit leaves `seconds` alone, so the job reports the 0 that prepare started from rather
        // than the time an earlier job spent.
        if (hit) return it->second;
    }
    if (on_build) on_build();
    const bool cpu = options.backend == "cpu";
    const uint64_t triangles = high->triangles.size();
    // Runs without the lock held and before any of the scene is made, so a refusal leaves no
    // half-built entry.
    if (!cpu) gpu_step([&] { check_vram(options, triangles, admit); });
    auto entry = std::make_shared<SceneEntry>();
    for (const ResolvedMesh& m : highs) entry->keys.push_back(m.key);
    entry->ids = high_ids;
    entry->high = std::move(high);
    std::shared_ptr<vk::Context> context;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A local copy, because pipeline::make_tracer gets its address and may exchange the
        // context while the lock is open. The shared member follows only after the scene is
        // complete.
        context = context_;
    }
    const auto make_tracer = [&] {
        return pipeline::make_tracer(*entry->high, groups.groups, options, &context, admit);
    };
    // The "cpu" backend gets no context and its failures pass as thrown. Every other backend,
    // "auto" included, goes through gpu_step, so its failures can be told apart as the GPU's.
    entry->setup = cpu ? pipeline::make_tracer(*entry->high, groups.groups, options, nullptr) : gpu_step(make_tracer);
    // Taken from what was built, not from what was asked for: release_gpu goes by this flag, and a
    // set-up that is neither resident nor names a GPU pipeline survives it.
    entry->gpu = entry->setup->resident || !entry->setup->gpu_pipeline.empty();
    seconds = entry->setup->bvh_seconds;
    // Declared before `replaced` on purpose or not, the order matters: locals are destroyed in
    // reverse, so the replaced scene goes first and the old device after it, both with the lock
    // open.
    std::shared_ptr<vk::Context> old_context;
    std::shared_ptr<SceneEntry> replaced;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The tracer set-up may have dropped a lost device or made the first one.
        if (!cpu && context != context_) {
            old_context = std::move(context_);
            context_ = context;
        }
        // Recorded ahead of the released test, so the measurement is kept even when the scene is
        // not. A later scene with the same triangle count overwrites it.
        if (entry->setup->resident) measured_[triangles] = entry->setup->gpu_scene_bytes;
        if (!any_released(high_ids)) {
            auto& slot = scenes_[key];
            replaced = std::move(slot);
            slot = entry;
        }
    }
    return entry;
}

void SceneCache::attach_resident_tables(LowEntry& low, const SceneEntry& scene, const pipeline::Options& options,
                                        const pipeline::HostAdmission& admit) {
    const pipeline::TracerSetup& setup = *scene.setup;
    std::shared_ptr<ResidentLow> old_tables;
    std::shared_ptr<vk::Context> old_context;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tables are usable only on the device they were made on, so both have to match. After a
        // device change the old tables are dropped and made again.
        if (low.resident && low.resident_context == setup.context) return;
        old_tables = std::move(low.resident);
        old_context = std::move(low.resident_context);
        low.resident.reset();
        // Set before the new tables exist. If the admission or the upload below throws, `resident`
        // is still null, so the next job fails the test above and tries again.
        low.resident_context = setup.context;
    }
    // Has to be explicit: left to the end of the function, old_context, declared later, would be
    // destroyed first.
    old_tables.reset();  // before the device they were made on
    if (admit && setup.context && setup.context->host_memory) {
        // Counted at their upload's most, which a driver that keeps what is freed goes on
        // holding; the bands of the bakes that bind them are theirs to admit (run_bake).
        const uint64_t upload = resident_low_device_bytes(*low.prep).building;
        admit({upload, upload});
    }
    std::shared_ptr<ResidentLow> tables = make_resident_low(setup, *low.prep, options);
    std::lock_guard<std::mutex> lock(mutex_);
    low.resident = std::move(tables);
}

Prepared& SceneCache::prepare(Prepared& out, const std::vector<ResolvedMesh>& lows,
                              const std::vector<ResolvedMesh>& highs, const pipeline::Options& options,
                              const std::function<void()>& on_build, const std::atomic<bool>* cancel,
                              const pipeline::HostAdmission& admit) {
    // Lets go of whatever an earlier use left in `out`. If a later stage throws, the parts already
    // obtained stay in it.
    out = Prepared{};
    const std::vector<uint64_t> low_ids = entry_ids(lows);
    const std::vector<uint64_t> high_ids = entry_ids(highs);
    out.low = get_or_build(lows, low_ids, cancel);
    out.high = get_or_build(highs, high_ids, cancel);
    out.groups = groups_for(low_ids, high_ids, *out.low, *out.high, options);
    out.low_entry = low_for(low_ids, out.low, *out.groups, options, cancel, out.low_hit);
    out.scene =
        scene_for(highs, high_ids, out.high, *out.groups, options, on_build, admit, out.scene_hit, out.bvh_seconds);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A higher tick means a more recent use. From a tick_ of 7 the scene gets 8 and the low
        // entry 9.
        out.scene->last_use = ++tick_;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        out.low_entry->last_use = ++tick_;
    }
    // Comes last because the tables are made on the scene's own context. A low entry found in the
    // cache may hold none, or those of another device, so this runs on hits as well.
    if (out.scene->setup->resident)
        gpu_step([&] { attach_resident_tables(*out.low_entry, *out.scene, options, admit); });
    return out;
}

std::vector<std::shared_ptr<void>> SceneCache::release_meshes(const std::vector<uint64_t>& ids) {
    std::vector<std::shared_ptr<void>> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded under the same lock as the sweep below, which leaves no gap: a build under way has
    // either stored its entry already, and it is swept, or will find its id here and not store it.
    released_.insert(ids.begin(), ids.end());
    take_built_from(scenes_, ids, dropped);
    take_built_from(lows_, ids, dropped);
    // A groups entry with ids 4,0,9 goes when either 4 or 9 is released.
    take_built_from(groups_, ids, dropped);
    take_built_from(merged_, ids, dropped);
    return dropped;
}

uint64_t SceneCache::release_all() {
    std::vector<std::shared_ptr<void>> dropped;
    std::shared_ptr<vk::Context> context;
    uint64_t count = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Merges and name groups go too but are not counted: 2 scenes, 1 low preparation and 5
        // merges return 3. No ids are marked as released, so a build still under way can store its
        // result afterwards.
        count = scenes_.size() + lows_.size();
        take_all(scenes_, dropped);
        take_all(lows_, dropped);
        take_all(groups_, dropped);
        take_all(merged_, dropped);
        context = std::move(context_);
        context_.reset();
    }
    // Clears the entries while `context` still holds the device. Without this line `context`,
    // declared later, would be destroyed before them.
    dropped.clear();
    return count;
}

uint64_t SceneCache::release_gpu() {
    std::vector<std::shared_ptr<void>> dropped;
    std::shared_ptr<vk::Context> context;
    uint64_t count = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = scenes_.begin(); it != scenes_.end();) {
            if (it->second->gpu) {
                dropped.push_back(std::move(it->second));
                it = scenes_.erase(it);
                ++count;
            } else {
                ++it;
            }
        }
        for (auto& [key, low] : lows_) {
            // Only the GPU tables are taken; the preparation stays in the map, and the next
            // resident job has them made again by attach_resident_tables. With 2 GPU scenes, 1 CPU
            // scene and 1 low entry holding tables, the count is 3.
            if (!low->resident) continue;
            dropped.push_back(std::move(low->resident));
            dropped.push_back(std::move(low->resident_context));
            low->resident.reset();
            low->resident_context.reset();
            ++count;
        }
        context = std::move(context_);
        context_.reset();
    }
    // The same order as in release_all: scenes and tables first, then the device.
    dropped.clear();
    return count;
}

std::string SceneCache::to_json() const {
    std::string list = "[";
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, scene] : scenes_) {
        if (list.size() > 1) list += ',';
        // No text can be longer than npos, so the row is never refused and the optional can be
        // read without a test.
        list += *scene_row(*scene, std::string::npos);
    }
    return list + "]";
}

void SceneCache::list(ReplyList& list) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t left = scenes_.size();
    for (const auto& [key, scene] : scenes_) {
        // From here `left` is the number of rows after this one. If the third of 5 rows has no
        // room, it is 2: the row never written counts as 1 and the rest as 2, so 3 are reported
        // cut. A row that add_text itself turned down is not counted here.
        --left;
        const std::optional<std::string> row = scene_row(*scene, list.room());
        if (!row || !list.add_text(*row)) {
            if (!row) list.cut_before(1);
            list.cut_before(left);
            return;
        }
    }
}

bool SceneCache::is_empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A device held with no entries still counts as something to release. The measurements and the
    // released ids do not, as they outlast every release.
    return merged_.empty() && groups_.empty() && lows_.empty() && scenes_.empty() && !context_;
}

}  // namespace kr::service
