/*
 * Checks how command-line words and service settings become a mesh-maps request: what each
 * accepted value stores, which exact message a refusal gives, and which rules are applied to the
 * finished request. Most tests are tables whose rows are built with with(), read by parse() and,
 * where a refusal is expected, run inside outcome(), which turns the exception into a message and
 * an exit code. The same parser runs in two modes, a full command line and a settings-only list
 * that takes fewer options, and several tests cover both. The last tests go past parsing and hand
 * outputs or a parsed request to check_outputs and needs_float64_context.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "meshmaps/directions.h"
#include "meshmaps/job/job_request.h"
#include "support/scoped_env.h"

namespace {

using kr::meshmaps_job::Request;
using Words = std::vector<std::string>;

// The smallest command that parses without an error: a low mesh, a high mesh and a size. The first
// two words are the program and the command, which parse() skips by starting at index 2, so a base
// for command-line mode has to keep both.
const Words kBase = {"korrin", "meshmaps", "--low", "l.obj", "--high", "h.obj", "--size", "512"};

// The base is taken by value, so appending never changes kBase. The extra words go last, and a
// repeated option takes its last value: with({"--size", "64"}) holds --size twice and gives a
// width of 64, not 512. That is how a row can override a word of the base.
Words with(Words extra, Words base = kBase) {
    base.insert(base.end(), extra.begin(), extra.end());
    return base;
}

// In settings mode the list has no program or command word, so reading starts at index 0. A
// settings list that began with those two words would have them read as options. Errors are not
// caught here; a row that should be refused has to go through outcome().
Request parse(const Words& words, bool command_line = true) {
    Request r;
    return kr::meshmaps_job::parse_options(r, words, command_line ? 2 : 0, command_line);
}

// The message and the exit code the command line gives: 2 for usage errors, 1 for others.
struct Outcome {
    std::string message;
    // Stays 0 when nothing was thrown, so a test can tell acceptance from both kinds of error by
    // the code alone.
    int code = 0;
};

// Exceptions of other types are not caught, so they leave the test body and fail the test instead
// of passing for a refusal.
Outcome outcome(const std::function<void()>& f) {
    try {
        f();
    } catch (const kr::pipeline::UsageError& e) {
        // Handlers are tried in order, so this one has to stand before the general one: a usage
        // error that is also a kr::Error would otherwise be reported with code 1. The text is
        // copied into the result, because what() is not valid once the exception is gone.
        return {e.what(), 2};
    } catch (const kr::Error& e) {
        return {e.what(), 1};
    }
    return {};
}

TEST(MeshMapsOptions, DefaultsOfTheRequiredOptions) {
    const Request r = parse(kBase);
    const kr::MeshMapsSettings& s = r.settings;
    EXPECT_EQ(r.help, 0);
    EXPECT_EQ(s.width, 512);
    EXPECT_EQ(s.height, 512);
    EXPECT_EQ(s.udim, 1001);
    EXPECT_EQ(s.aa, 1);
    // Compared exactly, without a tolerance, so the default has to be the float nearest to 0.01.
    // The literal needs its f: the double 0.01 is a different number and would not be equal.
    EXPECT_EQ(s.front, 0.01f);
    EXPECT_EQ(s.rear, 0.01f);
    EXPECT_EQ(s.relative_scale, 1);
    EXPECT_EQ(s.uv_snap_bits, 8);
    // The flags are added so that one check covers all seven: with flags of 0 or 1 the sum is 0
    // just when no map is switched on. A failure shows how many were on, not which.
    EXPECT_EQ(s.ao_enabled + s.thickness_enabled + s.curvature_enabled + s.height_enabled + s.bent_enabled +
                  s.world_normal_enabled + s.position_enabled,
              0);
    EXPECT_EQ(s.low_suffix, "_low");
    EXPECT_EQ(s.high_suffix, "_high");
    // 1048576 is 2 to the 20th power.
    EXPECT_EQ(s.band_subsamples, 1048576u);
    EXPECT_EQ(s.resident_auto_min_aa, 2);
    // Off here although the threshold above it has a value: the base command asks for neither the
    // GPU backend nor low-as-high, and its antialiasing of 1 is below that threshold of 2.
    // ResidentAutoRule goes through the conditions one at a time.
    EXPECT_EQ(s.gpu_resident_auto, 0);
    // 600000 milliseconds are ten minutes. An explicit 0 is a valid value of its own and is kept
    // as 0, as a row of GoodValues shows.
    EXPECT_EQ(r.gpu_wait_limit_ms, 600000u);
    EXPECT_EQ(r.id_source, 1u);
    EXPECT_EQ(r.id_generator, 1u);
    EXPECT_EQ(r.low_path.string(), "l.obj");
    EXPECT_EQ(r.high_path.string(), "h.obj");
    for (int m = 0; m < kr::meshmaps_job::kMapCount; ++m) EXPECT_FALSE(r.outputs[m].wanted()) << m;
}

// Every value option with a value it takes and what that value sets.
TEST(MeshMapsOptions, GoodValues) {
    using S = const Request&;
    // Each row's words are appended to kBase, and its predicate looks at the finished request.
    // Some results are not the value as typed: a --height-px of 0 or less leaves the map square,
    // so the height is 512 like the width, and an --id-seed of -1 wraps to 4294967295 in 32
    // unsigned bits. --id-source takes both vertex_color and vertex-color.
    const struct {
        Words args;
        std::function<bool(S)> holds;
    } cases[] = {
        {{"--size", "16384"}, [](S r) { return r.settings.width == 16384 && r.settings.height == 16384; }},
        {{"--height-px", "0"}, [](S r) { return r.settings.height == 512; }},
        {{"--height-px", "-3"}, [](S r) { return r.settings.height == 512; }},
        {{"--height-px", "16384"}, [](S r) { return r.settings.width == 512 && r.settings.height == 16384; }},
        {{"--antialias", "8"}, [](S r) { return r.settings.aa == 8; }},
        {{"--threads", "-2"}, [](S r) { return r.settings.threads == -2; }},
        {{"--front", "1e-3", "--rear", "-0.5"}, [](S r) { return r.settings.front == 1e-3f && r.settings.rear == -0.5f; }},
        {{"--front", ".5"}, [](S r) { return r.settings.front == 0.5f; }},
        {{"--normal-format", "directx"}, [](S r) { return r.settings.normal_format == 1 && r.settings.normal_map_directx == 1; }},
        {{"--tangent-space", "per-vertex"}, [](S r) { return r.settings.tangent_space == 1; }},
        {{"--match", "name"}, [](S r) { return r.settings.match_by_name == 1 && r.settings.match_objects == 0; }},
        {{"--match", "objects"}, [](S r) { return r.settings.match_by_name == 1 && r.settings.match_objects == 1; }},
        {{"--low-suffix", "--lo", "--high-suffix", ""}, [](S r) { return r.settings.low_suffix == "--lo" && r.settings.high_suffix.empty(); }},
        {{"--raster-material", "a", "--raster-material", "b"},
         [](S r) { return r.settings.raster_materials == std::vector<std::string>{"a", "b"}; }},
        {{"--uv-tile", "1002"}, [](S r) { return r.settings.uv_tile == 1002 && r.settings.udim == 1002; }},
        {{"--backend", "gpu"}, [](S r) { return r.backend_gpu == 1; }},
        {{"--gpu-failure-policy", "retry-then-fail"}, [](S r) { return r.gpu_failure_policy == 2; }},
        {{"--gpu-batch-ms", "0.5"}, [](S r) { return r.gpu_batch_ms == 0.5; }},
        {{"--gpu-batch-ms", "1000"}, [](S r) { return r.gpu_batch_ms == 1000.0; }},
        {{"--gpu-batch-pause-ms", "0"}, [](S r) { return r.gpu_batch_pause_ms == 0.0; }},
        {{"--gpu-wait-limit-ms", "0"}, [](S r) { return r.gpu_wait_limit_ms == 0; }},
        {{"--world-normal-up", "y"}, [](S r) { return r.world_normal_up_y == 1; }},
        {{"--dilation", "256"}, [](S r) { return r.dilation == 256; }},
        {{"--memory-budget-mb", "0"}, [](S r) { return r.memory_budget_mb == 0 && r.memory_budget_set == 1; }},
        {{"--id-source", "vertex_color"}, [](S r) { return r.id_source == 0; }},
        {{"--id-source", "vertex-color"}, [](S r) { return r.id_source == 0; }},
        {{"--id-source", "polygroup"}, [](S r) { return r.id_source == 2; }},
        {{"--id-source", "mesh-id"}, [](S r) { return r.id_source == 2; }},
        {{"--id-source", "submesh"}, [](S r) { return r.id_source == 3; }},
        {{"--id-source", "object"}, [](S r) { return r.id_source == 4; }},
        {{"--id-source", "mesh_island"}, [](S r) { return r.id_source == 5; }},
        {{"--id-generator", "gray"}, [](S r) { return r.id_generator == 2; }},
        {{"--id-seed", "-1"}, [](S r) { return r.id_seed == 4294967295u; }},
        {{"--ao-rays", "0", "--thickness-rays", "5000"},  // ray counts are the bake's to check
         [](S r) { return r.settings.ao_rays == 0 && r.settings.thickness_rays == 5000; }},
        {{"--curvature-rays", "7", "--bent-rays", "9"}, [](S r) { return r.settings.curvature_rays == 7 && r.settings.bent_rays == 9; }},
        {{"--ao-min", "0.5", "--ao-max", "2", "--thickness-min", "1", "--thickness-max", "3", "--bent-min", "4", "--bent-max", "5"},
         [](S r) {
             // Both ends are given for each map because a minimum has to lie below its maximum,
             // and a lone bound is weighed against the other's default: BadValues has
             // --thickness-min 0.2 refused on its own. The pairs here keep the order: 0.5 below 2,
             // 1 below 3 and 4 below 5.
             const auto& s = r.settings;
             return s.ao_min == 0.5f && s.ao_max == 2 && s.thickness_min == 1 && s.thickness_max == 3 && s.bent_min == 4 &&
                    s.bent_max == 5;
         }},
        {{"--ao-spread", "90", "--thickness-spread", "45", "--bent-spread", "10"},
         [](S r) { return r.settings.ao_spread == 90 && r.settings.thickness_spread == 45 && r.settings.bent_spread == 10; }},
        {{"--ao-distribution", "uniform", "--thickness-distribution", "uniform", "--bent-distribution", "uniform"},
         [](S r) {
             // The option takes uniform or cosine, and uniform is the one stored as 0.
             return r.settings.ao_distribution == 0 && r.settings.thickness_distribution == 0 && r.settings.bent_distribution == 0;
         }},
        {{"--ao-self-occlusion", "same-name", "--thickness-self-occlusion", "same-name", "--bent-self-occlusion",
          "same-name", "--curvature-self-intersection", "same-name"},
         [](S r) {
             // The value is spelled with a hyphen. The underscore form same_name is refused in
             // BadValues, unlike the --id-source names, which are taken both ways.
             const auto& s = r.settings;
             return s.ao_self_occlusion == 1 && s.thickness_self_occlusion == 1 && s.bent_self_occlusion == 1 &&
                    s.curvature_self_intersection == 1;
         }},
        {{"--ao-attenuation", "smooth"}, [](S r) { return r.settings.ao_attenuation == 1; }},
        {{"--ao-ground-plane", "on", "--ao-ground-offset", "-2"},
         [](S r) { return r.settings.ao_ground_plane == 1 && r.settings.ao_ground_offset == -2.0f; }},
        {{"--thickness-range", "none"}, [](S r) { return r.settings.thickness_range == 2; }},
        {{"--curvature-radius", "0.25", "--curvature-range", "manual", "--curvature-min", "-3", "--curvature-max", "4"},
         [](S r) {
             // With a manual range the bounds are compared, so -3 has to lie below 4 for this row
             // to pass. Under the automatic range even equal bounds are accepted. The radius 0.25
             // has an exact float, so plain equality is enough.
             const auto& s = r.settings;
             return s.curvature_radius == 0.25f && s.curvature_auto_range == 0 && s.curvature_min == -3 && s.curvature_max == 4;
         }},
        {{"--curvature-multiplier", "0"}, [](S r) { return r.settings.curvature_multiplier == 0.0f; }},
        {{"--ao-spread", "0"}, [](S r) { return r.settings.ao_spread == 0.0f; }},
        {{"--ao-spread", "180"}, [](S r) { return r.settings.ao_spread == 180.0f; }},
        // The automatic tone range ignores the manual bounds, so they are not weighed.
        {{"--curvature-min", "1", "--curvature-max", "1"}, [](S r) { return r.settings.curvature_auto_range == 1; }},
        {{"--height-range", "manual", "--height-divisor", "8"},
         [](S r) { return r.settings.height_range == 3 && r.settings.height_divisor == 8.0f; }},
        {{"--position-mode", "all"}, [](S r) { return r.settings.position_mode == -1; }},
        {{"--position-mode", "z"}, [](S r) { return r.settings.position_mode == 2; }},
        {{"--position-normalization", "bbox"}, [](S r) { return r.settings.position_normalization == 1; }},
        {{"--absolute-distances", "--no-average-normals", "--keep-backface"},
         [](S r) { return r.settings.relative_scale == 0 && r.settings.average_normals == 0 && r.settings.ignore_backface == 0; }},
        {{"--ao-absolute", "--thickness-absolute", "--curvature-absolute", "--bent-absolute"},
         [](S r) {
             // These switches clear one flag per map. They are separate from --absolute-distances
             // in the row before, which clears relative_scale.
             const auto& s = r.settings;
             return !s.ao_relative && !s.thickness_relative && !s.curvature_relative && !s.bent_relative;
         }},
        {{"--gpu-exact", "--gpu-primary"}, [](S r) { return r.settings.gpu_exact == 1 && r.settings.gpu_primary == 1; }},
        {{"--gpu-resident"}, [](S r) { return r.settings.gpu_compact && r.settings.gpu_resident && !r.settings.gpu_resident_check; }},
        {{"--gpu-resident-check"},
         [](S r) { return r.settings.gpu_compact && r.settings.gpu_resident && r.settings.gpu_resident_check; }},
        {{"--noise", "n.png", "--noise-x", "n.x", "--noise-flip-y", "--report", "r.json", "--cache-dir", "c"},
         [](S r) {
             // Several of these options belong to the command line only: SettingsOnlyMode has
             // --noise-x, --noise-flip-y and --report refused when the same parser reads service
             // settings.
             return r.noise_path == "n.png" && r.noise_x_path == "n.x" && r.noise_flip_y && r.report_path == "r.json" &&
                    r.cache_dir == "c";
         }},
        // Repeats: the last one wins.
        {{"--size", "64", "--size", "128", "--antialias", "2", "--antialias", "4"},
         [](S r) { return r.settings.width == 128 && r.settings.aa == 4; }},
        {{"--backend", "gpu", "--backend", "cpu"}, [](S r) { return r.backend_gpu == 0; }},
    };
    // A row the parser refuses throws out of the loop and ends the test, so the rows after it are
    // not tried. A row that parses but stores the wrong value is reported with its words, and the
    // loop goes on.
    for (const auto& c : cases) {
        const Request r = parse(with(c.args));
        EXPECT_TRUE(c.holds(r)) << testing::PrintToString(c.args);
    }
}

TEST(MeshMapsOptions, EveryOutputOptionFillsItsEntry) {
    // The position in this list is the map's index in Outputs: options[m] has to fill outputs[m].
    // The loop reads kMapCount entries, so a new map needs its option added here, at the place
    // that matches its number.
    const char* options[] = {"--out-opacity", "--out-ao",       "--out-thickness", "--out-curvature",    "--out-height",
                             "--out-world-normal", "--out-id", "--out-position",  "--out-bent-normals", "--out-raw"};
    for (int m = 0; m < kr::meshmaps_job::kMapCount; ++m) {
        const Request r = parse(with({options[m], "map.exr"}));
        // All entries are compared, not just the one being filled, so an option that writes to a
        // second map's entry fails as well.
        for (int k = 0; k < kr::meshmaps_job::kMapCount; ++k)
            EXPECT_EQ(r.outputs[k].path.string(), k == m ? "map.exr" : "") << options[m] << " " << k;
    }
}

// Every refusal: its message and the exit code the command line gives it.
TEST(MeshMapsOptions, BadValues) {
    const struct {
        // Rows carry the whole command, not just extra words as in GoodValues, because some have
        // to leave out a required option or start from a command without --high. The path with a
        // NUL is built with an explicit length of 3, since a plain literal would end at the NUL
        // and give the valid path a.
        Words words;
        // The full text is compared, so rewording a message in the parser means changing its rows
        // here. The min and max messages do not depend on the order of the words: --ao-max 0.5
        // followed by --ao-min 2 gives the same text as a pair written the other way round.
        const char* message;
    } cases[] = {
        {with({"--size", "0"}), "--size takes 1 to 16384"},
        {with({"--size", "16385"}), "--size takes 1 to 16384"},
        {with({"--size", "2048x"}), "--size needs an integer"},
        {with({"--size", "+512"}), "--size needs an integer"},
        {with({"--size", "99999999999"}), "--size needs an integer"},
        {with({"--height-px", "16385"}), "--height-px takes at most 16384"},
        {with({"--antialias", "3"}), "--antialias takes 1, 2, 4 or 8"},
        {with({"--antialias", "16"}), "--antialias takes 1, 2, 4 or 8"},
        {with({"--antialias", "0"}), "--antialias takes 1, 2, 4 or 8"},
        {with({"--threads", "1.5"}), "--threads needs an integer"},
        {with({"--front", "+1"}), "--front needs a number"},
        {with({"--front", " 1"}), "--front needs a number"},
        {with({"--front", "0x1p3"}), "--front needs a number"},
        {with({"--front", "1e39"}), "--front needs a number"},
        {with({"--front", ""}), "--front needs a number"},
        {with({"--front", "nan"}), "--front needs a finite number"},
        {with({"--rear", "inf"}), "--rear needs a finite number"},
        {with({"--rear", "-Infinity"}), "--rear needs a finite number"},
        {with({"--ao-max", "NaN"}), "--ao-max needs a finite number"},
        {with({"--ao-ground-offset", "inf"}), "--ao-ground-offset needs a finite number"},
        {with({"--curvature-radius", "-inf"}), "--curvature-radius needs a finite number"},
        {with({"--height-divisor", "nan"}), "--height-divisor needs a finite number"},
        {with({"--curvature-multiplier", "nan"}), "--curvature-multiplier needs a finite number"},
        {with({"--curvature-multiplier", "-0.1"}), "--curvature-multiplier must be >= 0"},
        {with({"--gpu-batch-ms", "0.4"}), "--gpu-batch-ms takes 0.5 to 1000 milliseconds"},
        {with({"--gpu-batch-ms", "nan"}), "--gpu-batch-ms needs a finite number"},
        {with({"--gpu-batch-pause-ms", "100.5"}), "--gpu-batch-pause-ms takes 0 to 100 milliseconds"},
        {with({"--gpu-wait-limit-ms", "-1"}), "--gpu-wait-limit-ms takes 0 or more milliseconds"},
        {with({"--normal-format", "DirectX"}), "--normal-format takes opengl or directx"},
        {with({"--tangent-space", "mikk"}), "--tangent-space takes per-fragment or per-vertex"},
        {with({"--curvature-method", "rays"}), "--curvature-method takes mesh or normal-map"},
        {with({"--match", "names"}), "--match takes always, name or objects"},
        {with({"--uv-tile", "2000"}), "--uv-tile takes 1001 to 1999"},
        {with({"--uv-tile", "1000"}), "--uv-tile takes 1001 to 1999"},
        {with({"--backend", "auto"}), "--backend takes cpu or gpu"},
        {with({"--gpu-failure-policy", "retry"}), "--gpu-failure-policy takes fallback, fail-fast or retry-then-fail"},
        {with({"--world-normal-up", "x"}), "--world-normal-up takes z or y"},
        {with({"--dilation", "-1"}), "--dilation takes 0 to 256"},
        {with({"--dilation", "257"}), "--dilation takes 0 to 256"},
        {with({"--memory-budget-mb", "-5"}), "--memory-budget-mb takes 0 (automatic) or more"},
        // Values that parse but can only give a meaningless map.
        {with({"--height-divisor", "0"}), "--height-divisor must be above 0"},
        {with({"--height-divisor", "-2"}), "--height-divisor must be above 0"},
        {with({"--ao-min", "1", "--ao-max", "1"}), "--ao-min must be below --ao-max"},
        {with({"--ao-max", "0.5", "--ao-min", "2"}), "--ao-min must be below --ao-max"},
        {with({"--thickness-min", "0.2"}), "--thickness-min must be below --thickness-max"},
        {with({"--bent-max", "-1"}), "--bent-min must be below --bent-max"},
        {with({"--curvature-min", "1", "--curvature-max", "1", "--curvature-range", "manual"}),
         "--curvature-min must be below --curvature-max"},
        {with({"--curvature-range", "manual", "--curvature-min", "2"}), "--curvature-min must be below --curvature-max"},
        {with({"--bent-spread", "nan"}), "--bent-spread needs a finite number"},
        {with({"--id-source", "Material"}),
         "--id-source takes object, polygroup, material, mesh-island, vertex-color, mesh-id or submesh"},
        {with({"--id-generator", "grey"}), "--id-generator takes random, hue or gray"},
        {with({"--id-seed", "seed"}), "--id-seed needs an integer"},
        {with({"--ao-rays", "many"}), "--ao-rays needs an integer"},
        {with({"--bent-distribution", "cos"}), "--bent-distribution takes uniform or cosine"},
        {with({"--thickness-self-occlusion", "same_name"}), "--thickness-self-occlusion takes always or same-name"},
        {with({"--ao-attenuation", "quadratic"}), "--ao-attenuation takes none, smooth or linear"},
        {with({"--ao-ground-plane", "1"}), "--ao-ground-plane takes on or off"},
        {with({"--thickness-range", "auto"}), "--thickness-range takes ray, minmax or none"},
        {with({"--curvature-range", "Auto"}), "--curvature-range takes auto or manual"},
        {with({"--height-range", "mesh"}), "--height-range takes ray, lowmesh, minmax or manual"},
        {with({"--position-mode", "xy"}), "--position-mode takes all, x, y or z"},
        {with({"--position-normalization", "box"}), "--position-normalization takes bsphere or bbox"},
        {with({"--front"}), "--front needs a value"},
        {with({"--out-ao"}), "--out-ao needs a value"},
        {with({"--size=512"}), "unknown option for meshmaps: --size=512"},
        {with({"--out-"}), "unknown option for meshmaps: --out-"},
        {with({"--out-normal", "n.exr"}), "unknown option for meshmaps: --out-normal"},
        {with({"stray"}), "unknown option for meshmaps: stray"},
        {with({"--low", std::string("a\0b", 3)}), "a path holds a NUL character"},
        {with({"--out-ao", "\xff.exr"}), "a path is not valid UTF-8"},
        {{"korrin", "meshmaps"}, "meshmaps needs --low, --size and either --high or --low-as-high"},
        {{"korrin", "meshmaps", "--low", "l.obj", "--high", "h.obj"},
         "meshmaps needs --low, --size and either --high or --low-as-high"},
        {{"korrin", "meshmaps", "--low", "l.obj", "--size", "8"},
         "meshmaps needs --low, --size and either --high or --low-as-high"},
        {with({"--low-as-high"}), "--high and --low-as-high are mutually exclusive"},
        {with({"--normal-map", "n.png"}), "normal-map baking needs --low-as-high and --normal-map"},
        {{"korrin", "meshmaps", "--low", "l.obj", "--size", "8", "--low-as-high", "--curvature-method", "normal-map"},
         "normal-map baking needs --low-as-high and --normal-map"},
        // The first bad argument is reported, even with --help after it.
        {with({"--antialias", "5", "--help"}), "--antialias takes 1, 2, 4 or 8"},
    };
    for (const auto& c : cases) {
        // The parsed request is dropped, as only the refusal matters. A row that was accepted by
        // mistake gives an empty message and code 0, so both checks below report it.
        const Outcome o = outcome([&] { parse(c.words); });
        EXPECT_EQ(o.message, c.message) << testing::PrintToString(c.words);
        // Every row is a usage error, including the malformed paths and the missing required
        // options, so none may come out as the general code 1.
        EXPECT_EQ(o.code, 2) << testing::PrintToString(c.words);
    }
}

// The three spreads follow one rule: any finite number of degrees is taken, and the bake clamps
// it to 0..180, so a spread past either end gives the directions of that end. A number within
// float range is kept as given; one beyond it has no float to carry it and is kept as the end
// it clamps to (the smallest float is about 1.4e-45, the largest about 3.4e38).
TEST(MeshMapsOptions, SpreadsAreTakenAndClampedAlike) {
    // Two things are checked per value: the number stored in the request and the spread it acts
    // as. For 360 they differ, 360 being stored and 180 used, while 1e39 is already stored as 180.
    // The long decimals with opposite exponents show that digits and exponent have to be weighed
    // together: neither alone tells whether the number is out of range.
    const struct {
        const char* value;
        // Compared as floats, where -0 equals 0, so a value such as -1e-50 may be stored with
        // either sign of zero.
        float kept;
        float as;  // the spread the bake's directions are made for
    } values[] = {
        {"181", 181, 180},
        {"360", 360, 180},
        {"1e30", 1e30f, 180},
        {"3e38", 3e38f, 180},
        {"-3e38", -3e38f, 0},
        {"-1", -1, 0},
        {"-0.5", -0.5f, 0},
        {"0", 0, 0},
        {"180", 180, 180},
        {"90", 90, 90},
        {"1e39", 180, 180},
        {"-1e39", 0, 0},
        {"1E+39", 180, 180},
        {"1e400", 180, 180},
        {"4e38", 180, 180},
        {"1e99999999999999999999999", 180, 180},
        {"0.0000000000000000000000000000000000000000000000000001e94", 180, 180},  // 1e42
        {"-123456789012345678901234567890123456789012", 0, 0},
        {"1e-50", 0, 0},  // below the smallest float: no spread at all
        {"-1e-50", 0, 0},
        {"100000000000000000000000000000000000000000000000000000e-104", 0, 0},  // 1e-51
        {"1e-99999999999999999999999", 0, 0},
    };
    for (const bool command_line : {true, false}) {  // the service reads its settings alike
        for (const char* option : {"--ao-spread", "--thickness-spread", "--bent-spread"}) {
            for (const auto& v : values) {
                SCOPED_TRACE(std::string(option) + " " + v.value + (command_line ? "" : " (settings)"));
                // Declared outside the lambda so that the request is still there after outcome()
                // returns; the lambda fills it by reference.
                Request r;
                // The settings list brings its own --size, because settings without one are
                // refused with "meshmaps settings need --size" and the spread would never be
                // reached.
                const Words words = command_line ? with({option, v.value}) : Words{"--size", "8", option, v.value};
                const Outcome o = outcome([&] { r = parse(words, command_line); });
                // Stops the test on a refusal, because r would still be the default request and
                // the comparisons below would say nothing about the value.
                ASSERT_EQ(o.code, 0) << o.message;
                const kr::MeshMapsSettings& s = r.settings;
                // The third character is the first letter after the two dashes: a for --ao-spread,
                // t for --thickness-spread, and otherwise b for --bent-spread. An option added to
                // the list above needs a first letter of its own and a branch here.
                const float spread =
                    option[2] == 'a' ? s.ao_spread : option[2] == 't' ? s.thickness_spread : s.bent_spread;
                EXPECT_EQ(spread, v.kept);
                // Runs both numbers through the bake's own function and asks for the same result
                // to the last bit. For the value -1, the stored -1 has to give what 0 gives, so
                // clamping has to happen inside cos_half_angle.
                EXPECT_EQ(kr::cos_half_angle(spread), kr::cos_half_angle(v.as));
            }
        }
    }
    // What is not one finite decimal number stays refused, however far out it lies.
    const struct {
        const char* value;
        // Added to the option's name to form the full message, so one row serves all three
        // options. Spelled-out NaN and infinity get the finite-number text, while anything that is
        // not a complete decimal number gets the other. 1e39x matters here: a value past float
        // range must not be clamped to 180 before its trailing character is noticed.
        const char* suffix;
    } refused[] = {
        {"nan", " needs a finite number"}, {"-NaN", " needs a finite number"},
        {"inf", " needs a finite number"}, {"-infinity", " needs a finite number"},
        {"1e39x", " needs a number"},      {"", " needs a number"},
        {"+1e39", " needs a number"},      {" 1e39", " needs a number"},
        {"1e39 ", " needs a number"},      {"0x1p200", " needs a number"},
        {"1e", " needs a number"},         {"e39", " needs a number"},
        {"-", " needs a number"},          {"1e39.5", " needs a number"},
        {"--1e39", " needs a number"},     {"1e--39", " needs a number"},
    };
    for (const bool command_line : {true, false}) {
        for (const char* option : {"--ao-spread", "--thickness-spread", "--bent-spread"}) {
            for (const auto& v : refused) {
                const Words words = command_line ? with({option, v.value}) : Words{"--size", "8", option, v.value};
                const Outcome o = outcome([&] { parse(words, command_line); });
                EXPECT_EQ(o.message, std::string(option) + v.suffix) << '"' << v.value << '"';
                EXPECT_EQ(o.code, 2) << '"' << v.value << '"';
            }
        }
    }
}

TEST(MeshMapsOptions, HelpEndsParsingInCommandLineModeOnly) {
    for (const char* help : {"--help", "-h"}) {
        // The words after the help option would each be refused, and --low and --high are missing
        // too. Parsing therefore has to stop at help and skip the check for required options. Help
        // placed after a bad value does not rescue it, as the last row of BadValues shows.
        const Request r = parse({"korrin", "meshmaps", help, "--bogus", "--size", "x"});
        EXPECT_EQ(r.help, 1) << help;
    }
    EXPECT_EQ(outcome([] { parse({"--help"}, false); }).message, "meshmaps settings: --help is not a setting");
    const std::string& usage = kr::meshmaps_job::usage_text();
    // The text brings its own final newline, so it can be printed as it is.
    EXPECT_EQ(usage.back(), '\n');
    EXPECT_NE(usage.find("Usage: korrin meshmaps --low"), std::string::npos);
    // Every option the parser knows appears in the text (the per-map families through their
    // shared --X- lines).
    for (const char* option : {"--low-as-high", "--normal-map", "--out-raw", "--noise-x", "--antialias", "--height-px",
                               "--curvature-method", "--ao-attenuation", "--thickness-range", "--id-source",
                               "--gpu-failure-policy", "--gpu-wait-limit-ms", "--world-normal-up", "--dilation",
                               "--position-normalization", "--curvature-multiplier", "--no-gpu-resident"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
}

TEST(MeshMapsOptions, SettingsOnlyMode) {
    // Neither --low nor --high is given, and that is accepted: in this mode --size is the option
    // that has to be there. --normal-map is a setting although it names a file, while --noise-x
    // and --report below are not.
    const Request r = parse({"--size", "256", "--low-as-high", "--normal-map", "n.exr", "--ao-rays", "8"}, false);
    EXPECT_EQ(r.settings.width, 256);
    EXPECT_EQ(r.normal_map_path.string(), "n.exr");
    EXPECT_EQ(r.settings.ao_rays, 8u);
    // Words the command line knows and words it does not, such as --version, get the same text
    // here. The row with -h alone also lacks --size, yet the message names -h, so a word that is
    // no setting is reported before a missing size.
    const struct {
        Words words;
        const char* message;
    } refusals[] = {
        {{"--size", "8", "--noise-x", "n.x"}, "meshmaps settings: --noise-x is not a setting"},
        {{"--size", "8", "--report", "r"}, "meshmaps settings: --report is not a setting"},
        {{"--size", "8", "--low", "l"}, "meshmaps settings: --low is not a setting"},
        {{"--size", "8", "--noise-flip-y"}, "meshmaps settings: --noise-flip-y is not a setting"},
        {{"--size", "8", "--out-ao", "a"}, "meshmaps settings: --out-ao is not a setting"},
        {{"--size", "8", "--out-"}, "meshmaps settings: --out- is not a setting"},
        {{"-h"}, "meshmaps settings: -h is not a setting"},
        {{"--size", "8", "--version"}, "meshmaps settings: --version is not a setting"},
        {{"--gpu-info", "--size", "8"}, "meshmaps settings: --gpu-info is not a setting"},
        {{"--antialias", "2"}, "meshmaps settings need --size"},
    };
    for (const auto& c : refusals) {
        const Outcome o = outcome([&] { parse(c.words, false); });
        EXPECT_EQ(o.message, c.message) << testing::PrintToString(c.words);
        EXPECT_EQ(o.code, 2);
    }
}

TEST(MeshMapsOptions, ResidentAutoRule) {
    // A base with --low-as-high in place of --high, because the automatic choice is made only for
    // that kind of job.
    const Words lah = {"korrin", "meshmaps", "--low", "l.obj", "--low-as-high", "--size", "64"};
    // The first two rows meet every condition: GPU backend, low-as-high and antialiasing of at
    // least 2. Each later row breaks one of them. --no-gpu-resident, --gpu-compact and
    // --gpu-resident all turn the automatic choice off, the last one too, since the user has then
    // already decided.
    const struct {
        Words extra;
        bool expected;
    } cases[] = {
        {{"--backend", "gpu", "--antialias", "2"}, true},
        {{"--backend", "gpu", "--antialias", "8"}, true},
        {{"--backend", "gpu", "--antialias", "1"}, false},
        {{"--backend", "gpu", "--antialias", "2", "--no-gpu-resident"}, false},
        {{"--backend", "gpu", "--antialias", "2", "--gpu-compact"}, false},
        {{"--backend", "gpu", "--antialias", "2", "--gpu-resident"}, false},
        {{"--antialias", "2"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse(with(c.extra, lah)).settings.gpu_resident_auto, c.expected) << testing::PrintToString(c.extra);
    // The same words as the first row of the table on the base with --high, so the only difference
    // is the missing --low-as-high.
    EXPECT_FALSE(parse(with({"--backend", "gpu", "--antialias", "2"})).settings.gpu_resident_auto);  // not low-as-high
}

TEST(MeshMapsOptions, CheckOutputs) {
    kr::meshmaps_job::Outputs outputs;
    EXPECT_EQ(outcome([&] { kr::meshmaps_job::check_outputs(outputs); }).message, "meshmaps needs at least one output");
    // A section name without a path counts as an output for bent normals, as checked further down,
    // but not for the raw map.
    outputs[kr::meshmaps_job::kRaw].section = "raw";
    EXPECT_EQ(outcome([&] { kr::meshmaps_job::check_outputs(outputs); }).code, 2);  // raw is used by its path only
    outputs[kr::meshmaps_job::kRaw].path = "raw.exr";
    EXPECT_EQ(outcome([&] { kr::meshmaps_job::check_outputs(outputs); }).code, 0);
    kr::meshmaps_job::Outputs sections;
    // No path is set, so the section name alone has to satisfy the rule that at least one output
    // is asked for.
    sections[kr::meshmaps_job::kBentNormals].section = "bent";
    EXPECT_EQ(outcome([&] { kr::meshmaps_job::check_outputs(sections); }).code, 0);

    // Mesh maps are EXR files: a name promising another image format is refused, any other
    // name is written as EXR.
    const struct {
        int map;
        const char* path;
        // The path is quoted as typed, but the format is named in one spelling: .tif and .TIFF
        // both give TIFF, and .jpg gives JPEG. Only the last extension counts, so ao.png.exr and
        // ao.tif.map pass.
        const char* message;  // nullptr: accepted
    } names[] = {
        {kr::meshmaps_job::kAo, "maps/ao.png", "maps/ao.png: mesh maps are written as float32 EXR files, not PNG"},
        {kr::meshmaps_job::kOpacity, "O.PNG", "O.PNG: mesh maps are written as float32 EXR files, not PNG"},
        {kr::meshmaps_job::kRaw, "raw.png", "raw.png: mesh maps are written as float32 EXR files, not PNG"},
        {kr::meshmaps_job::kAo, "a.tga", "a.tga: mesh maps are written as float32 EXR files, not TGA"},
        {kr::meshmaps_job::kAo, "maps/a.tif", "maps/a.tif: mesh maps are written as float32 EXR files, not TIFF"},
        {kr::meshmaps_job::kHeight, "h.TIFF", "h.TIFF: mesh maps are written as float32 EXR files, not TIFF"},
        {kr::meshmaps_job::kCurvature, "c.jpg", "c.jpg: mesh maps are written as float32 EXR files, not JPEG"},
        {kr::meshmaps_job::kThickness, "t.jpeg", "t.jpeg: mesh maps are written as float32 EXR files, not JPEG"},
        {kr::meshmaps_job::kPosition, "p.bmp", "p.bmp: mesh maps are written as float32 EXR files, not BMP"},
        {kr::meshmaps_job::kRaw, "raw.Hdr", "raw.Hdr: mesh maps are written as float32 EXR files, not HDR"},
        {kr::meshmaps_job::kAo, "ao.png.exr", nullptr},
        {kr::meshmaps_job::kAo, "ao.EXR", nullptr},
        {kr::meshmaps_job::kAo, "ao.tif.map", nullptr},
        {kr::meshmaps_job::kAo, ".tga", nullptr},  // a leading period is no extension
        {kr::meshmaps_job::kAo, "ao", nullptr},
    };
    for (const auto& n : names) {
        // A fresh copy per row, so a path set by one row does not remain for the next. The copy
        // already holds the bent normals section, which is accepted by itself, so only the file
        // name can cause a refusal.
        kr::meshmaps_job::Outputs o = sections;
        o[n.map].path = n.path;
        const Outcome r = outcome([&] { kr::meshmaps_job::check_outputs(o); });
        EXPECT_EQ(r.code, n.message ? 2 : 0) << n.path;
        // Accepted rows hold a null pointer here, and a std::string must not be compared with one.
        if (n.message) {
            EXPECT_EQ(r.message, n.message);
        }
    }
}

TEST(MeshMapsOptions, Float64ContextRule) {
    const Words lah = {"korrin", "meshmaps", "--low", "l.obj", "--low-as-high", "--size", "64"};
    // Without the variable, the rows with a --high mesh need no 64-bit context. For low-as-high,
    // curvature from the mesh and the raw map need one, but curvature from a normal map does not.
    // An AO map needs one only with --gpu-compact or, in the last row, where GPU and antialiasing
    // 2 switch on the automatic resident mode seen in ResidentAutoRule.
    const struct {
        Words words;
        const char* env;  // KR_MESHMAPS_GPU_PRIMARY
        bool expected;
    } cases[] = {
        {with({"--out-curvature", "c.exr"}), nullptr, false},
        {with({"--out-ao", "a.exr"}), "exact", true},
        {with({"--out-ao", "a.exr"}), "1", false},
        {with({"--out-curvature", "c.exr"}, lah), nullptr, true},
        {with({"--out-raw", "r.exr"}, lah), nullptr, true},
        {with({"--out-curvature", "c.exr", "--normal-map", "n.png", "--curvature-method", "normal-map"}, lah), nullptr, false},
        {with({"--out-ao", "a.exr"}, lah), nullptr, false},
        {with({"--out-ao", "a.exr", "--gpu-compact"}, lah), nullptr, true},
        {with({"--out-ao", "a.exr", "--backend", "gpu", "--antialias", "2"}, lah), nullptr, true},
    };
    for (const auto& c : cases) {
        // Made anew for each row and set before both parse() and the question below, so whichever
        // of them reads the variable sees this row's value.
        kr::test::ScopedEnv env;
        env.set("KR_MESHMAPS_GPU_PRIMARY", c.env);
        const Request r = parse(c.words);
        // The outputs are a separate argument, so the answer is given for the maps passed in, here
        // the request's own.
        EXPECT_EQ(kr::meshmaps_job::needs_float64_context(r, r.outputs), c.expected) << testing::PrintToString(c.words);
    }
    kr::test::ScopedEnv env;
    // The accepted words are lower case, and the comparison does not fold case.
    env.set("KR_MESHMAPS_GPU_PRIMARY", "EXACT");
    // Parsed outside outcome(), so an error here would end the test: a bad variable has to be
    // reported by needs_float64_context and not by the parser.
    const Request r = parse(with({"--out-ao", "a.exr"}));
    const Outcome o = outcome([&] { kr::meshmaps_job::needs_float64_context(r, r.outputs); });
    EXPECT_EQ(o.message, "KR_MESHMAPS_GPU_PRIMARY must be 0, 1, exact or exact3");
    // A bad environment variable is not a usage error, so it gives the general code 1, unlike the
    // refused options above.
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(r.settings.gpu_primary, 0);  // the request's own settings are left alone
}

}  // namespace
