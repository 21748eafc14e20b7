/*
 * Turns the command line of the service into a ServeOptions and works out the values that follow
 * from it. Parsing is strict and stops at the first bad word with a UsageError. Fields left at 0
 * or empty mean "not given"; the resolve functions and mesh_cache_cap_bytes turn such zeros into
 * real values later, which is why parsing refuses an explicit 0 for most options.
 */
#include "service/serve_options.h"

#include <algorithm>
#include <cstdlib>

#include "core/error.h"
#include "core/paths.h"

namespace kr::service {
namespace {

const char* const kOptionList =
    " (korrin serve takes only --parent-pid, --threads, --load-threads, --cache-dir, --cache-max-mb and "
    "--memory-budget-mb)";

// A plain run of decimal digits that fits in 64 bits and stays within `bound`: no sign, no
// blank, no other base.
uint64_t parse_count_option(const std::string& option, const std::string& text, uint64_t bound) {
    // Builds the error without throwing it, so every way a value can be bad gives the same
    // message.
    const auto invalid = [&] { return pipeline::UsageError("invalid value for " + option + ": '" + text + "'"); };
    // The loop below would pass an empty text as 0.
    if (text.empty()) throw invalid();
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') throw invalid();
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before the multiplication, which would wrap. After 1844674407370955161 the digit
        // 5 still passes and gives UINT64_MAX; a 6 lowers the limit to 1844674407370955160 and is
        // refused.
        if (value > (UINT64_MAX - digit) / 10) throw invalid();
        value = value * 10 + digit;
    }
    if (value > bound) throw invalid();
    return value;
}

// Low enough for the cast to int in parse_serve_options.
constexpr uint64_t kMaxThreads = 4096;
// At this bound the product with 1048576 is 2^50, so mesh_cache_cap_bytes cannot overflow.
constexpr uint64_t kMaxMegabytes = 1073741824;  // 1 PiB in MiB

}  // namespace

ServeOptions parse_serve_options(const std::vector<std::string>& args) {
    if (args.size() < 2 || args[1] != "serve") throw pipeline::UsageError("serve must be the first argument");
    ServeOptions options;
    bool have_parent = false;
    // An option given twice keeps its last value, though the earlier one must be valid too.
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& option = args[i];
        // Words after the help option are not looked at, but a bad word before it has already
        // thrown.
        if (option == "--help" || option == "-h") {
            options.help = true;
            return options;
        }
        // Checked before the value is looked for, so an unknown last word is reported as unknown
        // and not as missing its value. It also lets the final else below stand for --cache-max-mb
        // alone.
        const bool known = option == "--parent-pid" || option == "--threads" || option == "--load-threads" ||
                           option == "--cache-dir" || option == "--memory-budget-mb" || option == "--cache-max-mb";
        if (!known) throw pipeline::UsageError("unknown serve option " + option + kOptionList);
        if (i + 1 >= args.size()) throw pipeline::UsageError("missing value for " + option);
        // The next word is always the value, even when it looks like an option.
        const std::string& value = args[++i];
        if (option == "--parent-pid") {
            // The bound makes the cast to 32 bits lossless.
            const uint64_t pid = parse_count_option(option, value, UINT32_MAX);
            // A 0 in the field means that no parent is watched, so it cannot be taken from the
            // command line.
            if (pid == 0) throw pipeline::UsageError("invalid value for --parent-pid: '0'");
            options.parent_pid = static_cast<uint32_t>(pid);
            have_parent = true;
        } else if (option == "--threads" || option == "--load-threads") {
            const uint64_t n = parse_count_option(option, value, kMaxThreads);
            // A stored 0 would be read as "not given" and silently replaced by the default.
            if (n == 0) throw pipeline::UsageError(option + " must be at least 1");
            (option == "--threads" ? options.threads : options.load_threads) = static_cast<int>(n);
        } else if (option == "--cache-dir") {
            options.cache_dir = path_from_utf8(value);
        } else if (option == "--memory-budget-mb") {
            // Here 0 is accepted, since it asks for the automatic budget just as leaving the
            // option out does.
            options.memory_budget_mb = parse_count_option(option, value, kMaxMegabytes);
        } else {
            const uint64_t mb = parse_count_option(option, value, kMaxMegabytes);
            if (mb == 0) throw pipeline::UsageError("--cache-max-mb must be at least 1");
            options.cache_max_mb = mb;
        }
    }
    if (!have_parent) throw pipeline::UsageError("korrin serve needs --parent-pid <pid>");
    return options;
}

const std::string& serve_usage_text() {
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid.
    static const std::string text =
        "korrin serve - the resident service for a modelling-tool add-on\n"
        "\n"
        "Usage: korrin serve --parent-pid <pid> [service options]\n"
        "\n"
        "JSON requests on standard input, one per line; one JSON reply or event per line on standard\n"
        "output; diagnostics on standard error, which the client must read or discard. The service\n"
        "ends at the end of its input, after a shutdown request, or about a second after the client\n"
        "process ends.\n"
        "\n"
        "  --parent-pid <pid>         the client's process id (required): the service ends when it\n"
        "                             does, and mesh.load_process reads meshes from no other process\n"
        "  --threads <N>              worker threads (default: the hardware's count less 2, at least 1)\n"
        "  --load-threads <N>         threads of a mesh load; more than --threads is taken as --threads\n"
        "                             (default: --threads)\n"
        "  --cache-dir <path>         keep OBJ loads there as .krc files (default:\n"
        "                             $XDG_CACHE_HOME/korrin/mesh-cache, else ~/.cache/korrin/mesh-cache)\n"
        "  --cache-max-mb <N>         the mesh cache's size cap in MB (default 8192)\n"
        "  --memory-budget-mb <N>     the memory budget of every job that sets none (default 0: automatic)\n"
        "  --help                     show this text\n";
    return text;
}

std::filesystem::path default_cache_dir() {
    const std::filesystem::path folder = user_cache_folder();
    // Appending to an empty folder would give the relative path "mesh-cache", in whatever the
    // current directory is; the empty path is passed on instead.
    return folder.empty() ? folder : folder / "mesh-cache";
}

int resolve_service_threads(int option_threads, unsigned hardware_threads) {
    if (option_threads >= 1) return option_threads;
    // The test comes before the subtraction because the count is unsigned and may be reported as
    // 0, from which taking 2 would wrap. A count of 3 gives 1, 4 gives 2 and 16 gives 14.
    return hardware_threads < 4 ? 1 : static_cast<int>(hardware_threads) - 2;
}

int resolve_load_threads(int option_load_threads, int threads) {
    // `threads` is the already resolved count: with 8 of them, an option of 16 gives 8, 3 gives 3
    // and 0 gives 8.
    return option_load_threads > 0 ? std::min(threads, option_load_threads) : threads;
}

uint64_t mesh_cache_cap_bytes(uint64_t cache_max_mb) {
    // The factors are 64-bit because the default alone, 8192 * 1048576 = 8589934592, does not fit
    // in 32 bits.
    return (cache_max_mb == 0 ? uint64_t(8192) : cache_max_mb) * uint64_t(1048576);
}

}  // namespace kr::service
