// The Normal bake's option parser on arbitrary argument lists, in both its forms: byte 0 picks
// the command line (odd) or the service's settings (even); the rest is split at NUL bytes into
// arguments. Every refusal is a pipeline::UsageError, or a kr::Error for an argument that is not
// valid UTF-8; settings accept neither a file option nor --help, and an accepted command line
// names its files.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/error.h"
#include "pipeline/pipeline_options.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "normal bake options: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool command_line = (data[0] & 1) != 0;
    std::vector<std::string> words;
    if (command_line) words.push_back("korrin");
    std::string current;
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 1) words.push_back(current);

    kr::pipeline::Options o;
    try {
        o = command_line ? kr::pipeline::parse_command_line(words) : kr::pipeline::parse_settings(words);
    } catch (const kr::pipeline::UsageError&) {
        return 0;
    } catch (const kr::Error&) {
        return 0;
    }
    if (o.help) {
        if (!command_line) fail("help accepted in settings");
        return 0;
    }
    if (!command_line && (!o.low.empty() || !o.high.empty() || !o.out_normal.empty() || !o.report.empty() ||
                          !o.preview.empty() || !o.cache_dir.empty()))
        fail("a file option in settings");
    if (command_line && (o.low.empty() || o.high.empty() || o.out_normal.empty())) fail("a command without its files");
    return 0;
}
