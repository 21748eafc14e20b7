#pragma once
// What `korrin serve` is started with, and the values the service derives from it once.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kr::service {

struct ServeOptions {
    uint32_t parent_pid = 0;  // required on the command line; 0 starts no parent watch
    int threads = 0;          // 0: the hardware's count less 2 (resolve_service_threads)
    int load_threads = 0;     // 0: as many as `threads`
    std::filesystem::path cache_dir;  // empty: default_cache_dir()
    uint64_t memory_budget_mb = 0;    // 0: automatic
    uint64_t cache_max_mb = 0;        // 0: 8192 MiB
    bool fast_exit = false;           // end the process at the end of input without unwinding
    bool help = false;                // --help or -h: print serve_usage_text() and start nothing
};

// Reads the whole argument list (args[0] the program, args[1] "serve"). Throws
// pipeline::UsageError with the option's message; `fast_exit` stays false. --help or -h in
// place of an option ends the parsing with `help` set, --parent-pid no longer required.
ServeOptions parse_serve_options(const std::vector<std::string>& args);

// What `korrin serve --help` prints.
const std::string& serve_usage_text();

// The mesh-cache folder when --cache-dir is not given: $XDG_CACHE_HOME/korrin/mesh-cache, else
// $HOME/.cache/korrin/mesh-cache; empty (no mesh cache) when neither variable helps.
std::filesystem::path default_cache_dir();

// The worker thread count: the option when at least 1, else the hardware's count less 2,
// and 1 when the hardware reports fewer than 4.
int resolve_service_threads(int option_threads, unsigned hardware_threads);
// The load thread count: the option when above 0, never more than `threads`.
int resolve_load_threads(int option_load_threads, int threads);

// The mesh cache's size cap in bytes: --cache-max-mb, or 8 GiB when it is 0.
uint64_t mesh_cache_cap_bytes(uint64_t cache_max_mb);

}  // namespace kr::service
