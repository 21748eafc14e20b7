/*
 * Turns a meshmaps argument list, from the command line or from a bare settings list, into one
 * Request. parse_options walks the arguments, looks each one up in the option table and lets that
 * entry's handler write its field, so handlers see one option at a time. finish then runs once,
 * because it weighs options against each other and derives fields such as height and
 * gpu_resident_auto from them. The remaining functions take the parsed request or the outputs and
 * answer what has to be known before baking. Bad input ends in a pipeline::UsageError whose text
 * names the option or path at fault.
 */
#include "meshmaps/job/job_request.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/paths.h"
#include "image/image_format_names.h"

namespace kr::meshmaps_job {
namespace {

using Option = const std::string&;
using Value = const std::string&;

// The suffix is joined directly to the option name, so each suffix brings its own leading space.
// Being noreturn lets choose end in a call to it without a return value.
[[noreturn]] void refuse(Option option, const char* suffix) { throw pipeline::UsageError(option + suffix); }

// One decimal number within single-precision range: optional minus sign, digits with an
// optional fraction and exponent; no plus sign, spaces or hexadecimal. Infinities and NaN
// would become NaN ray origins and directions, so they are refused.
float parse_number(Option option, Value value) {
    // Stays 0 when from_chars fails, so f means nothing until the checks below have passed.
    float f = 0;
    const char* end = value.data() + value.size();
    // from_chars ignores the locale, so the decimal separator is a point on every machine.
    const auto r = std::from_chars(value.data(), end, f, std::chars_format::general);
    // The end pointer test refuses trailing text such as "1.5mm", of which from_chars would read
    // only the 1.5. A number beyond float range, such as 1e60, fails here as well through its
    // error code, with the same message.
    if (value.empty() || r.ec != std::errc() || r.ptr != end) refuse(option, " needs a number");
    // This needs its own test, as from_chars reads the words "inf" and "nan" successfully.
    if (!std::isfinite(f)) refuse(option, " needs a finite number");
    return f;
}

// Whether a well-formed decimal number that lies beyond single-precision range lies beyond it by
// its size rather than by its smallness: the power of ten of its first non-zero digit, with the
// exponent added (saturated, as it may have any number of digits), is 0 or more. Everything
// beyond the range is either above 3.4e38 or below 1.5e-45 in magnitude, so weighing it against 1
// tells the two apart.
bool beyond_float_by_size(std::string_view v) {
    // The text must be non-empty and already accepted as a number by from_chars; the unguarded
    // front() here and on the exponent digits below rely on that.
    if (v.front() == '-') v.remove_prefix(1);
    // Without an exponent e is npos, and substr then takes the whole text as the mantissa.
    const size_t e = v.find_first_of("eE");
    const std::string_view mantissa = v.substr(0, e);
    // A mantissa without a point counts as having it after its last digit, so "12" has its point
    // at 2.
    const size_t point = std::min(mantissa.find('.'), mantissa.size());
    const size_t first = mantissa.find_first_of("123456789");
    // Without this exit first would be npos and the subtraction below would be meaningless. A zero
    // mantissa is zero whatever its exponent, so it is not large.
    if (first == std::string_view::npos) return false;
    // The power of ten of the first non-zero digit. In "1234.5" the point is at 4 and the digit at
    // 0, giving 3; in "0.001" the point is at 1 and the digit at 4, giving -3. The point itself
    // takes up one position, which is why only the first case subtracts 1.
    long long order = first < point ? static_cast<long long>(point - first) - 1
                                    : -static_cast<long long>(first - point);
    if (e != std::string_view::npos) {
        std::string_view digits = v.substr(e + 1);
        const bool negative = digits.front() == '-';
        if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
        // Gathered by hand because the exponent may be too long for any integer type. The cap of
        // 1e17 keeps the next step, at most 1e18 + 9, within long long.
        long long exponent = 0;
        for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 100'000'000'000'000'000LL);
        order += negative ? -exponent : exponent;
    }
    // For "0.0001e50" the mantissa gives -4 and the exponent adds 50, so 46 means large. For
    // "5e-60" the sum is -60, so the number is tiny.
    return order >= 0;
}

// A spread is any finite number of degrees, which the bake clamps to 0..180. A decimal number
// beyond single-precision range has no float to carry it there, so it is clamped here: to 180
// when it is that large, to 0 when it is negative or smaller than the smallest float.
float parse_spread(Option option, Value value) {
    // This first reading only picks out the out-of-range case; its value is dropped and
    // parse_number reads the text again.
    float f = 0;
    const char* end = value.data() + value.size();
    const auto r = std::from_chars(value.data(), end, f, std::chars_format::general);
    // The end pointer test leaves "1e50x" to parse_number, which refuses it. Of the well-formed
    // ones, 1e50 becomes 180 while 1e-60 and -1e50 become 0. The sign is tested first, so a
    // negative number never reaches beyond_float_by_size.
    if (r.ec == std::errc::result_out_of_range && r.ptr == end)
        return value.front() != '-' && beyond_float_by_size(value) ? 180.0f : 0.0f;
    // Yields in-range values unchanged, 270 or -5 included, and supplies the error messages for
    // everything that is not a finite number.
    return parse_number(option, value);
}

// Reads a whole decimal int32. "-5" passes, so callers that need a range check it themselves;
// "+5", "5.0", an empty value and 2147483648, one above the largest int32, are refused.
int32_t parse_integer(Option option, Value value) {
    int32_t n = 0;
    const char* end = value.data() + value.size();
    const auto r = std::from_chars(value.data(), end, n, 10);
    if (value.empty() || r.ec != std::errc() || r.ptr != end) refuse(option, " needs an integer");
    return n;
}

// The index of `value` among `words`, else option + suffix.
uint32_t choose(Option option, Value value, std::initializer_list<std::string_view> words, const char* suffix) {
    // The position in the list is the result, and callers store it as the setting's value.
    // Reordering the words of a call therefore changes what the setting means, not just its
    // message. The comparison is exact and case-sensitive.
    uint32_t i = 0;
    for (std::string_view w : words) {
        if (value == w) return i;
        ++i;
    }
    refuse(option, suffix);
}

// Gives 0 for uniform and 1 for cosine.
uint32_t parse_distribution(Option o, Value v) {
    return choose(o, v, {"uniform", "cosine"}, " takes uniform or cosine");
}
// Gives 0 for always and 1 for same-name; the self-occlusion options and
// --curvature-self-intersection share it.
uint32_t parse_match_rule(Option o, Value v) {
    return choose(o, v, {"always", "same-name"}, " takes always or same-name");
}
// "off" comes first so that "on" has index 1.
bool parse_on_off(Option o, Value v) { return choose(o, v, {"off", "on"}, " takes on or off") == 1; }

uint32_t parse_id_source(Option o, Value v) {
    static const char* const kSuffix =
        " takes object, polygroup, material, mesh-island, vertex-color, mesh-id or submesh";
    // Maps each accepted spelling to its source number and runs parallel to the word list below:
    // the three vertex spellings give 0, material 1, mesh-id and polygroup 2, submesh 3, object 4
    // and both mesh-island spellings 5. A new spelling needs an entry at the same position in both
    // lists, or the ones after it shift to a wrong source.
    static const uint32_t kSources[] = {0, 0, 0, 1, 2, 2, 3, 4, 5, 5};
    return kSources[choose(o, v,
                           {"vertex", "vertex-color", "vertex_color", "material", "mesh-id", "polygroup", "submesh",
                            "object", "mesh-island", "mesh_island"},
                           kSuffix)];
}

// Ray counts keep the integer's bit pattern: the bake's validation refuses what is not 1 to 1000.
uint32_t parse_count(Option o, Value v) { return static_cast<uint32_t>(parse_integer(o, v)); }

using Handler = void (*)(Request&, Option, Value);

// One row of the option table. The handler is a plain function pointer, so its lambda cannot
// capture anything and has only the request to write to.
struct Entry {
    const char* name;
    // Decides whether parse_options consumes the next argument. A handler whose entry has false
    // here receives an empty value.
    bool takes_value;
    Handler handler;
};

// The settings block of the request; keeps the option table on one line per option.
MeshMapsSettings& S(Request& r) { return r.settings; }

// Every option of the meshmaps vocabulary. Later occurrences overwrite earlier ones;
// --raster-material appends.
const Entry kOptions[] = {
    // Flags.
    {"--low-as-high", false, [](Request& r, Option, Value) { S(r).low_as_high = 1; }},
    {"--gpu-exact", false, [](Request& r, Option, Value) { S(r).gpu_exact = 1; }},
    {"--gpu-primary", false, [](Request& r, Option, Value) { S(r).gpu_primary = 1; }},
    {"--gpu-compact", false, [](Request& r, Option, Value) { S(r).gpu_compact = 1; }},
    {"--gpu-resident", false, [](Request& r, Option, Value) { S(r).gpu_compact = S(r).gpu_resident = 1; }},
    {"--gpu-resident-check", false,
     [](Request& r, Option, Value) { S(r).gpu_compact = S(r).gpu_resident = S(r).gpu_resident_check = 1; }},
    {"--no-gpu-resident", false, [](Request& r, Option, Value) { r.no_gpu_resident = 1; }},
    {"--absolute-distances", false, [](Request& r, Option, Value) { S(r).relative_scale = 0; }},
    {"--no-average-normals", false, [](Request& r, Option, Value) { S(r).average_normals = 0; }},
    {"--keep-backface", false, [](Request& r, Option, Value) { S(r).ignore_backface = 0; }},
    {"--ao-absolute", false, [](Request& r, Option, Value) { S(r).ao_relative = 0; }},
    {"--thickness-absolute", false, [](Request& r, Option, Value) { S(r).thickness_relative = 0; }},
    {"--curvature-absolute", false, [](Request& r, Option, Value) { S(r).curvature_relative = 0; }},
    {"--bent-absolute", false, [](Request& r, Option, Value) { S(r).bent_relative = 0; }},
    {"--noise-flip-y", false, [](Request& r, Option, Value) { r.noise_flip_y = 1; }},

    // Files.
    {"--low", true, [](Request& r, Option, Value v) { r.low_path = path_from_utf8(v); }},
    {"--high", true, [](Request& r, Option, Value v) { r.high_path = path_from_utf8(v); }},
    {"--normal-map", true, [](Request& r, Option, Value v) { r.normal_map_path = path_from_utf8(v); }},
    {"--report", true, [](Request& r, Option, Value v) { r.report_path = path_from_utf8(v); }},
    {"--cache-dir", true, [](Request& r, Option, Value v) { r.cache_dir = path_from_utf8(v); }},
    {"--noise", true, [](Request& r, Option, Value v) { r.noise_path = path_from_utf8(v); }},
    {"--noise-x", true, [](Request& r, Option, Value v) { r.noise_x_path = path_from_utf8(v); }},
    {"--out-opacity", true, [](Request& r, Option, Value v) { r.outputs[kOpacity].path = path_from_utf8(v); }},
    {"--out-ao", true, [](Request& r, Option, Value v) { r.outputs[kAo].path = path_from_utf8(v); }},
    {"--out-thickness", true, [](Request& r, Option, Value v) { r.outputs[kThickness].path = path_from_utf8(v); }},
    {"--out-curvature", true, [](Request& r, Option, Value v) { r.outputs[kCurvature].path = path_from_utf8(v); }},
    {"--out-height", true, [](Request& r, Option, Value v) { r.outputs[kHeight].path = path_from_utf8(v); }},
    {"--out-world-normal", true, [](Request& r, Option, Value v) { r.outputs[kWorldNormal].path = path_from_utf8(v); }},
    {"--out-id", true, [](Request& r, Option, Value v) { r.outputs[kId].path = path_from_utf8(v); }},
    {"--out-position", true, [](Request& r, Option, Value v) { r.outputs[kPosition].path = path_from_utf8(v); }},
    {"--out-bent-normals", true, [](Request& r, Option, Value v) { r.outputs[kBentNormals].path = path_from_utf8(v); }},
    {"--out-raw", true, [](Request& r, Option, Value v) { r.outputs[kRaw].path = path_from_utf8(v); }},

    // Raster, rays and the GPU. The low-mesh preparation's limits are checked here, so a bad
    // size or anti-aliasing fails before any mesh is read.
    {"--size", true,
     [](Request& r, Option o, Value v) {
         // A stored size is at least 1, which lets finish take a size of 0 or less as --size not
         // given.
         r.size = parse_integer(o, v);
         if (r.size < 1 || r.size > 16384) refuse(o, " takes 1 to 16384");
     }},
    {"--height-px", true,
     [](Request& r, Option o, Value v) {
         r.height_px = parse_integer(o, v);
         // There is no lower limit, because finish replaces a height of 0 or less by the size,
         // which makes the map square.
         if (r.height_px > 16384) refuse(o, " takes at most 16384");
     }},
    {"--antialias", true,
     [](Request& r, Option o, Value v) {
         const int32_t aa = parse_integer(o, v);
         if (aa != 1 && aa != 2 && aa != 4 && aa != 8) refuse(o, " takes 1, 2, 4 or 8");
         S(r).aa = aa;
     }},
    {"--threads", true, [](Request& r, Option o, Value v) { S(r).threads = parse_integer(o, v); }},
    {"--front", true, [](Request& r, Option o, Value v) { S(r).front = parse_number(o, v); }},
    {"--rear", true, [](Request& r, Option o, Value v) { S(r).rear = parse_number(o, v); }},
    {"--normal-format", true,
     [](Request& r, Option o, Value v) {
         // One option sets both fields to the same index, 0 for opengl and 1 for directx, so they
         // cannot be set apart from here.
         S(r).normal_format = choose(o, v, {"opengl", "directx"}, " takes opengl or directx");
         S(r).normal_map_directx = static_cast<uint8_t>(S(r).normal_format);
     }},
    {"--tangent-space", true,
     [](Request& r, Option o, Value v) {
         S(r).tangent_space = choose(o, v, {"per-fragment", "per-vertex"}, " takes per-fragment or per-vertex");
     }},
    {"--curvature-method", true,
     [](Request& r, Option o, Value v) {
         // normal-map gives 1, and finish then insists on --normal-map and --low-as-high.
         S(r).curvature_from_normal_map =
             static_cast<uint8_t>(choose(o, v, {"mesh", "normal-map"}, " takes mesh or normal-map"));
     }},
    {"--match", true,
     [](Request& r, Option o, Value v) {
         const uint32_t m = choose(o, v, {"always", "name", "objects"}, " takes always, name or objects");
         // Both fields are written for every word, so a later --match fully replaces an earlier
         // one: always gives 0 and 0, name gives 1 and 0, objects gives 1 and 1.
         S(r).match_by_name = m != 0;
         S(r).match_objects = m == 2;
     }},
    {"--low-suffix", true, [](Request& r, Option, Value v) { S(r).low_suffix = v; }},
    {"--high-suffix", true, [](Request& r, Option, Value v) { S(r).high_suffix = v; }},
    {"--raster-material", true, [](Request& r, Option, Value v) { S(r).raster_materials.push_back(v); }},
    {"--uv-tile", true,
     [](Request& r, Option o, Value v) {
         const int32_t tile = parse_integer(o, v);
         // The range also keeps 0 out, which finish reads as no tile chosen.
         if (tile < 1001 || tile > 1999) refuse(o, " takes 1001 to 1999");
         S(r).uv_tile = static_cast<uint32_t>(tile);
     }},
    {"--backend", true,
     [](Request& r, Option o, Value v) {
         r.backend_gpu = static_cast<uint8_t>(choose(o, v, {"cpu", "gpu"}, " takes cpu or gpu"));
     }},
    {"--gpu-failure-policy", true,
     [](Request& r, Option o, Value v) {
         // The index is the policy number. fallback must stay 0, the value for which
         // gpu_evaluator_options allows batches to shrink when GPU memory runs out.
         r.gpu_failure_policy = choose(o, v, {"fallback", "fail-fast", "retry-then-fail"},
                                       " takes fallback, fail-fast or retry-then-fail");
     }},
    {"--gpu-batch-ms", true,
     [](Request& r, Option o, Value v) {
         const float ms = parse_number(o, v);
         // The lower limit keeps the value above 0; gpu_evaluator_options would pass over 0 or
         // less and take a default instead.
         if (!(ms >= 0.5f && ms <= 1000.0f)) refuse(o, " takes 0.5 to 1000 milliseconds");
         r.gpu_batch_ms = ms;
     }},
    {"--gpu-batch-pause-ms", true,
     [](Request& r, Option o, Value v) {
         const float ms = parse_number(o, v);
         if (!(ms >= 0.0f && ms <= 100.0f)) refuse(o, " takes 0 to 100 milliseconds");
         r.gpu_batch_pause_ms = ms;
     }},
    {"--gpu-wait-limit-ms", true,
     [](Request& r, Option o, Value v) {
         const int32_t ms = parse_integer(o, v);
         // Tested while still signed: cast to uint64_t, -1 would become a wait of about 1.8e19
         // milliseconds.
         if (ms < 0) refuse(o, " takes 0 or more milliseconds");
         r.gpu_wait_limit_ms = static_cast<uint64_t>(ms);
     }},
    {"--world-normal-up", true,
     [](Request& r, Option o, Value v) {
         r.world_normal_up_y = static_cast<uint8_t>(choose(o, v, {"z", "y"}, " takes z or y"));
     }},
    {"--dilation", true,
     [](Request& r, Option o, Value v) {
         const int32_t rings = parse_integer(o, v);
         // Negative counts have to go before the cast, which would turn -1 into 4294967295 rings.
         if (rings < 0 || rings > 256) refuse(o, " takes 0 to 256");
         r.dilation = static_cast<uint32_t>(rings);
     }},
    {"--memory-budget-mb", true,
     [](Request& r, Option o, Value v) {
         const int32_t mb = parse_integer(o, v);
         if (mb < 0) refuse(o, " takes 0 (automatic) or more");
         r.memory_budget_mb = static_cast<uint64_t>(mb);
         // Tells an explicit 0, which asks for the automatic budget, apart from the option not
         // being given.
         r.memory_budget_set = 1;
     }},
    {"--id-source", true, [](Request& r, Option o, Value v) { r.id_source = parse_id_source(o, v); }},
    {"--id-generator", true,
     [](Request& r, Option o, Value v) {
         r.id_generator = choose(o, v, {"random", "hue", "gray"}, " takes random, hue or gray");
     }},
    {"--id-seed", true,
     [](Request& r, Option o, Value v) { r.id_seed = static_cast<uint32_t>(parse_integer(o, v)); }},

    // The map blocks.
    {"--ao-rays", true, [](Request& r, Option o, Value v) { S(r).ao_rays = parse_count(o, v); }},
    {"--thickness-rays", true,
     [](Request& r, Option o, Value v) { S(r).thickness_rays = parse_count(o, v); }},
    {"--curvature-rays", true,
     [](Request& r, Option o, Value v) { S(r).curvature_rays = parse_count(o, v); }},
    {"--bent-rays", true, [](Request& r, Option o, Value v) { S(r).bent_rays = parse_count(o, v); }},
    {"--ao-min", true, [](Request& r, Option o, Value v) { S(r).ao_min = parse_number(o, v); }},
    {"--ao-max", true, [](Request& r, Option o, Value v) { S(r).ao_max = parse_number(o, v); }},
    {"--thickness-min", true, [](Request& r, Option o, Value v) { S(r).thickness_min = parse_number(o, v); }},
    {"--thickness-max", true, [](Request& r, Option o, Value v) { S(r).thickness_max = parse_number(o, v); }},
    {"--bent-min", true, [](Request& r, Option o, Value v) { S(r).bent_min = parse_number(o, v); }},
    {"--bent-max", true, [](Request& r, Option o, Value v) { S(r).bent_max = parse_number(o, v); }},
    {"--ao-spread", true, [](Request& r, Option o, Value v) { S(r).ao_spread = parse_spread(o, v); }},
    {"--thickness-spread", true, [](Request& r, Option o, Value v) { S(r).thickness_spread = parse_spread(o, v); }},
    {"--bent-spread", true, [](Request& r, Option o, Value v) { S(r).bent_spread = parse_spread(o, v); }},
    {"--ao-distribution", true, [](Request& r, Option o, Value v) { S(r).ao_distribution = parse_distribution(o, v); }},
    {"--thickness-distribution", true,
     [](Request& r, Option o, Value v) { S(r).thickness_distribution = parse_distribution(o, v); }},
    {"--bent-distribution", true,
     [](Request& r, Option o, Value v) { S(r).bent_distribution = parse_distribution(o, v); }},
    {"--ao-self-occlusion", true,
     [](Request& r, Option o, Value v) { S(r).ao_self_occlusion = parse_match_rule(o, v); }},
    {"--thickness-self-occlusion", true,
     [](Request& r, Option o, Value v) { S(r).thickness_self_occlusion = parse_match_rule(o, v); }},
    {"--bent-self-occlusion", true,
     [](Request& r, Option o, Value v) { S(r).bent_self_occlusion = parse_match_rule(o, v); }},
    {"--curvature-self-intersection", true,
     [](Request& r, Option o, Value v) { S(r).curvature_self_intersection = parse_match_rule(o, v); }},
    {"--ao-attenuation", true,
     [](Request& r, Option o, Value v) {
         S(r).ao_attenuation = choose(o, v, {"none", "smooth", "linear"}, " takes none, smooth or linear");
     }},
    {"--ao-ground-plane", true, [](Request& r, Option o, Value v) { S(r).ao_ground_plane = parse_on_off(o, v); }},
    {"--ao-ground-offset", true, [](Request& r, Option o, Value v) { S(r).ao_ground_offset = parse_number(o, v); }},
    {"--thickness-range", true,
     [](Request& r, Option o, Value v) {
         S(r).thickness_range = choose(o, v, {"ray", "minmax", "none"}, " takes ray, minmax or none");
     }},
    {"--curvature-radius", true, [](Request& r, Option o, Value v) { S(r).curvature_radius = parse_number(o, v); }},
    {"--curvature-range", true,
     [](Request& r, Option o, Value v) {
         // manual comes first so that auto has index 1, although the message names them the other
         // way round. With auto, check_ranges leaves the curvature minimum and maximum unchecked.
         S(r).curvature_auto_range = static_cast<uint8_t>(choose(o, v, {"manual", "auto"}, " takes auto or manual"));
     }},
    {"--curvature-min", true, [](Request& r, Option o, Value v) { S(r).curvature_min = parse_number(o, v); }},
    {"--curvature-max", true, [](Request& r, Option o, Value v) { S(r).curvature_max = parse_number(o, v); }},
    {"--curvature-multiplier", true,
     [](Request& r, Option o, Value v) {
         const float gain = parse_number(o, v);
         // 0 is accepted here, and infinity has already been refused by parse_number.
         if (!(gain >= 0.0f)) refuse(o, " must be >= 0");
         S(r).curvature_multiplier = gain;
     }},
    {"--height-range", true,
     [](Request& r, Option o, Value v) {
         // The index is stored as the mode: ray 0, lowmesh 1, minmax 2, manual 3.
         S(r).height_range =
             choose(o, v, {"ray", "lowmesh", "minmax", "manual"}, " takes ray, lowmesh, minmax or manual");
     }},
    {"--height-divisor", true, [](Request& r, Option o, Value v) { S(r).height_divisor = parse_number(o, v); }},
    {"--position-mode", true,
     [](Request& r, Option o, Value v) {
         // Shifts the index so that x, y and z become the axes 0, 1 and 2 and all becomes -1. The
         // cast comes before the subtraction, which in unsigned arithmetic would wrap for all.
         S(r).position_mode = static_cast<int32_t>(choose(o, v, {"all", "x", "y", "z"}, " takes all, x, y or z")) - 1;
     }},
    {"--position-normalization", true,
     [](Request& r, Option o, Value v) {
         S(r).position_normalization =
             static_cast<uint8_t>(choose(o, v, {"bsphere", "bbox"}, " takes bsphere or bbox"));
     }},
};

// Matches whole names only, so neither an abbreviation nor "--size=1024" is found. The result
// points into the static table and stays valid; null means an unknown option, which the caller
// must report.
const Entry* find_option(const std::string& arg) {
    for (const Entry& e : kOptions)
        if (arg == e.name) return &e;
    return nullptr;
}

// The argument after the option, whatever it looks like (a value may begin with "--").
const std::string& next_value(const std::vector<std::string>& args, size_t& i) {
    // Throws when the option is the last argument, before anything is read past the end.
    if (i + 1 >= args.size()) throw pipeline::UsageError(args[i] + " needs a value");
    // i is the caller's loop index, so the increment makes the loop skip the value: for "--low
    // a.obj" at 0 and 1, i becomes 1 and the loop goes on at 2.
    return args[++i];
}

// Values that can only give a meaningless map: a ray that would start at or beyond its own end,
// a manual tone range that is empty or reversed, a divisor that maps every height to 0. Checked
// once every option is read, as an option may come before the one it is weighed against. A
// spread is no such value: the bake takes every spread as 0 to 180 degrees (cos_half_angle).
void check_ranges(const MeshMapsSettings& s) {
    // The comparison is strict and written as a negation, so equal limits are refused along with
    // reversed ones: 0 and 0 fails, 0 and 0.1 passes.
    const auto below = [](float lo, float hi, const char* lo_name, const char* hi_name) {
        if (!(lo < hi)) throw pipeline::UsageError(std::string(lo_name) + " must be below " + hi_name);
    };
    // These pairs are checked whether or not their map is requested, since the settings alone are
    // known here.
    below(s.ao_min, s.ao_max, "--ao-min", "--ao-max");
    below(s.thickness_min, s.thickness_max, "--thickness-min", "--thickness-max");
    below(s.bent_min, s.bent_max, "--bent-min", "--bent-max");
    if (!s.curvature_auto_range) below(s.curvature_min, s.curvature_max, "--curvature-min", "--curvature-max");
    // Zero and negative divisors both fail.
    if (!(s.height_divisor > 0.0f)) throw pipeline::UsageError("--height-divisor must be above 0");
}

// Runs after the last option has been read, so the order of the options does not matter to any of
// its tests. With command_line false the list holds settings only, and the mesh paths are not
// asked for.
void finish(Request& r, bool command_line) {
    MeshMapsSettings& s = r.settings;
    const bool has_high = !r.high_path.empty();
    if (command_line) {
        // A low mesh and a size are required, plus exactly one source for the high surface:
        // neither fails here, both fail in the next test.
        if (r.low_path.empty() || r.size <= 0 || (!has_high && !s.low_as_high))
            throw pipeline::UsageError("meshmaps needs --low, --size and either --high or --low-as-high");
        if (has_high && s.low_as_high) throw pipeline::UsageError("--high and --low-as-high are mutually exclusive");
    } else if (r.size <= 0) {
        throw pipeline::UsageError("meshmaps settings need --size");
    }
    const bool has_normal_map = !r.normal_map_path.empty();
    // Refuses a normal map without --low-as-high, and normal-map curvature without a map. Together
    // the two conditions mean that normal-map curvature also needs --low-as-high.
    if ((has_normal_map && !s.low_as_high) || (s.curvature_from_normal_map && !has_normal_map))
        throw pipeline::UsageError("normal-map baking needs --low-as-high and --normal-map");
    check_ranges(s);
    s.width = r.size;
    // With --size 2048 alone the map is 2048 by 2048; adding --height-px 1024 makes it 2048 by
    // 1024.
    s.height = r.height_px > 0 ? r.height_px : r.size;
    // Without a chosen tile udim keeps its default.
    if (s.uv_tile != 0) s.udim = static_cast<int32_t>(s.uv_tile);
    // Resident evaluation is turned on unasked only for a low-as-high GPU job with enough
    // anti-aliasing, and only if no option has settled the matter: --gpu-compact, --gpu-resident
    // and --no-gpu-resident each keep it off. makes_resident_evaluator still asks the context
    // before using it.
    s.gpu_resident_auto = r.backend_gpu && s.low_as_high && !s.gpu_compact && !s.gpu_resident && !r.no_gpu_resident &&
                          s.aa >= s.resident_auto_min_aa;
}

}  // namespace

// Names the arguments that belong to a whole job and not to its settings; parse_options refuses
// them in a settings list. --normal-map is not among them, so a settings list may carry it.
bool is_job_option(const std::string& arg) {
    for (const char* job : {"--low", "--high", "--report", "--cache-dir", "--noise", "--noise-flip-y", "--noise-x",
                            "--help", "-h", "--version", "--gpu-info"})
        if (arg == job) return true;
    // The prefix covers names that the table lacks too, so a mistyped "--out-" option in a
    // settings list gets the same refusal as a real one.
    return arg.size() >= 6 && arg.compare(0, 6, "--out-") == 0;
}

// Reads the arguments from index first on into r and returns that same r. If it throws, r holds
// whatever was parsed up to then and must not be used.
Request& parse_options(Request& r, const std::vector<std::string>& args, size_t first, bool command_line) {
    // Starts from the defaults, so nothing of an earlier parse survives in a reused request.
    r = Request{};
    for (size_t i = first; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Only arguments in option position are tested; a value goes by unseen, as next_value has
        // already consumed it. Standing before the help test, this also refuses --help in a
        // settings list.
        if (!command_line && is_job_option(arg))
            throw pipeline::UsageError("meshmaps settings: " + arg + " is not a setting");
        if (arg == "--help" || arg == "-h") {
            r.help = 1;
            // Skips finish, so --help works without --low or --size; the caller has to look at
            // help before using the rest. A bad option before --help still throws first.
            return r;
        }
        const Entry* entry = find_option(arg);
        if (entry == nullptr) throw pipeline::UsageError("unknown option for meshmaps: " + arg);
        static const std::string kNoValue;
        // arg was bound to its element before next_value moves i, so the handler still gets the
        // option's own name.
        entry->handler(r, arg, entry->takes_value ? next_value(args, i) : kNoValue);
    }
    finish(r, command_line);
    return r;
}

// Passes when at least one output is requested and no output path names a format other than EXR.
void check_outputs(const Outputs& outputs) {
    // The maps keep their float values; a name of another image format (.png, .tif, ...) would
    // promise a file they are not.
    for (int m = 0; m < kMapCount; ++m) {
        const std::string_view format = image_format_named_by(outputs[m].path);
        // An empty format passes, so a path that names no image format is not refused here.
        if (!format.empty() && format != "EXR")
            throw pipeline::UsageError(utf8_from_wide(outputs[m].path) +
                                       ": mesh maps are written as float32 EXR files, not " + std::string(format));
    }
    // Stops short of kRaw, whose output counts only through its path and is tested on its own
    // below.
    for (int m = 0; m < kRaw; ++m)
        if (outputs[m].wanted()) return;
    if (!outputs[kRaw].path.empty()) return;
    throw pipeline::UsageError("meshmaps needs at least one output");
}

// inputs is taken by value, so the caller's list stays as it was; it may bring inputs of its own,
// to which the request's files are added. Paths of options that were not given go in empty, so
// check_output_paths has to accept those.
OutputPlaces check_files(const Request& request, std::vector<NamedPath> inputs, const std::vector<NamedPath>& outputs) {
    inputs.insert(inputs.end(), {{"--low", request.low_path},
                                 {"--high", request.high_path},
                                 {"--normal-map", request.normal_map_path},
                                 {"--noise", request.noise_path},
                                 {"--noise-x", request.noise_x_path}});
    return check_output_paths(inputs, outputs);
}

// Whether the job's Vulkan context must be made with float64. It needs a request that finish has
// completed, as gpu_resident_auto is set only there.
bool needs_float64_context(const Request& request, const Outputs& outputs) {
    // The environment switches go into a copy, so the answer takes them into account while the
    // request keeps what was asked for.
    MeshMapsSettings s = request.settings;
    apply_gpu_primary_env(s);
    // With a separate high mesh, only the exact primary tracer calls for float64.
    if (!s.low_as_high) return s.gpu_primary_exact != 0;
    // Raw output counts like the curvature map itself. A low-as-high job that wants only AO
    // therefore needs float64 just for compact or automatic resident evaluation.
    const bool curvature_rays = outputs[kCurvature].wanted() || !outputs[kRaw].path.empty();
    return (curvature_rays && !s.curvature_from_normal_map) || s.gpu_compact || s.gpu_resident_auto;
}

const char* map_name(int index) {
    // Indexed by the map constants, so the order must follow them. A map added to kMapCount
    // without a name here would yield a null pointer, not an empty string.
    static const char* const kNames[kMapCount] = {"opacity", "ao",       "thickness", "curvature",    "height",
                                                  "world_normal", "id", "position",  "bent_normals", "raw"};
    // An index outside the maps gives an empty string, so the result can be printed without a
    // check.
    return index >= 0 && index < kMapCount ? kNames[index] : "";
}

}  // namespace kr::meshmaps_job
