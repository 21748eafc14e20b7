/*
 * Checks how a list of words becomes Options, and pins the exact text of each refusal. Most cases
 * go through with(), which appends words to a complete command line, so the added words alone
 * decide the outcome. usage_error() turns a thrown UsageError into a string, which lets refusals
 * be compared in a table. The same helper covers the narrower settings-only parser, which takes no
 * program name and no paths.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "pipeline/pipeline_options.h"

namespace {

using Words = std::vector<std::string>;
// The first word is the program name and is not read as an argument; a bare word later in the
// list, such as 'stray', is refused.
const Words kRequired = {"korrin", "--low", "l.obj", "--high", "h.obj", "--size", "1024", "--out-normal", "n.exr"};

// The extra words go last, so an option repeated there meets the one in kRequired: --size 512 is
// read after --size 1024 and wins.
Words with(Words extra) {
    Words w = kRequired;
    w.insert(w.end(), extra.begin(), extra.end());
    return w;
}

// An accepted line gives an empty string, which fails against an expected message. Only UsageError
// is caught; an exception of another type escapes and fails the test.
std::string usage_error(const Words& words, bool settings = false) {
    try {
        if (settings) kr::pipeline::parse_settings(words);
        else kr::pipeline::parse_command_line(words);
    } catch (const kr::pipeline::UsageError& e) {
        return e.what();
    }
    return "";
}

TEST(NormalBakeOptions, DefaultsOfTheRequiredFour) {
    const kr::pipeline::Options o = kr::pipeline::parse_command_line(kRequired);
    EXPECT_EQ(o.settings.width, 1024);
    EXPECT_EQ(o.settings.height, 1024);
    EXPECT_EQ(o.settings.udim, 1001);
    EXPECT_EQ(o.settings.aa, 1);
    // The f suffix matters: 0.01 as a double differs from its nearest float, and the comparison
    // has no tolerance.
    EXPECT_EQ(o.settings.front, 0.01f);
    EXPECT_EQ(o.settings.uv_snap_bits, 8);
    EXPECT_EQ(o.settings.uv_snap_unit, 0);
    EXPECT_EQ(o.backend, "cpu");
    // Backend cpu with pipeline resident is accepted here as a pair of defaults, yet the same pair
    // spelled out is refused in the Refusals test. The check therefore depends on which options
    // were given, not only on the final values.
    EXPECT_EQ(o.gpu_pipeline, "resident");
    EXPECT_EQ(o.gpu_precision, "fp32-resolve");
    EXPECT_EQ(o.dilation, 32);
    EXPECT_EQ(kr::padding_mode_name(o.padding), std::string("ring"));
    EXPECT_EQ(o.low.string(), "l.obj");
    EXPECT_FALSE(o.help);
}

TEST(NormalBakeOptions, LaterWinsListsAppendTilesAgree) {
    const kr::pipeline::Options o = kr::pipeline::parse_command_line(
        with({"--size", "512", "--raster-material", "a", "--raster-material", "b", "--uv-tile", "1002", "--threads", "+4",
              "--uv-snap-bits", "off", "--padding-color", "+7", "--gpu-band-growth", "2", "--match", "objects",
              "--low-suffix", "--x"}));
    EXPECT_EQ(o.settings.width, 512);
    EXPECT_EQ(o.settings.height, 512);
    EXPECT_EQ(o.settings.raster_materials, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(o.settings.udim, 1002);
    // One --uv-tile sets both udim and uv_tile.
    EXPECT_EQ(o.settings.uv_tile, 1002u);
    EXPECT_EQ(o.settings.threads, 4);
    // The word off is stored as -1, a value that cannot be typed: --uv-snap-bits -1 is refused.
    EXPECT_EQ(o.settings.uv_snap_bits, -1);
    EXPECT_EQ(o.padding_color[0], 7.0);
    // A single colour value sets the first channel only; it is not spread to the others.
    EXPECT_EQ(o.padding_color[1], 32768.0);
    EXPECT_EQ(o.gpu_band_growth, 2u);
    EXPECT_TRUE(o.match_names);
    // Matching by objects turns on match_names as well.
    EXPECT_TRUE(o.match_objects);
    EXPECT_EQ(o.low_suffix, "--x");  // a value may begin with two dashes
    // Naming the tile twice is accepted when both options agree; 1002 with 1003 is refused.
    EXPECT_EQ(kr::pipeline::parse_command_line(with({"--uv-tile", "1002", "--udim", "1002"})).settings.udim, 1002);
    EXPECT_EQ(kr::pipeline::parse_command_line(with({"--gpu-band-ms", "1000"})).gpu_band_ms, 1000.0);
    // The upper end of the range is included: 256 passes and 257 does not.
    EXPECT_EQ(kr::pipeline::parse_command_line(with({"--dilation", "256"})).dilation, 256);
    EXPECT_EQ(kr::pipeline::parse_command_line(with({"--gpu-precision", "exact", "--gpu-pipeline", "batched"})).gpu_precision, "exact");
    EXPECT_EQ(kr::pipeline::parse_command_line(with({"--gpu-precision", "fp32"})).gpu_precision, "fp32");
}

// A well-formed number outside its range gets the range message (--threads -1), while text that
// does not parse whole, or a number too large to hold, is an invalid value (4x, 99999999999). NaN
// compares false with everything, so a range check has to test for being inside the limits to
// refuse it. The NUL case passes an explicit length of 3, since a plain literal would end at "a".
// In the last case the bad --threads value comes before --help, so it is still reported.
TEST(NormalBakeOptions, Refusals) {
    const struct {
        Words words;
        const char* message;
    } cases[] = {
        {{"korrin"}, "--low, --high, --size and --out-normal are required"},
        {with({"--uv-tile", "1002", "--udim", "1003"}), "--uv-tile and --udim name different tiles"},
        {with({"--backend", "cpu", "--gpu-pipeline", "resident"}), "--gpu-pipeline resident needs --backend gpu or auto"},
        {with({"--gpu-precision", "fp32", "--gpu-pipeline", "batched"}), "--gpu-precision fp32-resolve and fp32 need --gpu-pipeline resident"},
        {with({"--threads", "-1"}), "--threads takes 0 or more"},
        {with({"--threads", "4x"}), "invalid value for --threads: '4x'"},
        {with({"--threads", "+"}), "invalid value for --threads: '+'"},
        {with({"--size", "99999999999"}), "invalid value for --size: '99999999999'"},
        {with({"--uv-snap-bits", "-1"}), "--uv-snap-bits takes 0 to 16 or off"},
        {with({"--uv-snap-bits", "17"}), "--uv-snap-bits takes 0 to 16 or off"},
        {with({"--dilation", "-1"}), "--dilation takes 0 to 256"},
        {with({"--dilation", "257"}), "--dilation takes 0 to 256"},
        {with({"--gpu-band-growth", "2.5"}), "--gpu-band-growth takes a whole number 0 to 64"},
        {with({"--gpu-band-ms", "0.4"}), "--gpu-band-ms takes 0.5 to 1000"},
        {with({"--gpu-band-ms", "nan"}), "--gpu-band-ms takes 0.5 to 1000"},
        {with({"--gpu-band-pause-ms", "inf"}), "--gpu-band-pause-ms takes 0 to 100"},
        {with({"--front", "0,5"}), "invalid value for --front: '0,5'"},
        {with({"--padding-color", "1,2,3,4"}), "--padding-color takes at most 3 values"},
        {with({"--padding-color", "1,,3"}), "invalid value for --padding-color: ''"},
        {with({"--padding", "mirror"}), "--padding takes ring, passthrough, infinite, transparent, color or diffusion"},
        {with({"--progress", "yes"}), "--progress takes 0 or 1, not 'yes'"},
        {with({"--normal-format", "DirectX"}), "--normal-format takes opengl or directx"},
        {with({"--uv-tile", "2000"}), "--uv-tile takes 1001 to 1999"},
        {with({"--preview-size", "0"}), "--preview-size takes 1 to 16384"},
        {with({"--memory-budget-mb", "-5"}), "--memory-budget-mb takes 0 (automatic) or more"},
        {with({"stray"}), "unexpected argument 'stray'"},
        {with({"--size"}), "missing value for --size"},
        {with({"--version"}), "missing value for --version"},
        {with({"--colour", "red"}), "unknown option --colour"},
        {{"korrin", "--low", std::string("a\0b", 3)}, "a path holds a NUL character"},
        {{"korrin", "--threads", "x", "--help"}, "invalid value for --threads: 'x'"},
    };
    // EXPECT lets the loop run on after a mismatch, and the last word tells which case failed.
    for (const auto& c : cases) EXPECT_EQ(usage_error(c.words), c.message) << c.words.back();
}

// Words after --help are not read, so the bad --threads value passes, and the required options are
// not demanded either.
TEST(NormalBakeOptions, HelpStopsReading) {
    const kr::pipeline::Options o = kr::pipeline::parse_command_line({"korrin", "--help", "--threads", "x"});
    EXPECT_TRUE(o.help);
    EXPECT_TRUE(kr::pipeline::parse_command_line({"korrin", "-h"}).help);
    const std::string& usage = kr::pipeline::usage_text();
    EXPECT_NE(usage.find("Usage: korrin --low <low.obj|.krm|.gltf|.glb|.fbx> --high <high.obj|.krm|.gltf|.glb|.fbx> "
                         "--size <W> --out-normal <normal.exr|.png> [options]\n"),
              std::string::npos);
    // Both meshes are read by every mesh reader, and the help says so for each.
    EXPECT_NE(usage.find("--low <path>               the low mesh: OBJ, .krm, glTF, GLB or FBX\n"), std::string::npos);
    EXPECT_NE(usage.find("korrin meshmaps [mesh-maps options]\n"), std::string::npos);
    EXPECT_EQ(usage.back(), '\n');
}

TEST(NormalBakeOptions, SettingsOnlyMode) {
    EXPECT_EQ(usage_error({"--low", "x.obj", "--size", "8"}, true), "--low is not a setting");
    EXPECT_EQ(usage_error({"--help"}, true), "--help is not a setting");
    // The commands of the command line are not settings either, wherever they stand.
    EXPECT_EQ(usage_error({"--version"}, true), "--version is not a setting");
    EXPECT_EQ(usage_error({"--size", "8", "--gpu-info"}, true), "--gpu-info is not a setting");
    // Of the four required options only --size remains required for settings.
    EXPECT_EQ(usage_error({"--aa", "2"}, true), "settings need --size");
    const kr::pipeline::Options o = kr::pipeline::parse_settings({"--size", "64"});
    EXPECT_EQ(o.settings.width, 64);
    // Settings carry no mesh paths, so low stays empty.
    EXPECT_TRUE(o.low.empty());
}

}  // namespace
