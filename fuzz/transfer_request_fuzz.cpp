// The transfer's option parser on arbitrary argument lists, in both its forms: the first byte
// picks the command line (odd) or the service (even); the rest is the list, one argument per
// line, NUL bytes and invalid UTF-8 included. A refusal is a pipeline::UsageError; an accepted
// request must be consistent. Every argument is also read as a section path.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/error.h"
#include "transfer/request.h"
#include "transfer/texture_store.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "accepted request: %s\n", what);
    std::abort();
}

void check(const kr::transfer_job::Request& r, bool command_line) {
    if (r.help) {
        if (!command_line) fail("--help in the service form");
        return;
    }
    const kr::transfer::Settings& s = r.settings;
    if (r.mode != "uv2uv" && r.mode != "m2m") fail("mode");
    if (r.backend != "auto" && r.backend != "gpu" && r.backend != "cpu") fail("backend");
    if (r.outputs.empty()) fail("no outputs");
    for (const auto& out : r.outputs)
        if (out.textures.empty()) fail("an output without textures");
    if (s.width < 1 || s.width > 16384 || s.height < 1 || s.height > 16384) fail("size");
    if (s.aa != 1 && s.aa != 2 && s.aa != 4 && s.aa != 8) fail("aa");
    if (s.snap < -1 || s.snap > 16 || s.dilation < 0 || s.dilation > 256) fail("snap or dilation");
    if (s.udim < 1001 || s.udim > 1100) fail("udim");
    if (!(s.front >= 0.0f) || !(s.rear >= 0.0f)) fail("distances");
    if (s.keep_hits != !r.dump_hits.empty()) fail("keep_hits");
    if (!command_line && (!r.target.empty() || !r.high.empty() || !r.source_uvs.empty() || !r.report.empty()))
        fail("a file option in the service form");
    if (command_line && r.target.empty()) fail("no target");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool command_line = (data[0] & 1) != 0;
    std::vector<std::string> args;
    std::string current;
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == '\n') {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    args.push_back(current);

    kr::transfer_job::Request request;
    try {
        kr::transfer_job::parse_request(request, args, 0, command_line);
        check(request, command_line);
    } catch (const kr::pipeline::UsageError&) {
    }
    for (const std::string& arg : args) {
        try {
            const auto section = kr::transfer_job::parse_shm_texture(arg);
            if (section && (section->size == 0 || arg.compare(0, 4, "shm:") != 0)) fail("section text");
        } catch (const kr::pipeline::UsageError&) {
        }
    }
    return 0;
}
