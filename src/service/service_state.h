#pragma once
// What the service holds while it runs, shared by the reading thread and every handler, with
// the lock that guards each part. Created once by serve, never copied.
//
// Lock order: the line writer's lock is innermost (no other lock is held while a line is
// written); jobs_mutex, loads_mutex and fence_mutex are never held together.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mesh/mesh_cache.h"
#include "meshmaps/job/job_cache.h"
#include "platform/process_memory.h"
#include "service/mesh_store.h"
#include "service/query_caches.h"
#include "service/scene_cache.h"
#include "service/serve_options.h"
#include "transfer/gpu_cache.h"

namespace kr::service {

// One queued or running job. The job map holds one reference and the job's task another.
struct JobState {
    explicit JobState(int64_t id_) : id(id_) {}
    const int64_t id;             // the request id; the key in `jobs` and the `job` of its events
    std::atomic<bool> cancel{false};
    bool started = false;         // under jobs_mutex; a job that has not started is removed at once when cancelled
    int cancel_replies = 0;       // under jobs_mutex: "cancelling" replies found the job and are not written yet
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The caches a task of the normal worker goes on using while it runs, which a release in its
// middle must leave. A bake takes what it uses of the scene cache by shared reference, so the
// cache may go under it.
enum class CacheUse { none, meshmaps, transfer, queries };

// The release fence of a key while loads of it are queued or running: the key's release
// generation and the number of those loads.
struct KeyFence {
    uint64_t generation = 0;
    uint64_t loads = 0;
};

struct Service {
    // The provider tells the scene cache the GPU's memory budget; the service passes none and
    // the cache asks its own device.
    explicit Service(SceneCache::VramProvider vram_provider = {}) : scenes(std::move(vram_provider)) {}
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Resolved once at start-up (fill_service), then read only.
    int threads = 1;
    int load_threads = 1;
    uint64_t memory_budget_mb = 0;

    std::mutex loads_mutex;
    std::map<int64_t, CancelFlag> loads;  // cancellable loads in flight, by request id

    std::mutex fence_mutex;
    // Only keys with loads in flight: an entry goes with the last load of its key, so releases of
    // keys that nothing loads leave nothing behind. Absent is generation 0.
    std::unordered_map<std::string, KeyFence> fences;

    std::optional<MeshCache> mesh_cache;  // set at start-up; empty without a cache folder

    MeshStore meshes;  // the client's meshes by key; locks itself

    QueryCaches queries;  // the mesh queries' scene and levels; used on the normal worker only

    // The bake jobs' merged meshes, name groups, low preparations and scenes; locks itself.
    // Entries built from a released or replaced mesh are dropped at once (release_meshes).
    SceneCache scenes;

    // The client process, held since start-up so that its memory is never read from a process
    // that took over its pid; not open without --parent-pid.
    platform::ProcessMemory client;
    uint32_t pid = 0;  // this process

    std::mutex jobs_mutex;
    std::map<int64_t, std::shared_ptr<JobState>> jobs;  // queued and running jobs, by request id
    std::condition_variable cancel_replied;             // a job's cancel_replies fell, under jobs_mutex

    // What the mesh-maps and transfer jobs keep for the next job; used on the normal worker only.
    // The merged high mesh is declared before the cache so that it outlives the tracer built on it.
    std::vector<uint64_t> meshmaps_ids;  // store entry ids of the high meshes the cache was built for
    std::shared_ptr<const Mesh> meshmaps_high;
    meshmaps_job::Cache meshmaps_cache;
    std::vector<uint64_t> transfer_ids;  // store entry ids of the last transfer's source meshes
    transfer_job::GpuCache transfer_cache;

    // Written by the normal worker after a job, read by the low-memory watch: the transfer or
    // mesh-maps cache holds resources.
    std::atomic<bool> transfer_busy{false};
    std::atomic<bool> meshmaps_busy{false};

    // A job's task at its start: false when the job was cancelled while queued (removed from
    // the map, or replaced by a new job of the same id), else marks it started.
    bool start_job(const std::shared_ptr<JobState>& job);
    // Removes the job from the map while the entry is still its own; the final event is written
    // after this, so a client that sees it may reuse the id. A running job can see its cancel
    // flag the moment it is set, before the reading thread has written the cancel's reply, so
    // this first waits until every "cancelling" reply that found the job has been written: the
    // client reads the reply before the job's final event.
    void end_job(const std::shared_ptr<JobState>& job);
    // The reading thread has written the "cancelling" reply of a cancel that counted itself in
    // the job's cancel_replies.
    void cancel_reply_written(const std::shared_ptr<JobState>& job);

    // True when nothing is held between jobs and queries that a low-memory release could drop.
    bool caches_empty() const {
        return !transfer_busy.load() && !meshmaps_busy.load() && !queries.held() && scenes.is_empty();
    }
    // Drops the caches kept between jobs and queries, on the normal worker; returns the number
    // of cached scenes and low preparations dropped (the queries' high scene counts as one).
    uint64_t release_caches();
    // Drops the scenes and low preparations kept for bakes (a mesh-maps job asks for it when its
    // memory is short); returns how many were dropped.
    uint64_t release_bake_scenes();
    // Drops what release_caches drops but the caches `in_use`, for a task whose work would be
    // refused for memory beside them; returns whether anything was held.
    bool release_caches_besides(CacheUse in_use);
    // After mesh.release, on the normal worker: drops whatever was built from these entry ids.
    void drop_built_from(const std::vector<uint64_t>& entry_ids);

private:
    void drop_transfer_cache();
    void drop_meshmaps_cache();
};

// Resolves the thread counts, the default budget and the mesh cache from the options.
void fill_service(Service& service, const ServeOptions& options, unsigned hardware_threads);

// One load's hold on its key's fence, from the load's dispatch until its task is destroyed (run
// or dropped unrun): the key's release generation at the dispatch. A mesh.release of the key
// meanwhile moves the generation on, and the load's commit then keeps nothing.
class LoadFence {
public:
    LoadFence(Service& service, std::string key);
    LoadFence(const LoadFence&) = delete;
    LoadFence& operator=(const LoadFence&) = delete;
    ~LoadFence();
    uint64_t generation() const { return generation_; }

private:
    Service& service_;
    std::string key_;
    uint64_t generation_;
};

// The cancel flag of a load that reports progress, entered under its request id (replacing the
// flag of an earlier load of that id). The guard removes the entry when the load ends, but only
// while the entry is still its own flag: a later load under the same id keeps its entry.
class LoadRegistration {
public:
    LoadRegistration(Service& service, int64_t id);
    LoadRegistration(const LoadRegistration&) = delete;
    LoadRegistration& operator=(const LoadRegistration&) = delete;
    ~LoadRegistration();
    const CancelFlag& flag() const { return flag_; }

private:
    Service& service_;
    int64_t id_;
    CancelFlag flag_;
};

}  // namespace kr::service
