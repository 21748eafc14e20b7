// `korrin meshmaps` end to end: maps of small analytic scenes read back through OpenEXR and
// compared with their known values, the summary line and report file, the mesh cache, the
// noise inputs, and the exit codes of usage mistakes (2) and job failures (1).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <cstring>

#include "core/version.h"
#include "image/png.h"
#include "mesh/krm.h"
#include "mesh/mesh_load.h"
#include "meshmaps/bake_fixtures.h"
#include "meshmaps/job_fixture.h"
#include "support/exr_oracle.h"
#include "support/run_korrin.h"

namespace fs = std::filesystem;
using kr::test::ObjScene;
using kr::test::Outcome;

namespace {

using kr::test::quoted;

// A low floor [-1, 1]^2 facing +z with UVs over the whole map, and a high mesh of the case.
struct Files {
    kr::test::JobFolder folder;
    explicit Files(const std::string& high_obj) {
        folder.write("low.obj", ObjScene().floor(0, -1, 1, -1, 1).text());
        folder.write("high.obj", high_obj);
    }
    std::string words(const std::string& extra) const {
        return "meshmaps --low " + quoted(folder / "low.obj") + " --high " + quoted(folder / "high.obj") +
               " --size 4 --absolute-distances --front 0.2 --rear 0.2 --threads 2 " + extra;
    }
    std::string out(const std::string& name) const { return quoted(folder / name); }
};

std::string slab() {
    ObjScene s;
    s.floor(0, -1, 1, -1, 1).floor(-0.25f, -1, 1, -1, 1, false);
    s.quad({-1, -1, -0.25f}, {1, -1, -0.25f}, {1, -1, 0}, {-1, -1, 0}, {0, -1, 0});
    s.quad({1, 1, -0.25f}, {-1, 1, -0.25f}, {-1, 1, 0}, {1, 1, 0}, {0, 1, 0});
    s.quad({1, -1, -0.25f}, {1, 1, -0.25f}, {1, 1, 0}, {1, -1, 0}, {1, 0, 0});
    s.quad({-1, 1, -0.25f}, {-1, -1, -0.25f}, {-1, -1, 0}, {-1, 1, 0}, {-1, 0, 0});
    return s.text();
}

TEST(MeshmapsCommand, MapsOfAnalyticScenes) {
    const float c32768 = 32768 / 65535.0f;
    const struct {
        const char* name;
        std::string high;
        std::string options;         // the map's output is DIR/map.exr
        std::vector<float> expected;  // per channel, every texel
        float tolerance;
    } cases[] = {
        // Uniform rays of length 1 under a ceiling 0.3 above see the sky for 30 % of the hemisphere.
        {"ambient occlusion", ObjScene().floor(0, -1, 1, -1, 1).floor(0.3f, -50, 50, -50, 50, false).text(),
         "--ao-absolute --ao-max 1 --ao-distribution uniform --ao-attenuation none --out-ao", {0.3f}, 1.0f / 64},
        // Straight down through a slab 0.25 thick, rays of length 1.
        {"thickness", slab(),
         "--thickness-absolute --thickness-max 1 --thickness-spread 0 --thickness-rays 8 --thickness-range ray "
         "--out-thickness",
         {16384 / 65535.0f}, 0},
        // A high plane 0.1 in front of the low one, in the range of front 0.2: 0.75.
        {"height in front", ObjScene().floor(0.1f, -2, 2, -2, 2).text(), "--height-range ray --out-height",
         {49151 / 65535.0f}, 0},
        {"height behind", ObjScene().floor(-0.1f, -2, 2, -2, 2).text(), "--height-range ray --out-height",
         {16384 / 65535.0f}, 0},
        {"opacity", ObjScene().floor(0, -2, 2, -2, 2).text(), "--out-opacity", {1.0f}, 0},
        {"world normal", ObjScene().floor(0, -2, 2, -2, 2).text(), "--out-world-normal", {c32768, c32768, 1.0f}, 0},
        {"world normal, Y up", ObjScene().floor(0, -2, 2, -2, 2).text(), "--world-normal-up y --out-world-normal",
         {c32768, 1.0f, 32767 / 65535.0f}, 0},
        // A ceiling close above on every side: the bent normal is the surface normal.
        {"bent normals", ObjScene().floor(0, -1, 1, -1, 1).floor(0.05f, -50, 50, -50, 50, false).text(),
         "--bent-absolute --bent-max 1 --bent-rays 32 --out-bent-normals", {c32768, c32768, 1.0f}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Files f(c.high);
        const Outcome r = kr::test::run_korrin(f.words(c.options + " " + f.out("map.exr")));
        ASSERT_EQ(r.code, 0) << r.err;
        const kr::test::ExrPlanes map = kr::test::read_exr_planes(f.folder / "map.exr");
        ASSERT_EQ(map.width, 4);
        const std::vector<std::string> names =
            c.expected.size() == 1 ? std::vector<std::string>{"Y"} : std::vector<std::string>{"R", "G", "B"};
        ASSERT_EQ(map.channels.size(), names.size());
        for (size_t k = 0; k < names.size(); ++k)
            for (const float v : map[names[k]]) EXPECT_NEAR(v, c.expected[k], c.tolerance) << names[k];
    }
}

TEST(MeshmapsCommand, SummaryLineAndReportFile) {
    const Files f(ObjScene().floor(0.1f, -2, 2, -2, 2).text());
    const Outcome r = kr::test::run_korrin(
        f.words("--height-range ray --out-height " + f.out("h.exr") + " --report " + f.out("report.json")));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    const nlohmann::ordered_json line = nlohmann::ordered_json::parse(r.out);
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line.at("meshmaps").at("width"), 4);
    EXPECT_EQ(line.at("meshmaps").at("tracer").get<std::string>().rfind("embree ", 0), 0u);
    std::ifstream report(f.folder / "report.json");
    std::string text((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, r.out);
    const kr::test::ExrPlanes height = kr::test::read_exr_planes(f.folder / "h.exr");
    for (const float v : height["Y"]) EXPECT_EQ(v, 49151 / 65535.0f);
    // The report may be standard output itself: the report line, then the summary line.
    const Outcome both = kr::test::run_korrin(
        f.words("--height-range ray --out-height " + f.out("h.exr") + " --report /dev/stdout"));
    ASSERT_EQ(both.code, 0) << both.err;
    const size_t first = both.out.find('\n') + 1;
    EXPECT_EQ(both.out.substr(0, first), both.out.substr(first));
    EXPECT_EQ(both.out.rfind("{\"meshmaps\":", 0), 0u) << both.out;
    // Standard output sent to a file, named by the process's number: the same stream, so the
    // file keeps what it held and gets the report line, then the summary line.
    std::ofstream(f.folder / "out.txt") << "earlier\n";
    const Outcome appended = kr::test::run_korrin(f.words("--height-range ray --out-height " + f.out("h.exr") +
                                                          " --report /proc/$$/fd/1 >> " + f.out("out.txt")),
                                                  "exec");
    ASSERT_EQ(appended.code, 0) << appended.err;
    std::ifstream out_file(f.folder / "out.txt");
    const std::string held((std::istreambuf_iterator<char>(out_file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(held.rfind("earlier\n{\"meshmaps\":", 0), 0u) << held;
    const size_t second = held.find('\n', 8) + 1;
    EXPECT_EQ(held.substr(8, second - 8), held.substr(second));
}

TEST(MeshmapsCommand, MeshCacheAndLowAsHigh) {
    const Files f(ObjScene().floor(0.1f, -2, 2, -2, 2).text());
    const std::string cache = " --cache-dir " + f.out("cache");
    const auto hits = [&](const std::string& extra) {
        const Outcome r = kr::test::run_korrin(f.words("--out-opacity " + f.out("o.exr") + cache + extra));
        EXPECT_EQ(r.code, 0) << r.err;
        return nlohmann::json::parse(r.out)["meshmaps"]["mesh_cache_hits"].get<int>();
    };
    EXPECT_EQ(hits(""), 0);
    EXPECT_EQ(hits(""), 2);
    const auto entries = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(f.folder / "cache")) n += e.path().extension() == ".krc";
        return n;
    };
    EXPECT_EQ(entries(), 2);
    // Low-as-high reads one mesh and stores at most one.
    fs::remove_all(f.folder / "cache");
    const Outcome r = kr::test::run_korrin("meshmaps --low " + f.out("low.obj") +
                                           " --low-as-high --size 4 --out-opacity " + f.out("o.exr") + cache);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(entries(), 1);
    EXPECT_EQ(nlohmann::json::parse(r.out)["meshmaps"]["seconds_read_high"], 0);
}

TEST(MeshmapsCommand, NoiseInputs) {
    const Files f(ObjScene().floor(0, -1, 1, -1, 1).floor(0.3f, -50, 50, -50, 50, false).text());
    kr::tex::ImageData grey(256, 256, 1, kr::tex::ComponentType::u8);
    for (size_t i = 0; i < grey.bytes.size(); ++i) grey.bytes[i] = static_cast<uint8_t>(i * 7);
    kr::png::write_file(f.folder / "noise.png", grey.view());
    kr::png::write_file(f.folder / "small.png", kr::tex::ImageData(128, 128, 1, kr::tex::ComponentType::u8).view());
    f.folder.write("codes.x", std::string(65536, '\x05'));
    f.folder.write("short.x", std::string(65535, '\x05'));
    f.folder.write("long.x", std::string(65537, '\x05'));
    f.folder.write("broken.png", "\x89PNG\r\n\x1a\n not a PNG after all");
    const std::string ao = "--ao-rays 16 --out-ao ";
    const Outcome plain = kr::test::run_korrin(f.words(ao + f.out("plain.exr")));
    const Outcome noisy =
        kr::test::run_korrin(f.words(ao + f.out("noisy.exr") + " --noise " + f.out("noise.png") + " --noise-x " +
                                     f.out("codes.x")));
    ASSERT_EQ(plain.code, 0) << plain.err;
    ASSERT_EQ(noisy.code, 0) << noisy.err;
    // The user's noise turns the rays: the same scene gives other values.
    EXPECT_NE(kr::test::read_exr_planes(f.folder / "plain.exr")["Y"], kr::test::read_exr_planes(f.folder / "noisy.exr")["Y"]);

    const struct {
        const char* option;
        const char* file;
        int code;
        const char* message;
    } refusals[] = {
        {"--noise", "small.png", 2, "korrin: --noise needs an 8- or 16-bit 256 x 256 PNG\n"},
        {"--noise-x", "short.x", 2, "korrin: --noise-x needs a raw file of exactly 65536 bytes\n"},
        {"--noise-x", "long.x", 2, "korrin: --noise-x needs a raw file of exactly 65536 bytes\n"},
        {"--noise-x", "absent.x", 2, "korrin: --noise-x needs a raw file of exactly 65536 bytes\n"},
        {"--noise", "broken.png", 1, nullptr},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.file);
        const Outcome r = kr::test::run_korrin(f.words(ao + f.out("x.exr") + " " + c.option + " " + f.out(c.file)));
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(r.out, "");
        if (c.message) {
            EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        }
        EXPECT_FALSE(fs::exists(f.folder / "x.exr"));
    }
}

// A pipe waits for a writer when it is opened, and a folder has no size: named as the noise or
// the normal map, either is refused at once with a message that says so (not a hang, that even
// SIGTERM could not end once the job has taken the signals, nor an allocation failure).
TEST(MeshmapsCommand, InputsThatAreNotRegularFilesAreRefusedAtOnce) {
    const Files f(ObjScene().floor(0, -2, 2, -2, 2).text());
    ASSERT_EQ(::mkfifo((f.folder / "pipe.png").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((f.folder / "pipe.x").c_str(), 0600), 0);
    fs::create_directories(f.folder / "folder.png");
    const std::string usage = "korrin: --noise-x needs a raw file of exactly 65536 bytes\n";
    const auto not_regular = [&](const char* name) {
        return "korrin: cannot open " + (f.folder / name).string() + " (not a regular file)\n";
    };
    const struct {
        std::string words;
        int code;
        std::string message;
    } cases[] = {
        {"--noise " + f.out("pipe.png"), 1, not_regular("pipe.png")},
        {"--noise " + f.out("folder.png"), 1, not_regular("folder.png")},
        {"--noise-x " + f.out("pipe.x"), 2, usage},
        {"--noise-x " + f.out("folder.png"), 2, usage},
        {"--normal-map " + f.out("pipe.png"), 1, not_regular("pipe.png")},
        {"--normal-map " + f.out("folder.png"), 1, not_regular("folder.png")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        // A korrin that waits on the pipe is killed rather than left behind, and fails the case.
        const Outcome r = kr::test::run_korrin("meshmaps --low " + f.out("low.obj") +
                                                   " --low-as-high --size 4 --out-ao " + f.out("a.exr") + " " +
                                                   c.words,
                                               "timeout -s KILL 60");
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        EXPECT_FALSE(fs::exists(f.folder / "a.exr"));
    }
}

TEST(MeshmapsCommand, ExitCodes) {
    const Files f(ObjScene().floor(0, -2, 2, -2, 2).text());
    const struct {
        const char* name;
        std::string words;
        int code;
        std::string message;  // the start of standard error
    } cases[] = {
        {"no output", f.words(""), 2, "korrin: meshmaps needs at least one output\n"},
        {"unknown option", f.words("--out-ao " + f.out("a.exr") + " --frobnicate"), 2, "korrin: "},
        {"size out of range", f.words("--out-ao " + f.out("a.exr") + " --size 0"), 2,
         "korrin: --size takes 1 to 16384\n"},
        {"output over an input", f.words("--out-ao " + f.out("low.obj")), 2,
         "korrin: --out-ao and --low name the same file: "},
        {"two outputs on one file", f.words("--out-ao " + f.out("a.exr") + " --out-height " + f.out("a.exr")), 2,
         "korrin: --out-height and --out-ao name the same file: "},
        {"a PNG map", f.words("--out-ao " + f.out("a.exr") + " --out-height " + f.out("h.png")), 2,
         "korrin: " + (f.folder / "h.png").string() + ": mesh maps are written as float32 EXR files, not PNG\n"},
        {"a TIFF map", f.words("--out-ao " + f.out("a.tif")), 2,
         "korrin: " + (f.folder / "a.tif").string() + ": mesh maps are written as float32 EXR files, not TIFF\n"},
        {"missing mesh", "meshmaps --low " + f.out("absent.obj") + " --high " + f.out("high.obj") +
                             " --size 4 --out-ao " + f.out("a.exr"),
         1, "korrin: "},
        {"missing normal map", "meshmaps --low " + f.out("low.obj") + " --low-as-high --size 4 --out-ao " +
                                   f.out("a.exr") + " --normal-map " + f.out("absent.png"),
         1, "korrin: "},
        {"vertex IDs of a mesh without colours", "meshmaps --low " + f.out("low.obj") + " --high " +
                                                     f.out("high.krm") + " --size 4 --out-id " + f.out("a.exr") +
                                                     " --id-source vertex-color",
         2, "korrin: --id-source vertex needs an OBJ file or a mesh sent with corner colors\n"},
    };
    // A .krm high mesh: the one mesh file that cannot carry OBJ vertex colours nor corner colours here.
    ASSERT_EQ(kr::test::run_korrin("meshmaps --low " + f.out("low.obj") + " --high " + f.out("high.obj") +
                                   " --size 4 --out-opacity " + f.out("o.exr"))
                  .code,
              0);
    kr::Mesh high = kr::load_mesh(f.folder / "high.obj", kr::ObjReadOptions{});
    kr::write_krm(f.folder / "high.krm", high, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = kr::test::run_korrin(c.words);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        EXPECT_FALSE(fs::exists(f.folder / "a.exr"));
    }
    const Outcome help = kr::test::run_korrin("meshmaps --help");
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out.rfind(std::string("korrin ") + kr::kProductVersion + " meshmaps - ", 0), 0u);
}

// A job that bakes nothing keeps its exit code and summary, and says so on standard error.
TEST(MeshmapsCommand, NothingBakedIsToldOnStandardError) {
    const auto low_with = [](const std::string& uvs) {
        return "v -1 -1 0\nv 1 -1 0\nv 1 1 0\nv -1 1 0\nvn 0 0 1\n" + uvs +
               "f 1/1/1 2/2/1 3/3/1\nf 1/1/1 3/3/1 4/4/1\n";
    };
    const std::string whole = "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n";
    const std::string floor = ObjScene().floor(0, -2, 2, -2, 2).text();
    const std::string no_texel = "korrin meshmaps: warning: no texel of the 4 x 4 maps lies on the low mesh's UVs (";
    const struct {
        const char* name;
        std::string low;
        std::string high;
        std::string warning;  // the start of standard error; empty: nothing at all
    } cases[] = {
        {"UVs all in one point", low_with("vt .5 .5\nvt .5 .5\nvt .5 .5\nvt .5 .5\n"), floor, no_texel},
        {"UVs only outside the baked tile", low_with("vt 1.1 .1\nvt 1.9 .1\nvt 1.9 .9\nvt 1.1 .9\n"), floor, no_texel},
        {"zero-area UV triangles", low_with("vt .1 .1\nvt .5 .5\nvt .9 .9\nvt .3 .3\n"), floor, no_texel},
        {"a high mesh out of the rays' reach", low_with(whole), ObjScene().floor(5, -2, 2, -2, 2).text(),
         "korrin meshmaps: warning: none of the 16 covered texels found the high mesh; check the ray distances "
         "(--front, --rear, --absolute-distances: front 0.200000003 and rear 0.200000003 at scale 4), the placement "
         "of the high mesh over the low one, and the scale of both meshes"},
        {"a bake that hits", low_with(whole), floor, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Files f(c.high);
        f.folder.write("low.obj", c.low);
        const Outcome r = kr::test::run_korrin(f.words("--ao-rays 4 --out-ao " + f.out("ao.exr")));
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out.rfind("{\"meshmaps\":{", 0), 0u) << r.out;
        if (c.warning.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err.rfind(c.warning, 0), 0u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        EXPECT_TRUE(fs::exists(f.folder / "ao.exr"));
    }
}

// Option mistakes point at the sub-command's own help; values that can only give a meaningless
// map are among them.
TEST(MeshmapsCommand, UsageErrorsNameTheSubCommandsHelp) {
    const Files f(ObjScene().floor(0, -2, 2, -2, 2).text());
    const Outcome r = kr::test::run_korrin(f.words("--out-ao " + f.out("a.exr") + " --height-divisor 0"));
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "korrin: --height-divisor must be above 0\nRun korrin meshmaps --help for the options.\n");
    EXPECT_FALSE(fs::exists(f.folder / "a.exr"));
}

}  // namespace
