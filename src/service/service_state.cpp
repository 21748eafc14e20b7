/*
 * Keeps the job map, the load flags and the release fences consistent between threads, and drops
 * the caches kept between jobs. A queued job's task goes through start_job and later end_job,
 * which waits for the replies that cancel_reply_written counts down. Jobs and load flags are
 * matched by pointer as well as by id, so a finished one cannot remove a successor that reuses its
 * id. The cache functions take none of the mutexes used here, so they rely on being called on the
 * normal worker.
 */
#include "service/service_state.h"

#include <algorithm>

#include "platform/os.h"

namespace kr::service {

bool Service::start_job(const std::shared_ptr<JobState>& job) {
    std::lock_guard<std::mutex> lock(jobs_mutex);
    const auto it = jobs.find(job->id);
    if (it == jobs.end() || it->second != job) return false;
    job->started = true;
    return true;
}

void Service::end_job(const std::shared_ptr<JobState>& job) {
    std::unique_lock<std::mutex> lock(jobs_mutex);
    // The wait gives up jobs_mutex while it sleeps, which lets cancel_reply_written lower the
    // count; with no reply pending it returns at once.
    cancel_replied.wait(lock, [&job] { return job->cancel_replies == 0; });
    const auto it = jobs.find(job->id);
    if (it != jobs.end() && it->second == job) jobs.erase(it);
}

void Service::cancel_reply_written(const std::shared_ptr<JobState>& job) {
    {
        std::lock_guard<std::mutex> lock(jobs_mutex);
        --job->cancel_replies;
    }
    cancel_replied.notify_all();
}

void Service::drop_transfer_cache() {
    transfer_cache.reset();
    transfer_ids.clear();
    transfer_busy.store(false);
}

void Service::drop_meshmaps_cache() {
    meshmaps_cache.clear();
    meshmaps_high.reset();
    meshmaps_ids.clear();
    meshmaps_busy.store(false);
}

uint64_t Service::release_caches() {
    // Only these two add to the returned count; the transfer and mesh-maps caches go uncounted.
    const uint64_t dropped = scenes.release_all() + queries.clear();
    drop_transfer_cache();
    drop_meshmaps_cache();
    return dropped;
}

uint64_t Service::release_bake_scenes() { return scenes.release_all(); }

bool Service::release_caches_besides(CacheUse in_use) {
    bool held = !scenes.is_empty();
    scenes.release_all();
    if (in_use != CacheUse::queries) {
        // Each cache is asked whether it holds anything before it is dropped, since afterwards the
        // answer would be lost.
        held = queries.held() || held;
        queries.clear();
    }
    if (in_use != CacheUse::transfer) {
        held = transfer_cache.holds_gpu() || held;
        drop_transfer_cache();
    }
    if (in_use != CacheUse::meshmaps) {
        held = meshmaps_cache.holds_resources() || meshmaps_high != nullptr || held;
        drop_meshmaps_cache();
    }
    return held;
}

void Service::drop_built_from(const std::vector<uint64_t>& entry_ids) {
    queries.drop_built_from(entry_ids);
    // One shared id is enough: a cache built from entries 4 and 7 goes when 7 is released. An
    // empty list matches nothing.
    const auto built_from = [&entry_ids](const std::vector<uint64_t>& ids) {
        return std::find_first_of(ids.begin(), ids.end(), entry_ids.begin(), entry_ids.end()) != ids.end();
    };
    if (built_from(transfer_ids)) drop_transfer_cache();
    if (built_from(meshmaps_ids)) drop_meshmaps_cache();
}

void fill_service(Service& service, const ServeOptions& options, unsigned hardware_threads) {
    service.threads = resolve_service_threads(options.threads, hardware_threads);
    service.memory_budget_mb = options.memory_budget_mb;
    // Needs service.threads already resolved, so it must stay after that assignment.
    service.load_threads = resolve_load_threads(options.load_threads, service.threads);
    const std::filesystem::path folder = options.cache_dir.empty() ? default_cache_dir() : options.cache_dir;
    if (!folder.empty()) service.mesh_cache.emplace(folder, mesh_cache_cap_bytes(options.cache_max_mb));
    service.pid = platform::process_id();
    // Opened right after the parent watch found the client running. A failure leaves it
    // closed, and mesh.load_process then answers that the process cannot be opened.
    if (options.parent_pid != 0) service.client.open(options.parent_pid);
}

LoadFence::LoadFence(Service& service, std::string key) : service_(service), key_(std::move(key)) {
    std::lock_guard<std::mutex> lock(service_.fence_mutex);
    KeyFence& fence = service_.fences[key_];
    ++fence.loads;
    generation_ = fence.generation;
}

LoadFence::~LoadFence() {
    std::lock_guard<std::mutex> lock(service_.fence_mutex);
    const auto it = service_.fences.find(key_);
    // The generation goes with the last load, so the next load of the key starts again at 0; no
    // older fence is left to compare against it.
    if (it != service_.fences.end() && --it->second.loads == 0) service_.fences.erase(it);
}

LoadRegistration::LoadRegistration(Service& service, int64_t id)
    : service_(service), id_(id), flag_(std::make_shared<std::atomic<bool>>(false)) {
    std::lock_guard<std::mutex> lock(service_.loads_mutex);
    service_.loads[id_] = flag_;
}

LoadRegistration::~LoadRegistration() {
    std::lock_guard<std::mutex> lock(service_.loads_mutex);
    const auto it = service_.loads.find(id_);
    if (it != service_.loads.end() && it->second == flag_) service_.loads.erase(it);
}

}  // namespace kr::service
