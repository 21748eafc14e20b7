// The meshmaps option parser on arbitrary argument lists: byte 0 picks the mode (bit 0 set:
// command line), the rest is split at NUL bytes into arguments. Every refusal is a
// pipeline::UsageError; an accepted request holds only sizes, anti-aliasing and numbers the
// bake can take.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/error.h"
#include "meshmaps/job/job_request.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "meshmaps options: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool command_line = (data[0] & 1) != 0;
    std::vector<std::string> args;
    if (command_line) args = {"korrin", "meshmaps"};
    std::string current;
    // A NUL ends an argument even when nothing precedes it, so two NULs in a row yield an empty
    // argument: after the mode byte, a 0 0 b becomes "a", "" and "b".
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    // The last argument has no NUL after it. It is added even when empty, so input ending in NUL
    // gives a trailing empty argument, while a lone mode byte adds none.
    if (size > 1) args.push_back(current);

    kr::meshmaps_job::Request r;
    try {
        // Parsing starts at index 2 on a command line, past the two words put in above, and at 0
        // for settings. Any exception but UsageError escapes and ends the run as a crash.
        kr::meshmaps_job::parse_options(r, args, command_line ? 2 : 0, command_line);
    } catch (const kr::pipeline::UsageError&) {
        return 0;
    }
    // Help ends the checks early, since such a request need not name any meshes.
    if (r.help) {
        if (!command_line) fail("help accepted in settings-only mode");
        return 0;
    }
    const kr::MeshMapsSettings& s = r.settings;
    if (s.width < 1 || s.width > 16384 || s.height < 1 || s.height > 16384) fail("size out of range");
    if (s.aa != 1 && s.aa != 2 && s.aa != 4 && s.aa != 8) fail("anti-aliasing out of range");
    // Zero passes with any udim; a tile from 1001 to 1999 must also be repeated there.
    if (s.uv_tile != 0 && (s.uv_tile < 1001 || s.uv_tile > 1999 || s.udim != static_cast<int32_t>(s.uv_tile)))
        fail("UV tile out of range or not the UDIM tile");
    const float numbers[] = {s.front,          s.rear,           s.ao_min,          s.ao_max,        s.ao_spread,
                             s.ao_ground_offset, s.thickness_min, s.thickness_max, s.thickness_spread,
                             s.curvature_radius, s.curvature_min, s.curvature_max, s.curvature_multiplier,
                             s.height_divisor, s.bent_min,       s.bent_max,        s.bent_spread};
    for (float f : numbers)
        if (!std::isfinite(f)) fail("a non-finite number was accepted");
    if (!(s.curvature_multiplier >= 0)) fail("negative curvature multiplier");
    // The negated form makes NaN fail, as its comparisons are false. Zero passes apart from the
    // range, but 0.25 fails.
    if (!(r.gpu_batch_ms == 0 || (r.gpu_batch_ms >= 0.5 && r.gpu_batch_ms <= 1000))) fail("batch time out of range");
    if (!(r.gpu_batch_pause_ms >= 0 && r.gpu_batch_pause_ms <= 100)) fail("batch pause out of range");
    if (r.dilation > 256 || r.id_source > 5 || r.id_generator > 2 || r.id_seed > 0xFFFFFFFFu) fail("enumeration out of range");
    // Exactly one source of detail is allowed: the high path must be empty with low_as_high and
    // present without it.
    if (command_line && (r.low_path.empty() || (r.high_path.empty() == !s.low_as_high)))
        fail("a command line without its meshes was accepted");
    if (!r.normal_map_path.empty() && !s.low_as_high) fail("a normal map without --low-as-high was accepted");
    if (!command_line) {
        if (!r.low_path.empty() || !r.report_path.empty() || !r.noise_x_path.empty()) fail("a job option in settings");
        for (int m = 0; m < kr::meshmaps_job::kMapCount; ++m)
            if (r.outputs[m].wanted()) fail("an output in settings");
    }
    return 0;
}
