// `korrin serve`'s option parser on arbitrary argument lists: one argument per line after
// "korrin serve", NUL bytes and invalid UTF-8 included. A refusal is a pipeline::UsageError;
// accepted options must lie within their ranges, with a parent process unless --help was asked.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/error.h"
#include "service/serve_options.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "accepted options: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args{"korrin", "serve"};
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (!current.empty()) args.push_back(current);
    try {
        const kr::service::ServeOptions o = kr::service::parse_serve_options(args);
        // --help ends the parsing before --parent-pid is required.
        if (o.parent_pid == 0 && !o.help) fail("parent pid 0");
        if (o.threads < 0 || o.threads > 4096 || o.load_threads < 0 || o.load_threads > 4096) fail("thread count");
        if (o.memory_budget_mb > 1073741824 || o.cache_max_mb > 1073741824) fail("megabytes");
        if (o.fast_exit) fail("fast exit set by the parser");
    } catch (const kr::pipeline::UsageError& e) {
        if (std::string(e.what()).empty()) fail("empty refusal");
    }
    return 0;
}
