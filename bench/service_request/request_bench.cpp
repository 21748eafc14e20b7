// What large request lines cost `korrin serve`: the seconds to answer a hello carrying a list of
// empty objects, the idle cost of one mesh.release line of one-letter keys (with the bytes the
// reader says it will hold beside the service's peak resident memory), and, when a mesh pair
// is given, how long a cancel written behind five such lines takes to end a running bake.
// Usage: service_request_bench <korrin> [objects, default 800000] [key line MiB, default 60]
//        [low.obj high.obj [bake settings...]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/requests.h"
#include "service/serve_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using kr::service::test::ServeClient;
using json = nlohmann::json;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// VmHWM or VmRSS of the service, in MiB.
double status_mib(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::string(field).size(), nullptr) / 1024.0;
    return 0;
}

std::string objects_line(size_t count) {
    std::string line = R"({"id":1,"op":"hello","x":[)";
    line.reserve(line.size() + 3 * count + 2);
    for (size_t i = 0; i < count; ++i) line += i == 0 ? "{}" : ",{}";
    return line + "]}";
}

std::string keys_line(int64_t id, size_t bytes) {
    std::string line = R"({"id":)" + std::to_string(id) + R"(,"op":"mesh.release","keys":["a")";
    line.reserve(bytes + 8);
    while (line.size() + 4 < bytes) line += R"(,"a")";
    return line + "]}";
}

// The next line that answers request `id` (a reply) or ends job `id` (a final event).
json await(ServeClient& client, int64_t id, bool job_end) {
    for (;;) {
        const std::string text = client.next_line(std::chrono::minutes(10));
        if (text.empty()) {
            std::fprintf(stderr, "the service ended or did not answer\n");
            std::exit(1);
        }
        const json line = json::parse(text, nullptr, false);
        if (line.is_discarded()) continue;
        if (!job_end && line.value("id", int64_t{-1}) == id) return line;
        if (job_end && line.value("job", int64_t{-1}) == id) {
            const std::string event = line.value("event", "");
            if (event == "done" || event == "cancelled" || event == "error") return line;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <korrin> [objects] [key line MiB] [low.obj high.obj [bake settings...]]\n",
                     argv[0]);
        return 2;
    }
    const std::string korrin = argv[1];
    const size_t objects = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 800000;
    const size_t key_bytes = (argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 60) << 20;

    ServeClient client(korrin, {});
    client.send(R"({"id":0,"op":"hello"})");
    await(client, 0, false);

    const std::string hello = objects_line(objects);
    auto t0 = Clock::now();
    client.send(hello);
    const json answer = await(client, 1, false);
    std::printf("hello with %zu empty objects (%.1f MB line): answered in %.2f s (%s)\n", objects,
                hello.size() / 1e6, seconds_since(t0), answer.value("ok", false) ? "ok" : "error");

    const std::string keys = keys_line(2, key_bytes);
    uint64_t need = 0;
    try {
        const kr::service::RequestScan scan = kr::service::scan_request(keys);
        need = scan.tree_bytes + scan.record_bytes;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "scan: %s\n", e.what());
    }
    const double rss_before = status_mib(client.pid(), "VmRSS:");
    t0 = Clock::now();
    client.send(keys);
    const json released = await(client, 2, false);
    const double idle = seconds_since(t0);
    std::printf("one mesh.release line of %.1f MiB (%zu one-letter keys): answered in %.2f s idle (%s)\n",
                keys.size() / 1048576.0, (keys.size() - 40) / 4, idle,
                released.value("ok", false) ? "ok" : released.value("error", "").c_str());
    std::printf("  reading it: stated need %.0f MiB; the service's peak resident memory %.0f MiB (%.0f MiB before)\n",
                need / 1048576.0, status_mib(client.pid(), "VmHWM:"), rss_before);

    if (argc < 6) return 0;
    client.send(std::string(R"({"id":3,"op":"mesh.load_file","key":"low","path":")") + argv[4] + "\"}");
    client.send(std::string(R"({"id":4,"op":"mesh.load_file","key":"high","path":")") + argv[5] + "\"}");
    for (int64_t id : {3, 4}) {
        const json loaded = await(client, id, false);
        if (!loaded.value("ok", false)) {
            std::fprintf(stderr, "load: %s\n", loaded.dump().c_str());
            return 1;
        }
    }
    json settings = json::array();
    for (int i = 6; i < argc; ++i) settings.push_back(argv[i]);
    const json bake = {{"id", 5},         {"op", "bake"},         {"low", {"low"}}, {"high", {"high"}},
                       {"settings", settings}, {"outputs", {{"normal", "/dev/shm/korrin-request-bench.exr"}}}};
    client.send(bake.dump());
    await(client, 5, false);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // well into the bake
    t0 = Clock::now();
    std::thread writer([&] {
        for (int64_t id = 10; id < 15; ++id) client.send(keys_line(id, key_bytes));
        client.send(R"({"id":20,"op":"cancel","job":5})");
    });
    const json end = await(client, 5, true);
    const double delay = seconds_since(t0);
    writer.join();
    std::printf("cancel behind five such lines during a bake: the bake ended (%s) %.2f s after the first line, "
                "%.1fx one line's idle cost\n",
                end.value("event", "").c_str(), delay, delay / idle);
    std::remove("/dev/shm/korrin-request-bench.exr");
    return 0;
}
