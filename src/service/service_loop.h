#pragma once
// The reading side of the service: one request line at a time, answered on the reading thread
// (hello, cancel, mesh.release, memory.estimate, cache.status, shutdown and every malformed
// request) or posted to the normal worker in arrival order. serve() wraps it with the watches
// and the end of the service; tests drive it directly.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "service/line_writer.h"
#include "service/requests.h"
#include "service/serve_options.h"
#include "service/service_state.h"
#include "service/worker.h"

namespace kr::service {

// The bytes that posted requests may hold (each charged with the larger of its line and what its
// record holds, until its task has run or was dropped) before further ones are refused.
inline constexpr uint64_t kMaxQueuedRequestBytes = uint64_t{256} << 20;

class ServiceLoop {
public:
    // Fills the service state and starts the background worker, then the normal worker.
    ServiceLoop(const ServeOptions& options, std::ostream& out, unsigned hardware_threads,
                uint64_t queued_limit = kMaxQueuedRequestBytes);
    ServiceLoop(const ServiceLoop&) = delete;
    ServiceLoop& operator=(const ServiceLoop&) = delete;
    ~ServiceLoop();

    // Handles one framed request line; every fault is answered with an error reply. A request
    // for the normal worker that would take the queued requests past their limit is refused at
    // once with a "queue_full" error and nothing is queued (one alone always passes); requests
    // answered here (hello, cancel, shutdown, ...) are acted on whatever the queue holds.
    void handle_line(std::string_view line);
    // Answers a line that passed the length limit.
    void handle_too_long_line();
    // Weighs the growth of a line's buffer to `bytes` while it is read, before any request is
    // read from it: a BudgetRefused when the room does not hold it.
    static void weigh_line_growth(size_t bytes);
    // Answers a line dropped while it was read for lack of memory (`reason`: the refusal, or the
    // allocation that failed), with the id its first bytes give.
    void handle_dropped_line(std::exception_ptr reason, std::string_view start);
    // The loop reads no further line after shutdown or a failed write.
    bool finished() const { return shut_down_ || writer_.failed(); }
    bool shut_down() const { return shut_down_; }

    // Sets every job's cancel flag, removes the jobs that have not started and writes their
    // "cancelled" events in ascending id order.
    void cancel_all_jobs();
    // Before the process ends at once: posts to the normal worker, after the jobs it holds, the
    // release of every cache, whose GPU contexts note the shaders they compiled as they go (a
    // context never destroyed leaves Mesa's cache filled and korrin's note without it, and every
    // later service counts those shaders compiled from nothing).
    void release_before_end();
    // The low-memory watch's callback: posts one release task while the service is idle and
    // holds something to release.
    void on_low_memory();
    // Stops the normal worker, then the background worker (dropping their queues when asked).
    void stop_workers(bool discard);

    Service& service() { return service_; }
    Worker& normal_worker() { return normal_; }
    LineWriter& writer() { return writer_; }

private:
    // Before the request is built: for a posted one, room in the queue for the bound of what it
    // will hold ("queue_full" otherwise), and for any request the memory its value tree and
    // record take (an "out_of_memory" error otherwise). False once the refusal is written.
    bool admit(const RequestScan& scan);
    // Takes room in the queue for the request being handled, which admit found.
    void reserve_queue_room(const Request& request);
    // Posts the task of the request being handled: charged to the queue with the room it took
    // until the task starts, and that memory noted beside the promises until the task is
    // destroyed, run or dropped. While it runs, the caches but those it uses (`in_use`) go before
    // its work is refused for memory.
    void post_request(std::function<void()> task, CacheUse in_use = CacheUse::none);
    void release_queued(uint64_t bytes);
    void leave_queue(uint64_t bytes);
    void dispatch(Request& request);
    void write(const std::string& line) { writer_.write_line(line); }
    // hello: the reply built by the first hello that may probe the GPU, then its id put in front.
    void hello(const Request& request);
    void register_job(Request& request);
    void cancel(const Request& request, const Cancel& c);
    void release_meshes(const Request& request, const MeshRelease& r);
    void shutdown(const Request& request);
    void release_for_low_memory();

    ServeOptions options_;
    Service service_;
    LineWriter writer_;
    // Declared before the workers, whose dropped tasks give their bytes back.
    std::mutex queued_mutex_;
    uint64_t queued_bytes_ = 0;
    const uint64_t queued_limit_;
    uint64_t line_bytes_ = 0;      // of the request being handled
    uint64_t reserved_bytes_ = 0;  // the room it took and has not yet handed to its task
    Worker background_;  // started first, stopped last
    Worker normal_;
    std::atomic<bool> release_task_queued_{false};
    std::string hello_tail_;  // the hello reply after its id, once the first hello built it
    bool shut_down_ = false;
};

// The whole life of `korrin serve`: opens the client process (exit code 2 when it is not
// running), starts the workers and watches, reads requests until the end of input, shutdown or
// a failed write, and returns 0, or 1 after a failed write. With `fast_exit` the end of input
// ends the process from here, after at most about a second for the running job.
int serve(const ServeOptions& options, std::istream& in, std::ostream& out);

}  // namespace kr::service
