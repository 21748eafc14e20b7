#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/memory_budget.h"
#include "platform/allocation_guard.h"
#include "platform/os.h"

namespace kr {
namespace {

struct ParallelJob {
    const std::function<void(int)>* body = nullptr;
    int count = 0;
    int max_helpers = 0;
    int active = 0;  // guarded by the pool mutex
    std::atomic<int> next{0};
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::exception_ptr exception;

    bool has_work() const {
        return !done.load() && next.load() < count;
    }

    void run() {
        for (;;) {
            if (done.load()) return;
            const int i = next.fetch_add(1);
            if (i >= count) return;
            try {
                (*body)(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!exception) exception = std::current_exception();
                done.store(true);
                return;
            }
        }
    }
};

class ThreadPool {
public:
    // A thread that cannot be started (the address-space limit or the thread limit reached)
    // stops the threads that did start and fails as running out of memory: a pool whose
    // destructor met running threads would end the process instead.
    explicit ThreadPool(int thread_count) {
        try {
            for (int i = 0; i < thread_count; ++i) threads_.emplace_back([this] { worker(); });
        } catch (const std::system_error& e) {
            stop_started_threads();
            throw OutOfMemory(0, "cannot start a worker thread (" + std::string(e.what()) + "); " + memory_room_note(),
                              0, 0);
        } catch (...) {
            stop_started_threads();
            throw;
        }
    }

    int size() const { return static_cast<int>(threads_.size()); }

    void post(ParallelJob* job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(job);
        }
        work_.notify_all();
    }

    // Removes the job so no further helper joins it, then waits for the helpers inside it.
    void retire(ParallelJob* job) {
        std::unique_lock<std::mutex> lock(mutex_);
        jobs_.erase(std::find(jobs_.begin(), jobs_.end(), job));
        finished_.wait(lock, [job] { return job->active == 0; });
    }

private:
    void stop_started_threads() noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

    void worker() {
        const platform::GuardedThread guarded;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (stopping_) return;
            ParallelJob* job = nullptr;
            for (ParallelJob* candidate : jobs_) {
                if (candidate->active < candidate->max_helpers && candidate->has_work()) {
                    job = candidate;
                    break;
                }
            }
            if (!job) {
                work_.wait(lock);
                continue;
            }
            ++job->active;
            lock.unlock();
            job->run();
            lock.lock();
            if (--job->active == 0) finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable finished_;
    std::vector<ParallelJob*> jobs_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;  // guarded by mutex_; set only when the pool could not be started
};

int hardware_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

std::atomic<bool> g_pool_started{false};

// Created on first use and never destroyed: a loop still running while static objects are
// destroyed at exit must not find its mutex or threads gone.
ThreadPool& pool() {
    static ThreadPool* instance = [] {
        ThreadPool* started = new ThreadPool(std::max(hardware_threads(), 1) - 1);
        g_pool_started.store(true);
        return started;
    }();
    return *instance;
}

}  // namespace

int resolve_thread_count(int threads) {
    return threads > 0 ? threads : hardware_threads();
}

uint64_t pool_start_bytes() {
    // What starting the threads adds to the memory a cgroup is charged grows with the CPUs they
    // run on, not with the threads: the kernel charges a group's pages in batches it keeps for
    // each CPU (256 KiB). Measured for the seven threads of an eight-CPU machine, each kept busy
    // at once: 1.5 to 1.75 MiB on all eight CPUs, 0.75 to 1.0 pinned to four, 0.4 to 0.5 to two.
    constexpr uint64_t kCpuStartBytes = uint64_t(256) << 10;
    if (g_pool_started.load()) return 0;
    const int threads = hardware_threads() - 1, cpus = platform::usable_cpu_count();
    return kCpuStartBytes * static_cast<uint64_t>(cpus > 0 ? std::min(threads, cpus) : threads);
}

void parallel_for(int count, int threads, const std::function<void(int)>& body) {
    if (count <= 0) return;
    ParallelJob job;
    job.body = &body;
    job.count = count;
    const int workers = std::min(count, resolve_thread_count(threads));
    bool posted = false;
    if (workers > 1) {
        ThreadPool& p = pool();
        job.max_helpers = std::min(p.size(), workers - 1);
        if (job.max_helpers > 0) {
            p.post(&job);
            posted = true;
            job.run();
            p.retire(&job);
        }
    }
    if (!posted) job.run();
    if (job.exception) std::rethrow_exception(job.exception);
}

}  // namespace kr
