#include <iostream>
#include <thread>

#include "platform/process_control.h"
#include "service/line_reader.h"
#include "service/service_loop.h"
#include "service/watches.h"

namespace kr::service {
namespace {

// How long the end of the service waits for a line that another thread is writing.
constexpr std::chrono::milliseconds kLineWriteGrace(100);
constexpr int64_t kJobGraceMs = 1000;
constexpr size_t kKeptLineCapacity = size_t(1) << 20;

[[noreturn]] void end_now(ServiceLoop& loop, int code) {
    loop.writer().hold_for_exit(kLineWriteGrace);
    platform::end_process_now(code);
}

void read_requests(std::istream& in, ServiceLoop& loop) {
    LineReader reader(*in.rdbuf());
    reader.before_growth = &ServiceLoop::weigh_line_growth;
    std::string line;
    while (!loop.finished()) {
        const LineReader::Next next = reader.next(line);
        if (next == LineReader::Next::end) return;
        if (next == LineReader::Next::too_long) loop.handle_too_long_line();
        else if (next == LineReader::Next::dropped) loop.handle_dropped_line(reader.dropped_reason(), reader.dropped_start());
        else if (!is_blank_line(line)) loop.handle_line(line);
        // One huge request must not keep its 64 MiB buffer for the life of the service.
        if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
    }
}

}  // namespace

int serve(const ServeOptions& options, std::istream& in, std::ostream& out) {
    ParentWatch parent;
    if (options.parent_pid != 0 && !parent.open(options.parent_pid)) {
        std::cerr << "korrin serve: the parent process " << options.parent_pid << " is not running\n" << std::flush;
        return 2;
    }
    // Held by pointer: on the paths that end the process at once it is never destroyed.
    auto loop = std::make_unique<ServiceLoop>(options, out, std::thread::hardware_concurrency());
    ServiceLoop& l = *loop;
    parent.start(
        [&l] {
            l.cancel_all_jobs();
            l.release_before_end();
            l.normal_worker().wait_idle(kJobGraceMs);
        },
        [&l] { end_now(l, 0); });
    LowMemoryWatch low_memory;
    low_memory.start([&l] { l.on_low_memory(); });

    read_requests(in, l);

    const bool failed = l.writer().failed();
    parent.stop();
    low_memory.stop();
    if (!l.shut_down()) {
        l.cancel_all_jobs();
        if (options.fast_exit) {
            l.release_before_end();
            l.normal_worker().wait_idle(kJobGraceMs);
            end_now(l, failed ? 1 : 0);
        }
    }
    l.stop_workers(failed);
    return failed ? 1 : 0;
}

}  // namespace kr::service
