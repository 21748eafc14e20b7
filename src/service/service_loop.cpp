#include "service/service_loop.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/memory_budget.h"
#include "core/memory_give_back.h"
#include "core/memory_reservations.h"
#include "platform/allocation_guard.h"
#include "service/bake_job.h"
#include "service/hello.h"
#include "service/line_reader.h"
#include "service/memory_figures.h"
#include "service/memory_ops.h"
#include "service/mesh_loads.h"
#include "service/mesh_ops.h"
#include "service/meshmaps_service_job.h"
#include "service/query_ops.h"
#include "service/reply.h"
#include "service/transfer_service_job.h"

namespace kr::service {
namespace {

// Below this a line's need is not held against the memory room: a few lines' worth of
// small requests fit wherever the service itself could start.
constexpr uint64_t kUnmeasuredReadBytes = uint64_t{1} << 20;

// Memory the reading thread holds beside the work admitted elsewhere, from construction to
// destruction: each change moves the room that work was promised.
class HeldBeside {
public:
    explicit HeldBeside(uint64_t bytes) : bytes_(static_cast<int64_t>(bytes)) { note_held_beside_promises(bytes_); }
    ~HeldBeside() { note_held_beside_promises(-bytes_); }
    HeldBeside(const HeldBeside&) = delete;
    HeldBeside& operator=(const HeldBeside&) = delete;

private:
    int64_t bytes_;
};

// The refusal of reading a line whose need passes the room, or nothing. Small lines skip the
// look at the system's figures, which costs more than reading them. An admitted need stays
// promised in the reading thread's reservation.
std::optional<BudgetRefused> reading_refusal(const std::string& op, uint64_t bytes) {
    const uint64_t need = host_figure(bytes);
    if (need <= kUnmeasuredReadBytes) return std::nullopt;
    const MemoryRoom room = memory_room();
    const std::optional<OutOfMemory> refusal = refusal_beyond_room(
        need, room, "reading the request", "it needs", "what the service holds", "send it in smaller requests");
    if (!refusal) return std::nullopt;
    return BudgetRefused(op + ": " + refusal->what(), need, 0, refusal->limit_bytes);
}

// The answer to a request whose reading or handling failed for memory on the reading thread:
// what the guard refused, as the commands say it.
BudgetRefused reading_failure(const std::string& op) {
    const platform::GuardRefusal refused = platform::last_guard_refusal();
    return BudgetRefused(op + ": " + allocation_failure_text("reading the request"), refused.bytes, 0, refused.room);
}

// The first hello's probe of the GPU, asked once the Vulkan loader is found: the drivers it opens
// stay in the process, and a group that holds the kept meshes up to its limit has the service
// ended by the kernel as they load. Promised while the line is handled.
void admit_gpu_probe(uint64_t need) {
    if (std::optional<OutOfMemory> refusal =
            refusal_beyond_room(need, memory_room(), "probing the GPU", "it needs", "what the service holds",
                                "release meshes, then send hello again"))
        throw *refusal;
}

}  // namespace

ServiceLoop::ServiceLoop(const ServeOptions& options, std::ostream& out, unsigned hardware_threads,
                         uint64_t queued_limit)
    : options_(options), writer_(out), queued_limit_(queued_limit), background_(true), normal_(false) {
    fill_service(service_, options_, hardware_threads);
}

ServiceLoop::~ServiceLoop() { stop_workers(true); }

void ServiceLoop::handle_too_long_line() {
    write(make_error_reply(0, false, "request: line longer than " + std::to_string(kMaxRequestLine) + " bytes"));
}

void ServiceLoop::weigh_line_growth(size_t bytes) {
    if (std::optional<BudgetRefused> refused = reading_refusal("request", bytes)) throw *refused;
}

void ServiceLoop::handle_dropped_line(std::exception_ptr reason, std::string_view start) {
    const std::optional<int64_t> id = raw_request_id(start);
    try {
        std::rethrow_exception(reason);
    } catch (const BudgetRefused& refused) {
        write(make_error_reply(id.value_or(0), id.has_value(), refused.what(), to_line(out_of_memory_fields(refused))));
    } catch (const std::bad_alloc&) {
        const BudgetRefused refused = reading_failure("request");
        write(make_error_reply(id.value_or(0), id.has_value(), refused.what(), to_line(out_of_memory_fields(refused))));
    } catch (const std::exception& e) {
        write(make_error_reply(id.value_or(0), id.has_value(), std::string("internal error: ") + e.what()));
    }
}

bool ServiceLoop::admit(const RequestScan& scan) {
    // Charged with what the request will hold once read, not only with its line: a short line
    // of one-letter keys holds many times its length. The bound is never below the charge
    // reserve_queue_room takes once the request is read, so what passes here passes there.
    if (is_posted(scan.op)) {
        bool fits = false;
        {
            std::lock_guard<std::mutex> lock(queued_mutex_);
            fits = queued_bytes_ == 0 || queued_bytes_ + std::max(line_bytes_, scan.record_bytes) <= queued_limit_;
        }
        if (!fits) {
            // Refused rather than waited for: a reading thread that waited here could not read
            // the cancel or shutdown behind the request. Only a client that does not read its
            // replies stops the reading, when the writes of these answers back up.
            write(make_error_reply(scan.id, true, scan.op + ": the queue of requests is full; nothing was queued",
                                   R"({"code":"queue_full"})"));
            return false;
        }
    }
    // Whatever the queue holds, reading must fit the memory the process can still take: past
    // it, the tree and the record would end the service instead of the request.
    const std::optional<BudgetRefused> refused = reading_refusal(scan.op, scan.tree_bytes + scan.record_bytes);
    if (!refused) return true;
    write(make_error_reply(scan.id, true, refused->what(), to_line(out_of_memory_fields(*refused))));
    return false;
}

void ServiceLoop::reserve_queue_room(const Request& request) {
    // No fit to check: admit found room for a bound of these bytes, and only this thread adds
    // to the queue, whose workers can only have given bytes back since.
    const uint64_t bytes = std::max(line_bytes_, held_bytes(request));
    {
        std::lock_guard<std::mutex> lock(queued_mutex_);
        queued_bytes_ += bytes;
    }
    reserved_bytes_ = bytes;
    note_held_beside_promises(static_cast<int64_t>(bytes));
}

void ServiceLoop::post_request(std::function<void()> task, CacheUse in_use) {
    // The request's bytes leave the queue's charge when its task starts (only waiting requests
    // are charged, so a request behind a running job alone is never refused for the queue), but
    // its record is held until the task is destroyed, run or dropped unrun: only then does the
    // memory go back beside the promises.
    struct Charge {
        Charge(ServiceLoop& loop_, uint64_t bytes_) : loop(loop_), bytes(bytes_) {}
        Charge(const Charge&) = delete;
        Charge& operator=(const Charge&) = delete;
        ~Charge() {
            if (queued) loop.leave_queue(bytes);
            note_held_beside_promises(-static_cast<int64_t>(bytes));
        }
        void start() {
            loop.leave_queue(bytes);
            queued = false;
        }
        ServiceLoop& loop;
        uint64_t bytes;
        bool queued = true;  // only the worker's thread runs and destroys the task
    };
    auto charge = std::make_shared<Charge>(*this, reserved_bytes_);
    reserved_bytes_ = 0;
    // What the running one admits stays promised until it ends, so a line read meanwhile is
    // admitted against the room the task leaves. Its work is refused for memory only once the
    // caches it does not use are gone, as the low-memory release would drop them.
    normal_.post([this, charge, in_use, task = std::move(task)] {
        charge->start();
        const MemoryReservation running;
        const MemoryGiveBack give_back([this, in_use] {
            if (!service_.release_caches_besides(in_use)) return false;
            release_heap_memory();
            memtrace("serve.caches_given_back");
            return true;
        });
        task();
    });
}

void ServiceLoop::leave_queue(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(queued_mutex_);
    queued_bytes_ -= bytes;
}

void ServiceLoop::release_queued(uint64_t bytes) {
    leave_queue(bytes);
    note_held_beside_promises(-static_cast<int64_t>(bytes));
}

void ServiceLoop::handle_line(std::string_view line) {
    line_bytes_ = line.size();
    // Room taken for a request that was then refused (a job id already in use) or failed before
    // its task was posted goes back.
    struct Unreserve {
        ServiceLoop& loop;
        ~Unreserve() {
            if (loop.reserved_bytes_ != 0) loop.release_queued(std::exchange(loop.reserved_bytes_, 0));
        }
    } unreserve{*this};
    int64_t id = 0;
    bool has_id = false;
    // The line's buffer is held beside whatever the worker runs, and what reading the line is
    // admitted for stays promised until the line is handled.
    const HeldBeside buffer(line.size());
    const MemoryReservation reading;
    try {
        // The scan's own need is known from the raw bytes before it runs: the JSON library's
        // copies of a long token, or its message of a syntax error, could otherwise end the
        // service while the line is measured. The id is taken from the raw bytes when it can be.
        if (const std::optional<BudgetRefused> refused = reading_refusal("request", scan_need_bytes(line))) {
            const std::optional<int64_t> raw_id = raw_request_id(line);
            write(make_error_reply(raw_id.value_or(0), raw_id.has_value(), refused->what(),
                                   to_line(out_of_memory_fields(*refused))));
            return;
        }
        // The line is checked and measured first; its value tree and record are built only
        // when the request can be queued and the memory holds them.
        const RequestScan scan = scan_request(line);
        id = scan.id;
        has_id = true;
        if (!admit(scan)) return;
        Request request = parse_request(line, scan);
        dispatch(request);
    } catch (const ProtocolError& e) {
        write(make_error_reply(e.id, e.has_id, e.what()));
    } catch (const std::bad_alloc&) {
        // The request's tree and record go as this unwinds: the service goes on without them.
        const BudgetRefused refused = reading_failure("request");
        write(make_error_reply(id, has_id, refused.what(), to_line(out_of_memory_fields(refused))));
    } catch (const std::exception& e) {
        write(make_error_reply(id, has_id, std::string("internal error: ") + e.what()));
    } catch (...) {
        write(make_error_reply(id, has_id, "internal error: unknown exception"));
    }
}

void ServiceLoop::dispatch(Request& request) {
    const std::string& op = request.op;
    const int64_t id = request.id;
    if (is_posted(op)) {
        // Only the client's own memory may be read, and only when the service knows its client;
        // anything else is refused before anything is posted.
        if (op == "mesh.load_process" &&
            (options_.parent_pid == 0 || std::get<LoadProcess>(request.payload).pid != options_.parent_pid)) {
            write(make_error_reply(id, true, "mesh.load_process: pid must be the parent process (--parent-pid)"));
            return;
        }
        reserve_queue_room(request);
    }
    if (op == "hello") {
        hello(request);
    } else if (op == "mesh.load_file") {
        LoadFile load = std::move(std::get<LoadFile>(request.payload));
        auto registration = load.progress ? std::make_shared<LoadRegistration>(service_, id) : nullptr;
        auto fence = std::make_shared<const LoadFence>(service_, load.key);
        post_request([this, id, load = std::move(load), registration, fence] {
            load_file(id, load, service_, writer_, background_, registration ? registration->flag() : nullptr,
                      fence->generation());
        });
    } else if (op == "mesh.objects") {
        MeshObjects list = std::move(std::get<MeshObjects>(request.payload));
        auto registration = list.progress ? std::make_shared<LoadRegistration>(service_, id) : nullptr;
        post_request([this, id, list = std::move(list), registration] {
            mesh_objects_op(id, list, service_, writer_, registration ? registration->flag() : nullptr);
        });
    } else if (op == "mesh.load_shm") {
        LoadShm load = std::move(std::get<LoadShm>(request.payload));
        auto fence = std::make_shared<const LoadFence>(service_, load.key);
        post_request(
            [this, id, load = std::move(load), fence] { load_shm(id, load, service_, writer_, fence->generation()); });
    } else if (op == "mesh.load_process") {
        LoadProcess load = std::move(std::get<LoadProcess>(request.payload));
        auto fence = std::make_shared<const LoadFence>(service_, load.key);
        post_request([this, id, load = std::move(load), fence] {
            load_process(id, load, service_, writer_, fence->generation());
        });
    } else if (op == "mesh.preview") {
        MeshPreview preview = std::get<MeshPreview>(request.payload);
        post_request([this, id, preview] { mesh_preview_op(id, preview, service_, writer_); });
    } else if (op == "rays.hit") {
        RaysHit query = std::move(std::get<RaysHit>(request.payload));
        post_request([this, id, query = std::move(query)] { rays_hit_op(id, query, service_, writer_); },
                     CacheUse::queries);
    } else if (op == "cage.check") {
        CageCheck query = std::move(std::get<CageCheck>(request.payload));
        post_request([this, id, query = std::move(query)] { cage_check_op(id, query, service_, writer_); },
                     CacheUse::queries);
    } else if (op == "cage.fields") {
        CageFields query = std::move(std::get<CageFields>(request.payload));
        post_request([this, id, query = std::move(query)] { cage_fields_op(id, query, service_, writer_); },
                     CacheUse::queries);
    } else if (op == "mesh.lod") {
        MeshLod query = std::move(std::get<MeshLod>(request.payload));
        post_request([this, id, query = std::move(query)] { mesh_lod_op(id, query, service_, writer_); },
                     CacheUse::queries);
    } else if (is_job(op)) {
        register_job(request);
    } else if (op == "cancel") {
        cancel(request, std::get<Cancel>(request.payload));
    } else if (op == "mesh.release") {
        release_meshes(request, std::get<MeshRelease>(request.payload));
    } else if (op == "memory.trim") {
        const bool caches = std::get<MemoryTrim>(request.payload).caches;
        post_request([this, id, caches] { memory_trim(id, caches, service_, writer_); });
    } else if (op == "memory.estimate") {
        write(make_ok_reply(id, memory_estimate_reply(service_, std::get<MemoryEstimate>(request.payload))));
    } else if (op == "cache.status") {
        write(make_ok_reply_of_members(id, cache_status_members(service_)));
    } else if (op == "shutdown") {
        shutdown(request);
    } else {
        // The table of operations names one that has no handler here.
        throw std::logic_error("no handler for the operation \"" + op + "\"");
    }
}

void ServiceLoop::hello(const Request& request) {
    // The reply never changes apart from its id: built once, then the id is put in front.
    if (hello_tail_.empty()) {
        std::string fields;
        uint64_t probed = 0;
        try {
            fields = hello_reply(options_, [&probed](uint64_t need) {
                admit_gpu_probe(need);
                probed = need;
            });
        } catch (const OutOfMemory& refusal) {
            // The first summary answers for the life of the process, so a probe that does not
            // fit is not answered "no GPU": the request is refused and a later hello probes.
            const BudgetRefused refused("hello: " + std::string(refusal.what()), refusal.needed_bytes, 0,
                                        refusal.limit_bytes);
            write(make_error_reply(request.id, true, refused.what(), to_line(out_of_memory_fields(refused))));
            return;
        }
        // The drivers the probe opened stay in the process once this line's promise is given
        // back: work admitted before it (a running job) must not find their room free again.
        if (probed != 0) note_held_beside_promises(static_cast<int64_t>(probed));
        const std::string line = make_ok_reply(0, fields);
        hello_tail_ = line.substr(std::string_view(R"({"id":0)").size());
    }
    write(R"({"id":)" + std::to_string(request.id) + hello_tail_);
}

void ServiceLoop::register_job(Request& request) {
    auto job = std::make_shared<JobState>(request.id);
    bool entered = false;
    {
        std::lock_guard<std::mutex> lock(service_.jobs_mutex);
        entered = service_.jobs.emplace(request.id, job).second;
    }
    if (!entered) {
        write(make_error_reply(request.id, true,
                               request.op + ": job " + std::to_string(request.id) + " is already queued or running"));
        return;
    }
    // "queued" always comes before any event of the job.
    write(make_ok_reply(request.id, R"({"queued":true})"));
    const auto queued = std::chrono::steady_clock::now();
    if (request.op == "bake" || request.op == "scene.prepare") {
        const bool bake = request.op == "bake";
        post_request([this, job, payload = std::move(std::get<Job>(request.payload)), bake, queued] {
            run_bake_job(job, payload, bake, queued, service_, writer_);
        });
        return;
    }
    if (request.op == "meshmaps") {
        post_request(
            [this, job, payload = std::move(std::get<Job>(request.payload)), queued] {
                run_meshmaps_job(job, payload, queued, service_, writer_);
            },
            CacheUse::meshmaps);
        return;
    }
    post_request(
        [this, job, payload = std::move(std::get<Job>(request.payload)), queued] {
            run_transfer_job(job, payload, queued, service_, writer_);
        },
        CacheUse::transfer);
}

void ServiceLoop::cancel(const Request& request, const Cancel& c) {
    bool found = false;
    bool removed = false;
    std::shared_ptr<JobState> running;  // holds its final event back until the reply is written
    {
        std::lock_guard<std::mutex> lock(service_.jobs_mutex);
        const auto it = service_.jobs.find(c.job);
        if (it != service_.jobs.end()) {
            found = true;
            if (!it->second->started) {
                it->second->cancel.store(true);
                service_.jobs.erase(it);
                removed = true;
            } else {
                running = it->second;
                ++running->cancel_replies;
                running->cancel.store(true);
            }
        }
    }
    if (found) {
        struct Written {
            Service& service;
            const std::shared_ptr<JobState>& job;
            ~Written() {
                if (job) service.cancel_reply_written(job);
            }
        } written{service_, running};
        write(make_ok_reply(request.id, R"({"cancelling":true})"));
        if (removed) write(make_event("cancelled", c.job, {}));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(service_.loads_mutex);
        const auto it = service_.loads.find(c.job);
        if (it != service_.loads.end()) {
            it->second->store(true);
            found = true;
        }
    }
    if (found) write(make_ok_reply(request.id, R"({"cancelling":true})"));
    else write(make_error_reply(request.id, true, "cancel: job " + std::to_string(c.job) + " is not queued or running"));
}

void ServiceLoop::release_meshes(const Request& request, const MeshRelease& r) {
    std::vector<std::string> released;
    std::vector<uint64_t> ids;
    std::vector<std::shared_ptr<const StoredMesh>> dropped;  // let go outside every lock
    {
        // The generation of every named key that a load holds moves on, stored or not, so a load of
        // that key that is still queued or running keeps nothing; a load that already committed
        // is removed here. A key that no load holds needs no generation: a later load starts afresh.
        std::lock_guard<std::mutex> lock(service_.fence_mutex);
        for (const std::string& key : r.keys) {
            const auto it = service_.fences.find(key);
            if (it != service_.fences.end()) ++it->second.generation;
        }
        released = service_.meshes.release(r.keys, &ids, &dropped);
    }
    // The scene cache forgets the released meshes at once, so no later job takes what was built
    // from them; the dropped entries are let go on the normal worker with what the queries built
    // from the meshes, after the tasks queued before; then the freed heap goes back to the system.
    if (!ids.empty()) {
        std::vector<std::shared_ptr<void>> entries = service_.scenes.release_meshes(ids);
        normal_.post([this, ids, entries]() mutable {
            entries.clear();
            service_.drop_built_from(ids);
            release_heap_memory();
        });
    }
    // Written as text within the list's cut, as cache.status writes its lists.
    std::string members;
    bool truncated = false;
    reply_list(released).write(members, "released", truncated);
    write(make_ok_reply_of_members(request.id, members));
}

void ServiceLoop::shutdown(const Request& request) {
    shut_down_ = true;
    // The normal worker finishes its queue first: running jobs' events come before "bye".
    normal_.stop(false);
    write(make_ok_reply(request.id, R"({"bye":true})"));
}

void ServiceLoop::cancel_all_jobs() {
    std::vector<int64_t> removed;
    {
        std::lock_guard<std::mutex> lock(service_.jobs_mutex);
        for (auto it = service_.jobs.begin(); it != service_.jobs.end();) {
            it->second->cancel.store(true);
            if (!it->second->started) {
                removed.push_back(it->first);
                it = service_.jobs.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const int64_t id : removed) write(make_event("cancelled", id, {}));
}

void ServiceLoop::release_before_end() {
    normal_.post([this] { service_.release_caches(); });
}

void ServiceLoop::on_low_memory() {
    {
        std::lock_guard<std::mutex> lock(service_.jobs_mutex);
        if (!service_.jobs.empty()) return;
    }
    if (service_.caches_empty()) return;
    if (release_task_queued_.exchange(true)) return;
    normal_.post([this] { release_for_low_memory(); });
}

void ServiceLoop::release_for_low_memory() {
    release_task_queued_.store(false);
    {
        std::lock_guard<std::mutex> lock(service_.jobs_mutex);
        if (!service_.jobs.empty()) return;
    }
    const uint64_t dropped = service_.release_caches();
    const auto [before, after] = release_heap_memory();
    std::cerr << "korrin serve: low system memory, released " << dropped
              << " cached scenes and low-mesh preparations (meshes stay until mesh.release); private "
              << before / 1048576 << " -> " << after / 1048576 << " MiB\n"
              << std::flush;
}

void ServiceLoop::stop_workers(bool discard) {
    normal_.stop(discard);
    background_.stop(discard);
}

}  // namespace kr::service
