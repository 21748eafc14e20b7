/*
 * Runs `korrin transfer` as a user would, through a shell, and holds its exit code, both output
 * streams and the files it leaves against exact expectations. A Scene makes a small folder of
 * meshes and textures, its expand() turns short words in a command into quoted paths there, and
 * run_korrin gives back what the run printed and how it ended. The tests go from runs that
 * succeed, through a long table of refused ones, to a failed report and to transfers that find
 * nothing. The folder is the only link between a command and its checks, so files are read back
 * while the Scene still lives.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "image/krt.h"
#include "image/png.h"
#include "support/run_korrin.h"
#include "support/scoped_env.h"
#include "support/temp_path.h"

namespace fs = std::filesystem;
using kr::test::Outcome;

namespace {

using kr::test::quoted;

// A unit quad target whose UVs fill the map, the same quad as the high mesh, a 4 x 4 RGB
// texture as PNG and a half-float one as a texel file.
struct Scene {
    // Holds the inputs and takes the outputs alike, so a test may list it to see whatever a run
    // left behind.
    fs::path dir;
    // Kept in memory after it is written to in.png, because the tests compare a transferred map
    // with these bytes.
    kr::tex::ImageData texture{4, 4, 3, kr::tex::ComponentType::u8};

    // Writes everything the commands may name. The std::ofstream temporaries close at the end of
    // their own statements, so the files are complete before a command reads them.
    Scene() {
        // The test's name and the process number keep tests that run at the same time out of each
        // other's folders. Two Scenes alive at once in one test would share a folder, and the
        // second would empty the first.
        dir = fs::temp_directory_path() /
              ("korrin_transfer_cli_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" + std::to_string(::getpid()));
        // A run that was killed may have left a folder under a process number that has come round
        // again, and an old out.png in it would upset the checks that no output exists.
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Two triangles over the unit square, with each corner's UV equal to its x and y. Target
        // and high mesh are the same text, so a transfer between them should move each texel to
        // its own place.
        const char* quad = "o quad\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                           "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nf 1/1 2/2 3/3\nf 1/1 3/3 4/4\n";
        std::ofstream(dir / "target.obj") << quad;
        std::ofstream(dir / "high.obj") << quad;
        // The cast keeps the value modulo 256: byte 6 is 227 and byte 7 is 264 - 256 = 8. As 37 is
        // odd, the 48 bytes are all different, so a swapped texel, row or channel shows in a
        // comparison.
        for (size_t i = 0; i < texture.bytes.size(); ++i) texture.bytes[i] = static_cast<uint8_t>(i * 37 + 5);
        kr::png::write_file(dir / "in.png", texture.view());
        // One channel of half floats, a kind that PNG cannot store. The table below needs it for a
        // texture that reads well but cannot be written to a .png output.
        kr::tex::ImageData half(4, 4, 1, kr::tex::ComponentType::f16);
        kr::write_krt(dir / "half.krt", half.view());
        // The quad exported again under another object name, and a texture of a kind transfer
        // does not read.
        std::ofstream(dir / "renamed.obj") << "o renamed" << (quad + 6);
        // The skip of 6 above drops "o quad" and keeps the line break after it, so that mesh
        // differs in its object name alone. Here the space after \x01 matters: a hex escape takes
        // as many hex digits as follow, and a letter a right behind it would become part of the
        // number.
        std::ofstream(dir / "paint.exr") << "v/1\x01 an OpenEXR file";
    }
    // Also runs when a failed ASSERT leaves the test early, so a failing test leaves no folder
    // either.
    ~Scene() { fs::remove_all(dir); }

    // The text with the words T, H, IN, HALF, OUT and MASK, and words beginning "DIR/", replaced
    // by quoted paths into the scene's folder.
    std::string expand(const std::string& text) const {
        // Only a whole word is matched, so "1002=IN" or "shm:m:16" reaches korrin as written. A
        // test that needs one of these letters as a plain argument cannot pass it through here.
        const std::pair<const char*, const char*> names[] = {{"T", "target.obj"}, {"H", "high.obj"},
                                                             {"IN", "in.png"},    {"HALF", "half.krt"},
                                                             {"OUT", "out.png"},  {"MASK", "mask.png"}};
        std::istringstream in(text);
        std::string out;
        // Splitting on blanks joins runs of them into one space and knows nothing of quotes. An
        // argument like '' passes unchanged and becomes an empty string in the shell, but a quoted
        // text with a blank in it would be cut in two.
        for (std::string w; in >> w;) {
            std::string replaced = w;
            // The comparison is with the word as it came, not with what it was replaced by, so a
            // path put in is never looked up again.
            for (const auto& [name, file] : names)
                if (w == name) replaced = quoted(dir / file);
            // "DIR/" alone gives an empty rest, and joining that to the folder leaves its path
            // with a slash at the end. The --dump-hits row of the table counts on this to name a
            // folder instead of a file.
            if (w.rfind("DIR/", 0) == 0) replaced = quoted(dir / w.substr(4));
            if (!out.empty()) out += ' ';
            out += replaced;
        }
        return out;
    }
};

// Source and target coincide and the map has the texture's size, so the right answer is the input
// itself, and no stored reference image is needed.
TEST(TransferCommand, PngInPngAndMaskOut) {
    Scene s;
    // With the nearest filter, each of the 4 x 4 output texels takes the one texel under its
    // centre, with no blending that could change a byte.
    const Outcome r = kr::test::run_korrin(
        s.expand("transfer --mode m2m --target T --high H --size 4 --filter nearest --texture IN --out OUT "
                 "--out-mask MASK --report DIR/report.json"));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Only the start of the summary and one stretch of its middle are compared, so fields
    // elsewhere in the line may change without failing this test.
    EXPECT_EQ(r.out.rfind("{\"transfer\":{\"mode\":\"m2m\",\"width\":4,\"height\":4,", 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    // The quad's UVs fill the map, so all 4 x 4 = 16 texels are valid, none is left to pad, and
    // the coverage is 1.
    EXPECT_NE(r.out.find("\"valid\":16,\"padded\":0,\"coverage\":1"), std::string::npos) << r.out;
    EXPECT_EQ(kr::png::read_file(s.dir / "out.png").bytes, s.texture.bytes);
    // The mask has one byte for each texel, 255 where it is covered.
    EXPECT_EQ(kr::png::read_file(s.dir / "mask.png").bytes, std::vector<uint8_t>(16, 255));
    std::ifstream report(s.dir / "report.json");
    std::string line;
    std::getline(report, line);
    // getline drops the line break, so it is put back before the comparison with the whole of
    // standard output, which ends in one.
    EXPECT_EQ(line + "\n", r.out);
    // The report may be standard output itself: the report line, then the summary line.
    const Outcome both = kr::test::run_korrin(
        s.expand("transfer --mode m2m --target T --high H --size 4 --texture IN --out OUT --report /dev/stdout"));
    ASSERT_EQ(both.code, 0) << both.err;
    // The index just past the first line break splits the output into report and summary, each
    // with its own line break. Without a line break, npos + 1 wraps to 0 and the comparison fails
    // on any output, as it should.
    const size_t first = both.out.find('\n') + 1;
    EXPECT_EQ(both.out.substr(0, first), both.out.substr(first));
    EXPECT_EQ(both.out.rfind("{\"transfer\":", 0), 0u) << both.out;
    // Standard output sent to a file, named by the process's number: the same stream, so the
    // file keeps what it held and gets the report line, then the summary line.
    std::ofstream(s.dir / "out.txt") << "earlier\n";
    // exec turns the shell into korrin under the same process number, so the $$ which the shell
    // filled in is korrin's own and the path names korrin's standard output. The output lands in
    // out.txt and not in the Outcome, hence the file is read below.
    const Outcome appended = kr::test::run_korrin(
        s.expand("transfer --mode m2m --target T --high H --size 4 --texture IN --out OUT --report /proc/$$/fd/1 >> "
                 "DIR/out.txt"),
        "exec");
    ASSERT_EQ(appended.code, 0) << appended.err;
    std::ifstream out_file(s.dir / "out.txt");
    const std::string held((std::istreambuf_iterator<char>(out_file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(held.rfind("earlier\n{\"transfer\":", 0), 0u) << held;
    // 8 is the length of "earlier\n", so the search starts at the report line. What lies between
    // there and its line break is the report, and all that follows must be the same line again as
    // the summary.
    const size_t second = held.find('\n', 8) + 1;
    EXPECT_EQ(held.substr(8, second - 8), held.substr(second));

    // The source UVs are the target's own, so every texel maps to its own place again. OUT is
    // still there from the runs above, so the exit code is checked first: a failed run could leave
    // the old picture to be compared.
    const Outcome uv = kr::test::run_korrin(
        s.expand("transfer --mode uv2uv --target T --source-uvs H --size 4 --weights exact --texture IN --out OUT"));
    ASSERT_EQ(uv.code, 0) << uv.err;
    EXPECT_EQ(kr::png::read_file(s.dir / "out.png").bytes, s.texture.bytes);
}

TEST(TransferCommand, HelpGoesToStandardOutput) {
    // The options that m2m otherwise requires are left out on purpose: --help must win over the
    // complaint that --target is missing. No Scene is needed, as no file is named.
    const Outcome r = kr::test::run_korrin("transfer --mode m2m --help");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("korrin transfer - ", 0), 0u);
    EXPECT_NE(r.out.find("--source-tile <tile>=<path>"), std::string::npos);
}

// Every message of the option parser and the checks that follow it, with its exit code:
// 2 for option mistakes (also those only the meshes reveal), 1 for everything else.
TEST(TransferCommand, OptionTable) {
    // One folder serves the whole table. That works because no row may write out.png: a row that
    // did would fail its own check and those of the rows after it.
    Scene s;
    // A Vulkan loader without a driver, so --backend gpu fails the same way on every machine.
    kr::test::ScopedEnv no_driver;
    // The Vulkan loader knows the driver list by two variables, an older and a newer name, and
    // which one counts depends on the loader installed. Both point at a file that does not exist,
    // so no driver is found either way.
    no_driver.set("VK_ICD_FILENAMES", "/nonexistent/korrin-no-driver.json");
    no_driver.set("VK_DRIVER_FILES", "/nonexistent/korrin-no-driver.json");
    // The blank at the end here and at the start of the next string let a row put options between
    // the two or after both. The place matters: an option after them follows a --texture and an
    // --out, one between them follows neither.
    const std::string m2m = "transfer --mode m2m --target T --high H --size 4 ";
    const std::string io = " --texture IN --out OUT";
    // Some rows fix which check comes first. A last "--bogus" is told as a missing value, "--bogus
    // 1" as an unknown option. The --raster-object row names a high mesh that does not exist, yet
    // must be refused for the target's object, so the target is checked before the high mesh is
    // opened. The size 2147483648 is one more than a signed 32-bit integer holds and must be
    // refused, not wrapped.
    const struct {
        // Shell text in the short words of expand(), which is applied when the row runs.
        std::string args;
        int code;
        // The first line of standard error without its "korrin: ". Some hold the scene's real
        // paths, so the table can be built only once the Scene exists.
        std::string message;
    } cases[] = {
        {m2m + io + " --size", 2, "missing value for --size"},
        {m2m + io + " --bogus", 2, "missing value for --bogus"},
        {m2m + "--bogus 1" + io, 2, "unknown option --bogus"},
        {"transfer --mode copy", 2, "--mode needs uv2uv or m2m"},
        {m2m + "--backend vulkan" + io, 2, "--backend needs auto, gpu or cpu"},
        {m2m + "--size 0" + io, 2, "--size needs an integer from 1 to 16384"},
        {m2m + "--size +4" + io, 2, "--size needs an integer from 1 to 16384"},
        {m2m + "--size 4x" + io, 2, "--size needs an integer from 1 to 16384"},
        {m2m + "--size 2147483648" + io, 2, "--size needs an integer from 1 to 16384"},
        {m2m + "--height 16385" + io, 2, "--height needs an integer from 1 to 16384"},
        {m2m + "--bind a" + io, 2, "--bind must follow a --texture"},
        {m2m + "--texture IN --bind a --bind b --out OUT", 2, "one --bind per --texture"},
        {m2m + "--texture IN --bind-object a --bind b --out OUT", 2, "one --bind per --texture"},
        {m2m + "--texture IN --bind a,,b --out OUT", 2, "--bind has an empty object name"},
        {m2m + "--texture IN --bind a, --out OUT", 2, "--bind has an empty object name"},
        {m2m + "--bind-object a" + io, 2, "--bind-object must follow a --texture"},
        {m2m + "--texture IN --bind-object '' --out OUT", 2, "--bind-object has an empty name"},
        {m2m + "--bind-material a" + io, 2, "--bind-material must follow a --texture"},
        {m2m + "--texture IN --bind-material '' --out OUT", 2, "--bind-material has an empty name"},
        {m2m + "--source-tile 1002=IN" + io, 2, "--source-tile must follow a --texture"},
        {m2m + "--texture IN --source-tile 1002 --out OUT", 2, "--source-tile needs <tile>=<path>"},
        {m2m + "--texture IN --source-tile 1002= --out OUT", 2, "--source-tile needs <tile>=<path>"},
        {m2m + "--texture IN --source-tile =x --out OUT", 2, "--source-tile needs an integer from 1001 to 1999"},
        {m2m + "--texture IN --source-tile 2000=x --out OUT", 2, "--source-tile needs an integer from 1001 to 1999"},
        {m2m + "--out OUT", 2, "--out needs a --texture before it"},
        {m2m + "--texture IN --out ''", 2, "--out needs a path"},
        {m2m + "--texture '' --out OUT", 2, "--texture needs a path"},
        {m2m + io + " --out-mask ''", 2, "--out-mask needs a path"},
        {m2m + "--report ''" + io, 2, "--report needs a path"},
        {m2m + "--out-mask MASK" + io, 2, "--out-mask must follow an --out (once)"},
        {m2m + io + " --out-mask MASK --out-mask MASK", 2, "--out-mask must follow an --out (once)"},
        {m2m + "--out-srgb 1" + io, 2, "--out-srgb must follow an --out"},
        {m2m + io + " --out-srgb 2", 2, "--out-srgb needs an integer from 0 to 1"},
        {m2m + "--out-padding-color 1" + io, 2, "--out-padding-color must follow an --out"},
        {m2m + io + " --out-padding-color 1,2,3,4,5", 2, "--out-padding-color takes at most 4 values"},
        {m2m + io + " --out-padding-color 1,x", 2, "--out-padding-color needs a number"},
        {m2m + io + " --out-padding-color nan", 2, "--out-padding-color needs a finite number"},
        {m2m + "--padding-color 1,2,3,4," + io, 2, "--padding-color takes at most 4 values"},
        {m2m + "--padding-color 1,,2" + io, 2, "--padding-color needs a number"},
        {m2m + "--padding-color -inf" + io, 2, "--padding-color needs a finite number"},
        {m2m + "--aa 16" + io, 2, "--aa needs an integer from 1 to 8"},
        {m2m + "--aa 3" + io, 2, "--aa needs 1, 2, 4 or 8"},
        {m2m + "--filter linear" + io, 2, "--filter needs nearest or bilinear"},
        {m2m + "--address wrap" + io, 2, "--address needs repeat, clamp or window"},
        {m2m + "--weights float" + io, 2, "--weights needs gpu8 or exact"},
        {m2m + "--snap -1" + io, 2, "--snap needs an integer from 0 to 16"},
        {m2m + "--dilation 257" + io, 2, "--dilation needs an integer from 0 to 256"},
        {m2m + "--padding mirror" + io, 2,
         "--padding needs ring, passthrough, infinite, transparent, color or diffusion"},
        {m2m + "--udim 1101" + io, 2, "--udim needs an integer from 1001 to 1100"},
        {m2m + "--threads -1" + io, 2, "--threads needs an integer from 0 to 4096"},
        {m2m + "--front 1e99" + io, 2, "--front needs a number"},
        {m2m + "--front inf" + io, 2, "--front needs a finite number"},
        {m2m + "--front -0.5" + io, 2, "--front must not be negative"},
        {m2m + "--front 1e30" + io, 2, "--front must be at most 5.76460752e+17, the largest distance the tracer supports"},
        {m2m + "--rear +1" + io, 2, "--rear needs a number"},
        {m2m + "--rear nan" + io, 2, "--rear needs a finite number"},
        {m2m + "--rear -1e-9" + io, 2, "--rear must not be negative"},
        {m2m + "--relative-scale yes" + io, 2, "--relative-scale needs 0 or 1"},
        {m2m + "--average-normals 2" + io, 2, "--average-normals needs 0 or 1"},
        {m2m + "--ignore-backface true" + io, 2, "--ignore-backface needs 0 or 1"},
        {m2m + "--match all" + io, 2, "--match needs always, name or objects"},
        {m2m + "--texture IN", 2, "a --texture has no --out after it"},
        {"transfer --target T --size 4" + io, 2, "--mode is required"},
        {"transfer --mode m2m --high H --size 4" + io, 2, "--target is required"},
        {"transfer --mode m2m --target T --high H" + io, 2, "--size is required"},
        {m2m, 2, "at least one --texture and --out are required"},
        {"transfer --mode uv2uv --target T --size 4" + io, 2, "--mode uv2uv needs --source-uvs"},
        {"transfer --mode uv2uv --target T --source-uvs H --high H --size 4" + io, 2,
         "--high and --dump-hits are m2m options"},
        {"transfer --mode uv2uv --target T --source-uvs H --dump-hits DIR/d --size 4" + io, 2,
         "--high and --dump-hits are m2m options"},
        {"transfer --mode uv2uv --target T --source-uvs H --size 4 --texture IN --bind quad --out OUT", 2,
         "--bind is an m2m option"},
        {"transfer --mode m2m --target T --size 4" + io, 2, "--mode m2m needs --high"},
        {m2m + "--source-uvs H" + io, 2, "--source-uvs is a uv2uv option"},
        // Outputs that would replace an input or another output, refused before anything is read.
        {m2m + "--texture IN --out T", 2, "--out and --target name the same file: " + (s.dir / "target.obj").string()},
        {m2m + io + " --out-mask OUT", 2, "--out-mask and --out name the same file: " + (s.dir / "out.png").string()},
        {m2m + io + " --report IN", 2, "--report and --texture name the same file: " + (s.dir / "in.png").string()},
        {m2m + io + " --dump-hits DIR/", 2, "--dump-hits names " + s.dir.string() + "/, which is not a regular file"},
        // Outputs are PNG files, or texel files under any other name: a name promising another
        // image format is refused.
        {m2m + "--texture IN --out DIR/o.exr", 2,
         (s.dir / "o.exr").string() + ": transfer outputs are written as PNG or .krt texel files, not EXR"},
        {m2m + "--texture IN --out DIR/o.TGA", 2,
         (s.dir / "o.TGA").string() + ": transfer outputs are written as PNG or .krt texel files, not TGA"},
        {m2m + io + " --out-mask DIR/m.tiff", 2,
         (s.dir / "m.tiff").string() + ": transfer outputs are written as PNG or .krt texel files, not TIFF"},
        {m2m + "--texture IN --out DIR/o.tif", 2,
         (s.dir / "o.tif").string() + ": transfer outputs are written as PNG or .krt texel files, not TIFF"},
        {m2m + "--texture IN --out DIR/o.jpg", 2,
         (s.dir / "o.jpg").string() + ": transfer outputs are written as PNG or .krt texel files, not JPEG"},
        {m2m + "--texture IN --out DIR/o.jpeg", 2,
         (s.dir / "o.jpeg").string() + ": transfer outputs are written as PNG or .krt texel files, not JPEG"},
        {m2m + "--texture IN --out DIR/o.bmp", 2,
         (s.dir / "o.bmp").string() + ": transfer outputs are written as PNG or .krt texel files, not BMP"},
        {m2m + "--texture IN --out DIR/o.hdr", 2,
         (s.dir / "o.hdr").string() + ": transfer outputs are written as PNG or .krt texel files, not HDR"},
        // Sections alike: an output in an input's section or in another output's.
        {m2m + "--texture shm:sec:100 --out shm:sec:100", 2, "--out and --texture name the same section: sec"},
        {m2m + io + " --out-mask shm:m:16 --texture IN --out shm:m:16", 2,
         "--out and --out-mask name the same section: m"},
        // Found once the meshes are read, before any transfer work.
        {"transfer --mode m2m --target T --high DIR/missing.obj --size 4 --raster-object nope" + io, 2,
         "--raster-object: the target has no object named 'nope'"},
        {"transfer --mode m2m --target T --high DIR/missing.obj --size 4 --raster-material nope" + io, 2,
         "--raster-material: the target mesh has no material named 'nope'"},
        {m2m + "--texture IN --bind nope --out OUT", 2, "--bind: the high mesh has no object named nope"},
        {m2m + "--texture shm:x:0 --out OUT", 2, "bad size in shm:x:0"},
        // Not option mistakes.
        {m2m + "--backend gpu" + io, 1, "Vulkan: vkCreateInstance failed (VkResult -9)"},
        {m2m + "--texture DIR/missing.png --out OUT", 1,
         "cannot open " + (s.dir / "missing.png").string() + ": No such file or directory (errno 2)"},
        {m2m + "--texture HALF --out OUT", 1,
         (s.dir / "out.png").string() + ": PNG stores 8- or 16-bit integer texels only, not f16"},
        {m2m + "--texture DIR/paint.exr --out OUT", 1,
         (s.dir / "paint.exr").string() +
             ": .krt: not a korrin texel file (textures are read from PNG files and .krt texel files)"},
        {"transfer --mode uv2uv --target T --source-uvs DIR/renamed.obj --size 4" + io, 1,
         "transfer: the source UV mesh differs from the target at triangle 0 (object, corner positions or their "
         "order): object 'renamed' in the source UV mesh, 'quad' in the target"},
        {"transfer --mode m2m --target DIR/missing.obj --high H --size 4" + io, 1,
         "cannot open mesh file: " + (s.dir / "missing.obj").string() + ": No such file or directory (errno 2)"},
        // Images given as meshes are named as what they are, not read as OBJ text.
        {"transfer --mode m2m --target IN --high H --size 4" + io, 1,
         (s.dir / "in.png").string() + ": not a mesh korrin reads (a PNG image); korrin reads OBJ, glTF, GLB, FBX and "
                                       ".krm meshes"},
        {"transfer --mode m2m --target T --high DIR/paint.exr --size 4" + io, 1,
         (s.dir / "paint.exr").string() + ": not a mesh korrin reads (an OpenEXR image); korrin reads OBJ, glTF, GLB, "
                                          "FBX and .krm meshes"},
    };
    for (const auto& c : cases) {
        const Outcome r = kr::test::run_korrin(s.expand(c.args));
        // The trace names the row's arguments in any failure below, which is the only way to tell
        // the rows apart.
        SCOPED_TRACE(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        // A refused run prints no summary, so a script that reads standard output finds nothing to
        // mistake for a result.
        EXPECT_EQ(r.out, "");
        // Only the first line is the message, since an option mistake has the hint about --help
        // after it. If there is no line break, substr takes the whole text.
        const std::string first_line = r.err.substr(0, r.err.find('\n'));
        EXPECT_EQ(first_line, "korrin: " + c.message);
        // Checked both ways: the hint must be there for code 2 and must be absent for code 1,
        // where reading the options would not help.
        EXPECT_EQ(r.err.find("Run korrin transfer --help for the options.") != std::string::npos, c.code == 2)
            << r.err;
        EXPECT_FALSE(fs::exists(s.dir / "out.png"));
    }
}

// The report is staged with the outputs: a report that cannot be written (its folder is
// missing) fails the run with every old output, mask and no temporary file left behind.
TEST(TransferCommand, AReportThatCannotBeWrittenReplacesNoOutput) {
    Scene s;
    // Plain words in place of images, so that any rewrite of the two files, even with a correct
    // picture, shows as a change.
    std::ofstream(s.dir / "out.png") << "old out";
    std::ofstream(s.dir / "mask.png") << "old mask";
    // All but the report is in order here, so the missing folder is the one reason for the run to
    // fail.
    const Outcome r = kr::test::run_korrin(s.expand(
        "transfer --mode m2m --target T --high H --size 4 --texture IN --out OUT --out-mask MASK "
        "--report DIR/nodir/r.json"));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // The whole of standard error is compared, so a further line, such as the hint about the
    // options, would fail the test.
    EXPECT_EQ(r.err, "korrin: cannot write the report file: " + (s.dir / "nodir" / "r.json").string() +
                         ": No such file or directory (errno 2)\n");
    const auto text_of = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(text_of(s.dir / "out.png"), "old out");
    EXPECT_EQ(text_of(s.dir / "mask.png"), "old mask");
    // Looks at the scene's folder itself, where both outputs would be staged beside their final
    // names if a temporary file stayed behind.
    for (const auto& entry : fs::directory_iterator(s.dir)) EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

// A transfer that moves nothing keeps its exit code and summary, and says so on standard error.
TEST(TransferCommand, NothingTransferredIsToldOnStandardError) {
    // Writes the quad with the given UV lines at height z. The faces use UVs 1 to 4, so `uvs` must
    // hold four vt lines or be empty, in which case the faces name positions only. The object is
    // called quad in every variant, since uv2uv refuses meshes whose objects differ.
    const auto quad_with = [](const std::string& uvs, float z = 0) {
        const std::string h = std::to_string(z);
        std::string text = "o quad\nv 0 0 " + h + "\nv 1 0 " + h + "\nv 1 1 " + h + "\nv 0 1 " + h + "\n" + uvs;
        text += uvs.empty() ? "f 1 2 3\nf 1 3 4\n" : "f 1/1 2/2 3/3\nf 1/1 3/3 4/4\n";
        return text;
    };
    const std::string whole = "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n";
    // Shared by three rows of both modes, as the cause lies in the target's UVs alone and the
    // wording must not depend on where the values would come from.
    const std::string no_texel = "korrin transfer: warning: no texel of the 4 x 4 outputs lies on the target mesh's "
                                 "UVs (are they all in one point, outside UDIM tile 1001, or on triangles of zero "
                                 "area?); the outputs hold no transferred value\n";
    // In the first three rows the target's UVs cover nothing: one single point, a square from 1.1
    // to 1.9 that lies past the tile's end at 1, and four points on the line u = v, which give
    // both triangles zero area. The next two have a good target, and its 4 x 4 texels with one
    // sub-sample each make the 16 in their messages. The last row moves values and must stay
    // silent.
    const struct {
        const char* name;
        std::string target;
        // Serves as the source UV mesh in the uv2uv row.
        std::string high;
        std::string mode;  // "m2m" or "uv2uv"
        // All of standard error, line break included; empty where no warning may appear.
        std::string warning;
    } cases[] = {
        {"UVs all in one point", quad_with("vt .5 .5\nvt .5 .5\nvt .5 .5\nvt .5 .5\n"), quad_with(whole), "m2m",
         no_texel},
        {"UVs only outside the tile", quad_with("vt 1.1 .1\nvt 1.9 .1\nvt 1.9 .9\nvt 1.1 .9\n"),
         quad_with(whole), "m2m", no_texel},
        {"zero-area UV triangles", quad_with("vt .1 .1\nvt .5 .5\nvt .9 .9\nvt .3 .3\n"), quad_with(whole),
         "uv2uv", no_texel},
        {"a high mesh without UVs", quad_with(whole), quad_with(""), "m2m",
         "korrin transfer: warning: 16 of the 16 covered sub-samples found no usable UVs on the high mesh; their "
         "texels hold no transferred value\n"},
        {"a high mesh out of the rays' reach", quad_with(whole), quad_with(whole, 5), "m2m",
         "korrin transfer: warning: none of the 16 covered sub-samples found the high mesh; check the ray distances "
         "(--front, --rear, --relative-scale), the placement of the high mesh over the target, and the scale of "
         "both meshes\n"},
        {"a transfer that hits", quad_with(whole), quad_with(whole), "m2m", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Test and process are the same for each row, so the folder's name is too. The previous
        // row's Scene has removed it by now, so an out.png found below was written by this row.
        Scene s;
        // Replaces the mesh the Scene wrote under this name, so the words T and H in the command
        // mean the row's own meshes.
        std::ofstream(s.dir / "target.obj") << c.target;
        std::ofstream(s.dir / "high.obj") << c.high;
        const std::string source = c.mode == "m2m" ? " --high H" : " --source-uvs H";
        const Outcome r = kr::test::run_korrin(
            s.expand("transfer --mode " + c.mode + " --target T" + source + " --size 4 --texture IN --out OUT"));
        // Finding nothing is not a failure: the code stays 0, the summary is printed and the file
        // is written, and the warning alone tells the two cases apart.
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out.rfind("{\"transfer\":{", 0), 0u) << r.out;
        EXPECT_EQ(r.err, c.warning);
        EXPECT_TRUE(fs::exists(s.dir / "out.png"));
    }
}

}  // namespace
