/*
 * Feeds option lists to the transfer's argument parser and checks the settings, textures and
 * outputs it fills in, along with the messages it throws. The same parser serves two forms, chosen
 * by a flag: the command line, which takes mesh paths, and the service, which refuses them. Tests
 * that expect success split a plain string into words, and a throw there fails the test; those
 * that expect a refusal pass a ready list and compare the message.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "transfer/request.h"

namespace kr::transfer_job {
namespace {

// Splits on whitespace without any quoting, so an argument with a space in it or an empty one
// cannot be written this way.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

Request parse(const std::string& text, bool command_line = true) {
    Request r;
    parse_request(r, words(text), 0, command_line);
    return r;
}

// Catches UsageError only. Another exception type escapes and fails the test, so the kind of error
// is checked along with its text.
std::string failure(const std::vector<std::string>& args, bool command_line) {
    Request r;
    try {
        parse_request(r, args, 0, command_line);
    } catch (const pipeline::UsageError& e) {
        return e.what();
    }
    return "(no error)";
}

// The trailing space matters, because the tests append further options directly. The --size 8 here
// sets both sides unless a later option changes them.
const std::string kM2m = "--mode m2m --target t.obj --high h.obj --size 8 ";

TEST(TransferRequest, DefaultsAndValues) {
    const Request d = parse(kM2m + "--texture a.png --out o.png");
    EXPECT_EQ(d.backend, "auto");
    EXPECT_EQ(d.settings.width, 8u);
    EXPECT_EQ(d.settings.height, 8u);
    EXPECT_EQ(d.settings.udim, 1001u);
    EXPECT_EQ(d.settings.aa, 1u);
    EXPECT_EQ(d.settings.dilation, 32);
    EXPECT_EQ(d.settings.padding, PaddingMode::ring);
    EXPECT_EQ(d.settings.filter, 1u);
    EXPECT_EQ(d.settings.snap, 8);
    EXPECT_EQ(d.settings.front, 0.01f);
    EXPECT_TRUE(d.settings.relative_scale && d.settings.average_normals && d.settings.ignore_backface);
    EXPECT_FALSE(d.settings.match_names || d.settings.keep_hits);

    // The values differ from the defaults checked above, so an option that is parsed but never
    // stored shows up. The appended --height 4 follows the shared --size 8 and replaces the height
    // it set.
    const Request r = parse(kM2m +
                            "--height 4 --udim 1012 --aa 8 --dilation 0 --padding color --padding-color 0.5 "
                            "--threads 3 --filter nearest --address window --weights exact --snap off --front -0 "
                            "--rear 1e-3 --relative-scale 0 --average-normals 0 --ignore-backface 0 --match objects "
                            "--low-suffix _lo --high-suffix _hi --raster-material m1 --raster-material m2 "
                            "--raster-object o1 --backend cpu --dump-hits d.bin --report r.json "
                            "--texture a.png --out o.png");
    const transfer::Settings& s = r.settings;
    EXPECT_EQ(s.height, 4u);
    EXPECT_EQ(s.udim, 1012u);
    EXPECT_EQ(s.aa, 8u);
    EXPECT_EQ(s.dilation, 0);
    EXPECT_EQ(s.padding, PaddingMode::color);
    // Only one number was given; the remaining three components are filled with zero.
    EXPECT_EQ(s.padding_color, (std::array<double, 4>{0.5, 0, 0, 0}));
    EXPECT_EQ(s.threads, 3);
    EXPECT_EQ(s.filter, 0u);
    EXPECT_EQ(s.address, 2u);
    EXPECT_EQ(s.weights, 1u);
    EXPECT_EQ(s.snap, -1);
    // Negative and positive zero compare equal, so this accepts -0 as a value without pinning its
    // sign.
    EXPECT_EQ(s.front, 0.0f);
    EXPECT_EQ(s.rear, 1e-3f);
    EXPECT_FALSE(s.relative_scale || s.average_normals || s.ignore_backface);
    // Matching by objects turns on both flags, whereas matching by name, checked further down,
    // sets match_names alone.
    EXPECT_TRUE(s.match_names && s.match_objects);
    EXPECT_EQ(s.low_suffix, "_lo");
    EXPECT_EQ(s.high_suffix, "_hi");
    EXPECT_EQ(s.raster_material, (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(s.raster_object, (std::vector<std::string>{"o1"}));
    EXPECT_TRUE(s.keep_hits);
    EXPECT_EQ(r.backend, "cpu");
    EXPECT_EQ(r.report, "r.json");

    EXPECT_FALSE(parse(kM2m + "--match name --texture a.png --out o.png").settings.match_objects);
    EXPECT_TRUE(parse(kM2m + "--match name --texture a.png --out o.png").settings.match_names);
    EXPECT_EQ(parse(kM2m + "--size 4 --size 6 --texture a --out o").settings.width, 6u);  // the last one counts
}

// Options attach by position. The --bind and --source-tile options belong to the --texture before
// them, and --out gathers the textures named since the previous output. Here the first --out takes
// a.png and shm:sec:36, and the second takes c.png.
TEST(TransferRequest, TexturesBindingsAndOutputs) {
    const Request r = parse(kM2m +
                            "--texture a.png --bind x,y --bind-object z,w --bind-material m --source-tile 1002=b.png "
                            "--texture shm:sec:36 --out o1.krt --out-mask m1.png "
                            "--texture c.png --out-srgb 1 --out-padding-color 1,2,3,4 --out shm:o:100");
    ASSERT_EQ(r.outputs.size(), 2u);
    const Output& o1 = r.outputs[0];
    ASSERT_EQ(o1.textures.size(), 2u);
    // --bind splits its value at the comma and --bind-object does not, so "x,y" gives two names
    // and "z,w" stays one. Both append to the same list.
    EXPECT_EQ(o1.textures[0].bind_object, (std::vector<std::string>{"x", "y", "z,w"}));
    EXPECT_EQ(o1.textures[0].bind_material, (std::vector<std::string>{"m"}));
    ASSERT_EQ(o1.textures[0].source_tile.size(), 1u);
    EXPECT_EQ(o1.textures[0].source_tile[0].tile, 1002u);
    EXPECT_EQ(o1.textures[0].source_tile[0].path, "b.png");
    EXPECT_EQ(o1.textures[1].texture, "shm:sec:36");
    EXPECT_EQ(o1.out, "o1.krt");
    EXPECT_EQ(o1.out_mask, "m1.png");
    // --out-srgb and --out-padding-color given after c.png still belong to the last output so far.
    EXPECT_TRUE(o1.out_srgb);
    EXPECT_EQ(o1.out_padding_color, (std::array<double, 4>{1, 2, 3, 4}));
    EXPECT_EQ(r.outputs[1].textures[0].texture, "c.png");
    // The second output starts from defaults and inherits nothing from the first.
    EXPECT_FALSE(r.outputs[1].out_srgb);
    EXPECT_FALSE(r.outputs[1].out_padding_color);
}

// Messages the command-line table of the transfer command cannot reach: the service's form.
TEST(TransferRequest, ServiceForm) {
    // The first unacceptable word decides the message: --source-uvs before --help reports the
    // former, and the reverse order the latter. A lone --target is refused by name, not for its
    // missing value. The accepted rows name no mesh at all, and the last row shows that
    // --bind-material is reported under the name --bind.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--report", "r.json"}, "--report is not a service option (the service takes meshes by key)"},
        {{"--target"}, "--target is not a service option (the service takes meshes by key)"},
        {{"--mode", "m2m", "--high", "h"}, "--high is not a service option (the service takes meshes by key)"},
        {{"--source-uvs", "s", "--help"}, "--source-uvs is not a service option (the service takes meshes by key)"},
        // Words of the command line that ask for no transfer: --help would leave the request unchecked.
        {{"--help", "--source-uvs", "s"}, "--help is not a setting"},
        {{"--mode", "m2m", "--size", "4", "--texture", "a", "--out", "o", "--help"}, "--help is not a setting"},
        {{"--version"}, "--version is not a setting"},
        {{"--mode", "m2m", "--gpu-info", "--size", "4"}, "--gpu-info is not a setting"},
        {{"--dump-hits", "d"}, "--dump-hits is not a service option (the service takes meshes by key)"},
        {{"--mode", "m2m", "--size", "4", "--texture", "a", "--out", "o"}, "(no error)"},
        {{"--mode", "uv2uv", "--size", "4", "--texture", "a", "--out", "o"}, "(no error)"},
        {{"--mode", "uv2uv", "--size", "4", "--texture", "a", "--bind-material", "m", "--out", "o"},
         "--bind is an m2m option"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.args, false), c.message);
}

// The line has no mode, size or output, which a transfer needs, yet it parses because --help is
// present. The pending texture never meets an --out, so no output is created.
TEST(TransferRequest, HelpSkipsTheFinalChecks) {
    const Request r = parse("--texture a.png --help");
    EXPECT_TRUE(r.help);
    EXPECT_TRUE(r.outputs.empty());
}

}  // namespace
}  // namespace kr::transfer_job
