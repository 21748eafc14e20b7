/*
 * Turns a flat list of option and value words into an Options, or throws a UsageError at the first
 * mistake met. parse_options resets the result, walks the words in pairs and converts values
 * through the small helpers, whose number parsers accept a value only when its whole text is a
 * number. Checks that involve two options wait until every word is read, so the order of the
 * options does not matter to them. The given flags separate a value that was asked for from a
 * default that happens to be the same.
 */
#include "pipeline/pipeline_options.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "core/error.h"
#include "core/paths.h"

namespace kr::pipeline {
namespace {

// Because this cannot return, the number parsers can call it from a failed check and then return
// their value without another branch.
[[noreturn]] void invalid(std::string_view option, std::string_view value) {
    throw UsageError("invalid value for " + std::string(option) + ": '" + std::string(value) + "'");
}

// std::from_chars accepts a minus sign but no plus, so one leading plus is dropped first: "+8"
// reads as 8, while "++8" keeps a plus and is refused by the parser.
std::string_view skip_plus(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    return v;
}

// The end pointer must reach the end of the text, so "12px" fails although from_chars reads 12
// from it. An empty value or a lone plus fails too, as does a number outside int32_t, which shows
// up in ec. The error quotes the value as typed.
int32_t parse_int(std::string_view option, std::string_view value) {
    const std::string_view rest = skip_plus(value);
    int32_t n = 0;
    const auto r = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (rest.empty() || r.ec != std::errc() || r.ptr != rest.data() + rest.size()) invalid(option, value);
    return n;
}

// Follows the whole-text rule of parse_int. The general format takes plain and exponent forms, so
// "0.5" and "5e-1" give the same number, and the decimal point is a dot in every locale.
float parse_float(std::string_view option, std::string_view value) {
    const std::string_view rest = skip_plus(value);
    float f = 0;
    const auto r = std::from_chars(rest.data(), rest.data() + rest.size(), f, std::chars_format::general);
    if (rest.empty() || r.ec != std::errc() || r.ptr != rest.data() + rest.size()) invalid(option, value);
    return f;
}

// The match is exact and case-sensitive, so "True" and "yes" are refused.
bool parse_bool(std::string_view option, std::string_view value) {
    if (value == "1" || value == "true" || value == "on") return true;
    if (value == "0" || value == "false" || value == "off") return false;
    throw UsageError(std::string(option) + " takes 0 or 1, not '" + std::string(value) + "'");
}

// Picks the index of value among names, or fails with message.
int choose(std::string_view value, std::initializer_list<std::string_view> names, const char* message) {
    // Callers may store this index, so the order of the names fixes the numbers: directx, second
    // in its list, becomes 1, which report_json tests for. Inserting a name before others
    // renumbers them.
    int i = 0;
    for (std::string_view n : names) {
        if (value == n) return i;
        ++i;
    }
    throw UsageError(message);
}

// A NaN fails both comparisons and so counts as out of range; the test f < low || f > high would
// let it through.
bool in_float_range(float f, float low, float high) { return f >= low && f <= high; }

// Reads one to three comma-separated numbers and overwrites only the components given: "0,0" sets
// the first two and leaves the third at its default. A trailing comma leaves an empty piece, which
// is an error.
void parse_padding_color(Options& o, std::string_view value) {
    size_t start = 0;
    for (int k = 0;; ++k) {
        const size_t comma = value.find(',', start);
        const std::string_view piece = value.substr(start, comma == std::string_view::npos ? value.npos : comma - start);
        // Tested before the fourth piece is parsed or stored, so padding_color[3] keeps its
        // default.
        if (k == 3) throw UsageError("--padding-color takes at most 3 values");
        const std::string_view rest = skip_plus(piece);
        double d = 0;
        const auto r = std::from_chars(rest.data(), rest.data() + rest.size(), d, std::chars_format::general);
        if (rest.empty() || r.ec != std::errc() || r.ptr != rest.data() + rest.size()) invalid("--padding-color", piece);
        o.padding_color[k] = d;
        if (comma == std::string_view::npos) return;
        start = comma + 1;
    }
}

}  // namespace

Options& parse_options(Options& o, const std::vector<std::string>& words, size_t first, bool command_line) {
    // The reset means nothing from an earlier parse survives in a reused object. If a later word
    // throws, the object is left partly filled.
    o = Options{};
    bool width_given = false, height_given = false, udim_given = false;
    NormalBakeSettings& s = o.settings;
    // Every option except help takes exactly one value, booleans included. A repeated option
    // overwrites the earlier value, except --raster-material, which adds to a list.
    for (size_t i = first; i < words.size(); i += 2) {
        const std::string& word = words[i];
        // Runs before the help test below, so a settings list gets an error for --help instead of
        // an early return. Only words in option position are compared; a value may spell one of
        // these names.
        if (!command_line) {
            for (const char* refused :
                 {"--low", "--high", "--out-normal", "--out-opacity", "--report", "--progress", "--preview",
                  "--preview-size", "--quads", "--cache-dir", "--help", "-h", "--version", "--gpu-info"})
                if (word == refused) throw UsageError(word + " is not a setting");
        }
        if (word == "--help" || word == "-h") {
            // Returns before the required-option checks, so asking for help works without any
            // paths or size.
            o.help = true;
            return o;
        }
        if (word.size() < 2 || word.compare(0, 2, "--") != 0) throw UsageError("unexpected argument '" + word + "'");
        if (i + 1 >= words.size()) throw UsageError("missing value for " + word);
        const std::string& value = words[i + 1];

        if (word == "--low") o.low = path_from_utf8(value);
        else if (word == "--high") o.high = path_from_utf8(value);
        else if (word == "--out-normal") o.out_normal = path_from_utf8(value);
        else if (word == "--out-opacity") o.out_opacity = path_from_utf8(value);
        else if (word == "--report") o.report = path_from_utf8(value);
        else if (word == "--cache-dir") o.cache_dir = path_from_utf8(value);
        else if (word == "--preview") o.preview = path_from_utf8(value);
        else if (word == "--size") { s.width = parse_int(word, value); width_given = true; }
        else if (word == "--height") { s.height = parse_int(word, value); height_given = true; }
        else if (word == "--udim") { s.udim = parse_int(word, value); udim_given = true; }
        else if (word == "--aa") s.aa = parse_int(word, value);
        else if (word == "--front") s.front = parse_float(word, value);
        else if (word == "--rear") s.rear = parse_float(word, value);
        else if (word == "--relative-scale") s.relative_scale = parse_bool(word, value);
        else if (word == "--average-normals") s.average_normals = parse_bool(word, value);
        else if (word == "--ignore-backface") s.ignore_backface = parse_bool(word, value);
        else if (word == "--normal-format")
            s.normal_format = choose(value, {"opengl", "directx"}, "--normal-format takes opengl or directx");
        else if (word == "--tangent-space")
            s.tangent_space = choose(value, {"per-fragment", "per-vertex"}, "--tangent-space takes per-fragment or per-vertex");
        else if (word == "--threads") {
            // Zero passes; only negative counts are refused.
            s.threads = parse_int(word, value);
            if (s.threads < 0) throw UsageError("--threads takes 0 or more");
        } else if (word == "--uv-snap-bits") {
            if (value == "off") {
                // -1 is the stored form of off. Typing -1 does not reach it, because the range
                // check refuses negative numbers.
                s.uv_snap_bits = -1;
            } else {
                s.uv_snap_bits = parse_int(word, value);
                if (s.uv_snap_bits < 0 || s.uv_snap_bits > 16) throw UsageError("--uv-snap-bits takes 0 to 16 or off");
            }
        } else if (word == "--uv-snap-unit")
            s.uv_snap_unit = static_cast<uint8_t>(choose(value, {"sample", "texel"}, "--uv-snap-unit takes sample or texel"));
        else if (word == "--raster-material") s.raster_materials.push_back(value);
        else if (word == "--uv-tile") {
            // Parsed as signed so that a negative value fails the range check instead of wrapping
            // in the cast. Zero is outside the range, which leaves it free to mean that no tile
            // was chosen.
            const int32_t tile = parse_int(word, value);
            if (tile < 1001 || tile > 1999) throw UsageError("--uv-tile takes 1001 to 1999");
            s.uv_tile = static_cast<uint32_t>(tile);
        } else if (word == "--dilation") {
            o.dilation = parse_int(word, value);
            if (o.dilation < 0 || o.dilation > 256) throw UsageError("--dilation takes 0 to 256");
        } else if (word == "--padding") {
            if (!parse_padding_mode(value, &o.padding))
                throw UsageError("--padding takes ring, passthrough, infinite, transparent, color or diffusion");
        } else if (word == "--padding-color") parse_padding_color(o, value);
        else if (word == "--match") {
            // The index is 0, 1 or 2, and objects (2) switches on name matching as well. Both
            // flags are assigned each time, so a later --match fully replaces an earlier one.
            const int m = choose(value, {"always", "name", "objects"}, "--match takes always, name or objects");
            o.match_names = m >= 1;
            o.match_objects = m == 2;
        } else if (word == "--low-suffix") o.low_suffix = value;
        else if (word == "--high-suffix") o.high_suffix = value;
        else if (word == "--quads") o.quads = choose(value, {"split", "reject"}, "--quads takes split or reject");
        else if (word == "--backend") {
            // Called only for its check; the word itself is kept and the index dropped.
            choose(value, {"auto", "gpu", "cpu"}, "--backend takes auto, gpu or cpu");
            o.backend = value;
        } else if (word == "--gpu-pipeline") {
            choose(value, {"batched", "resident"}, "--gpu-pipeline takes batched or resident");
            o.gpu_pipeline = value;
            o.gpu_pipeline_given = true;
        } else if (word == "--gpu-precision") {
            choose(value, {"exact", "fp32-resolve", "fp32"}, "--gpu-precision takes exact, fp32-resolve or fp32");
            o.gpu_precision = value;
            o.gpu_precision_given = true;
        } else if (word == "--gpu-band-ms") {
            const float f = parse_float(word, value);
            if (!in_float_range(f, 0.5f, 1000.0f)) throw UsageError("--gpu-band-ms takes 0.5 to 1000");
            o.gpu_band_ms = f;
        } else if (word == "--gpu-band-pause-ms") {
            const float f = parse_float(word, value);
            if (!in_float_range(f, 0.0f, 100.0f)) throw UsageError("--gpu-band-pause-ms takes 0 to 100");
            o.gpu_band_pause_ms = f;
        } else if (word == "--gpu-band-growth") {
            const float f = parse_float(word, value);
            // The number is read as a float, so "4.0" is accepted as 4 and "2.5" is refused. The
            // range check comes first and keeps the cast below within uint32_t.
            if (!in_float_range(f, 0.0f, 64.0f) || f != std::trunc(f))
                throw UsageError("--gpu-band-growth takes a whole number 0 to 64");
            o.gpu_band_growth = static_cast<uint32_t>(f);
        } else if (word == "--memory-budget-mb") {
            const int32_t mb = parse_int(word, value);
            if (mb < 0) throw UsageError("--memory-budget-mb takes 0 (automatic) or more");
            o.memory_budget_mb = static_cast<uint64_t>(mb);
            // Set for an explicit 0 too, so asking for the automatic budget can be told from
            // leaving the option out.
            o.memory_budget_given = true;
        } else if (word == "--progress") o.progress = parse_bool(word, value);
        else if (word == "--preview-size") {
            o.preview_size = parse_int(word, value);
            if (o.preview_size < 1 || o.preview_size > 16384) throw UsageError("--preview-size takes 1 to 16384");
        } else throw UsageError("unknown option " + word);
    }

    if (command_line) {
        if (o.low.empty() || o.high.empty() || o.out_normal.empty() || !width_given)
            throw UsageError("--low, --high, --size and --out-normal are required");
    } else if (!width_given) {
        throw UsageError("settings need --size");
    }
    // Waits until the loop has ended so that --height may come before or after --size. With only
    // --size 2048 the map is 2048 by 2048.
    if (!height_given) s.height = s.width;
    // The chosen tile also becomes the udim. --uv-tile 1005 alone gives udim 1005; together with
    // --udim 1005 it passes, and with --udim 1002 it is an error.
    if (s.uv_tile != 0) {
        if (udim_given && s.udim != static_cast<int32_t>(s.uv_tile))
            throw UsageError("--uv-tile and --udim name different tiles");
        s.udim = static_cast<int32_t>(s.uv_tile);
    }
    // The defaults are themselves resident and cpu, so without the given flag a plain command line
    // would fail here. An explicit resident request with no --backend does fail, since the backend
    // is then still cpu.
    if (o.gpu_pipeline_given && o.gpu_pipeline == "resident" && o.backend == "cpu")
        throw UsageError("--gpu-pipeline resident needs --backend gpu or auto");
    // The default precision is fp32-resolve, so --gpu-pipeline batched alone must pass and does,
    // thanks to the given flag. Adding --gpu-precision fp32 to it is an error.
    if (o.gpu_precision_given && o.gpu_precision != "exact" && o.gpu_pipeline != "resident")
        throw UsageError("--gpu-precision fp32-resolve and fp32 need --gpu-pipeline resident");
    return o;
}

// When help is set in the result the required options were not checked and the paths may be empty,
// so test help before using them.
Options parse_command_line(const std::vector<std::string>& words) {
    Options o;
    parse_options(o, words, 1, true);
    return o;
}

// An empty list is an error, because --size is required here as well.
Options parse_settings(const std::vector<std::string>& words) {
    Options o;
    parse_options(o, words, 0, false);
    return o;
}

}  // namespace kr::pipeline
