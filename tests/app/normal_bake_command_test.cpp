/*
 * Runs the korrin command line program on small meshes and compares its exit code, standard
 * output, standard error and written files with exact expectations. Scene gives a test its own
 * temporary folder with a low and a high mesh and builds the argument string; run_korrin returns
 * the outcome, and lines_of and top_keys take the output apart. The expected texts hold numbers
 * that follow from the meshes and the map size, so a change to the quads, the sample spheres or
 * the default distances changes them too. Within a test, later runs often reuse the folder and
 * overwrite n.exr, so what a run left must be read before the next one starts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cmath>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <embree3/rtcore_config.h>

#include "mesh/krm.h"
#include "support/lens_obj.h"
#include "support/read_text.h"
#include "support/run_korrin.h"
#include "support/temp_path.h"
#include "support/turned_away_obj.h"

namespace fs = std::filesystem;
using kr::test::Outcome;

namespace {

// The CPU tracer names the Embree it runs on; the build's headers say which one that is.
const std::string kEmbreeBackend = std::string("embree ") + RTC_VERSION_STRING;

// A unit quad low mesh whose UVs fill the middle half of the map, over a larger high quad:
// every covered texel is hit, head-on.
struct Scene {
    // Holds the input meshes and the outputs that tests name through path(). The folder is removed
    // with the Scene, so nothing in it can be read after the test body ends.
    fs::path dir;
    Scene() {
        // Test name and process id together keep tests that run at the same time in separate
        // processes apart. Two Scenes inside one test would get the same folder, and the second
        // would wipe the first's files.
        dir = fs::temp_directory_path() /
              ("korrin_cli_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" + std::to_string(::getpid()));
        // Process ids are reused, so a run that was ended before its destructor could have left
        // files under this name. Starting empty matters for the checks that an output exists.
        fs::remove_all(dir);
        fs::create_directories(dir);
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, before korrin opens it. UVs from 0.25 to 0.75 cover 16 x 16 of the 32 x 32
        // texels, which is the 256 in the warnings below. The face is a single quad, which the
        // summary counts in low_quads_split.
        std::ofstream(dir / "low.obj") << "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                                          "vt 0.25 0.25\nvt 0.75 0.25\nvt 0.75 0.75\nvt 0.25 0.75\n"
                                          "vn 0 0 1\nf 1/1/1 2/2/1 3/3/1 4/4/1\n";
        // Reaches one unit past the low quad on each side and lies in the same plane, so rays from
        // the low quad's border find it as well as those from its middle.
        std::ofstream(dir / "high.obj") << "v -1 -1 0\nv 2 -1 0\nv 2 2 0\nv -1 2 0\nf 1 2 3\nf 1 3 4\n";
    }
    // Also runs when a failed ASSERT returns early from the test, so a failing test leaves no
    // folder behind.
    ~Scene() { fs::remove_all(dir); }
    // Appended rather than "'" + temporary: GCC 12 reports a false -Wrestrict on that operator.
    std::string path(const std::string& name) const {
        // The quotes keep a temporary path with spaces together as one argument. A path that
        // itself holds a single quote would end the quoting early.
        return std::string("'").append((dir / name).string()).append("'");
    }
    // The extra options come last, after the fixed meshes, size and output. A test that needs
    // another low mesh or another Normal map builds its own argument string instead.
    std::string bake(const std::string& extra) const {
        return "--low " + path("low.obj") + " --high " + path("high.obj") + " --size 32 --out-normal " +
               path("n.exr") + " " + extra;
    }
};

// A final newline adds no empty line: "a\n" and "a" both give one line, and an empty text gives
// none. A size of 1 therefore means one line of output, with or without its newline.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The top-level keys of a flat JSON object line, in order (nested objects are skipped).
std::vector<std::string> top_keys(const std::string& line) {
    // A single pass over the characters with no real JSON parsing. For {"a":1,"b":{"c":2},"d":3}
    // it returns a, b, d: the brace and the two commas at depth 1 each announce a key, while c is
    // met at depth 2 with no key announced.
    std::vector<std::string> keys;
    // Counts braces and brackets alike, so commas between array elements are no more taken for key
    // separators than those of nested objects.
    int depth = 0;
    bool in_string = false;
    std::string current;
    // Set by the outer opening brace and by a comma at depth 1, and cleared by the first string
    // that closes after it. That string is the key; a string value that follows the colon finds
    // the flag already cleared.
    bool expecting_key = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (in_string) {
            if (c == '\\') {
                // Steps over the escaped character, so an escaped quote does not end the string.
                // Neither the backslash nor that character enters current, so a key with escapes
                // would come back without them; the keys compared here have none.
                ++i;
            } else if (c == '"') {
                in_string = false;
                if (expecting_key) keys.push_back(current);
                expecting_key = false;
            } else {
                current += c;
            }
            // Keeps braces, brackets and commas inside a string, such as those in a path or an
            // error text, from changing depth or announcing a key.
            continue;
        }
        if (c == '"') {
            in_string = true;
            current.clear();
        } else if (c == '{' || c == '[') {
            ++depth;
            if (c == '{' && depth == 1) expecting_key = true;
        } else if (c == '}' || c == ']') {
            // Back at depth 1 after a nested value, no key is expected until the next comma, so
            // the closing brace needs no other bookkeeping.
            --depth;
        } else if (c == ',' && depth == 1) {
            expecting_key = true;
        }
    }
    return keys;
}

// The one run here that asks for both maps, with neither progress, a memory budget nor a report,
// so the key list is that of a plain bake.
TEST(NormalBakeCommand, SummaryKeysInOrderAndOnlyTheSummaryOnStdout) {
    Scene s;
    const Outcome r = kr::test::run_korrin(s.bake("--out-opacity " + s.path("o.png")));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    // Compared as a whole vector: an added, missing or moved key fails the test. The "memory"
    // object that the budget test finds is not in the list, so a bake without a budget must leave
    // it out.
    const std::vector<std::string> expected = {
        "korrin", "backend", "backend_request", "gpu_unavailable", "gpu_pipeline", "gpu_pipeline_fallback",
        "gpu_precision", "gpu_bands", "low", "high", "out_normal", "out_opacity", "width", "height", "udim", "aa",
        "uv_snap", "front_setting", "rear_setting", "relative_scale", "scale", "front", "rear", "average_normals",
        "ignore_backface", "match", "normal_format", "tangent_space", "dilation", "padding", "low_triangles",
        "high_triangles", "low_quads_split", "high_quads_split", "unmatched_low_objects", "gpu_blas_build_bytes",
        "texels_covered", "texels_valid", "texels_opaque", "texels_gutter", "texels_padded", "samples_covered",
        "rays", "hits", "invalid_ray_normals", "invalid_hit_normals", "degenerate_frames", "zero_uv_area_triangles",
        "corners_without_normal", "gpu_dispatches", "seconds", "coverage"};
    EXPECT_EQ(top_keys(lines[0]), expected);
    EXPECT_NE(lines[0].find("\"backend\":\"" + kEmbreeBackend + "\""), std::string::npos);
    EXPECT_NE(lines[0].find("\"low_quads_split\":1"), std::string::npos);
    // This is 0.01 as a float, written with nine significant digits, enough to read the same float
    // back.
    EXPECT_NE(lines[0].find("\"front_setting\":0.00999999978"), std::string::npos);
    EXPECT_NE(lines[0].find("\"uv_snap\":\"8 bits per sample\""), std::string::npos);
    // top_keys sees just the name of this nested object, so its first inner key is looked for
    // separately.
    EXPECT_NE(lines[0].find("\"coverage\":{\"texels\":"), std::string::npos);
    EXPECT_TRUE(fs::exists(s.dir / "n.exr"));
    EXPECT_TRUE(fs::exists(s.dir / "o.png"));
}

TEST(NormalBakeCommand, ProgressEventsInOrder) {
    Scene s;
    const Outcome r = kr::test::run_korrin(s.bake("--progress 1 --preview " + s.path("p.rgba")));
    ASSERT_EQ(r.code, 0) << r.err;
    const auto lines = lines_of(r.out);
    // Stops the test before the fixed indices up to 7 read past the end; the exact count is
    // checked after the lines themselves, so a surplus line still lets their comparisons report.
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "{\"event\":\"phase\",\"phase\":\"load\"}");
    EXPECT_EQ(lines[1], "{\"event\":\"phase\",\"phase\":\"bvh\"}");
    // The path is put into the expected JSON as it stands, which holds as long as it has no
    // character that JSON must escape.
    EXPECT_EQ(lines[2], "{\"event\":\"preview\",\"path\":\"" + (s.dir / "p.rgba").string() + "\",\"width\":32,\"height\":32}");
    EXPECT_EQ(lines[3], "{\"event\":\"bake\",\"backend\":\"" + kEmbreeBackend + "\",\"width\":32,\"height\":32,\"tile\":64}");
    // The whole 32 x 32 map fits in one tile of 64, so there is a single region event and it
    // already reports the end: 32 * 32 = 1024 texels done of 1024. A larger map would give more
    // regions and shift the lines after it.
    EXPECT_EQ(lines[4], "{\"event\":\"region\",\"x\":0,\"y\":0,\"w\":32,\"h\":32,\"done\":1024,\"total\":1024}");
    EXPECT_EQ(lines[5], "{\"event\":\"phase\",\"phase\":\"padding\"}");
    EXPECT_EQ(lines[6], "{\"event\":\"phase\",\"phase\":\"write\"}");
    // rfind with position 0 matches at the start of the line alone, so this checks the summary's
    // beginning and its version and leaves its values to the test above.
    EXPECT_EQ(lines[7].rfind("{\"korrin\":\"0.4.0\"", 0), 0u);
    EXPECT_EQ(lines.size(), 8u);
    // Four bytes per texel and no header: 32 * 32 * 4 = 4096 bytes.
    EXPECT_EQ(fs::file_size(s.dir / "p.rgba"), 32u * 32u * 4u);

    // Without --progress the preview is still written and stdout holds the summary alone.
    fs::remove(s.dir / "p.rgba");
    // The first run's preview was deleted just before, so the file found afterwards can come from
    // this run alone.
    const Outcome quiet = kr::test::run_korrin(s.bake("--preview " + s.path("p.rgba")));
    EXPECT_EQ(lines_of(quiet.out).size(), 1u);
    EXPECT_EQ(fs::file_size(s.dir / "p.rgba"), 32u * 32u * 4u);
}

// A budget below what the bake holds is said on standard error and in the summary's "memory",
// and the bake goes on to the same map.
TEST(NormalBakeCommand, ABudgetTheBakeCannotKeepIsSaid) {
    Scene s;
    const Outcome r = kr::test::run_korrin(s.bake("--memory-budget-mb 1 --progress 1"));
    ASSERT_EQ(r.code, 0) << r.err;
    // The memory held differs between machines and runs, hence \d+ for that number. regex_match
    // must consume the whole of standard error, so a second warning or a repeated one fails as
    // well.
    const std::regex warning(
        R"(korrin: warning: the memory budget of 1 MB could not be kept: the bake held \d+ MB, and the meshes, )"
        R"(the ray-tracing scene and the maps do not shrink with the budget\n)");
    EXPECT_TRUE(std::regex_match(r.err, warning)) << r.err;
    const auto lines = lines_of(r.out);
    // Guards lines.back() below and asks for at least one event before the summary.
    ASSERT_GE(lines.size(), 2u);
    const std::regex notice(R"(\{"event":"notice","notice":"low_memory","stage":"normal","reason":"over_budget",)"
                            R"("from":1,"to":\d+\})");
    // Exactly one notice: a bake that stays over its budget must not repeat the event as it goes
    // on.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, notice); }),
              1);
    // Matched against the last line, the summary. The same stage, reason and budget as in the
    // event must be listed there, and the zero band fields say that no banding took place in this
    // bake.
    const std::regex memory(R"(.*,"memory":\{"low_memory":true,"budget_mb":1,"band_rows":0,"band_retries":0,)"
                            R"("bands_pipelined":false,"notices":\[\{"stage":"normal","reason":"over_budget",)"
                            R"("from":1,"to":\d+\}\]\},.*)");
    EXPECT_TRUE(std::regex_match(lines.back(), memory)) << lines.back();
    // Read before the next run, which writes to the same n.exr. The comparison at the end is of
    // the files' bytes, so a budget that cannot be kept must not alter the map at all.
    const std::string with_budget = kr::test::read_text(s.dir / "n.exr");
    // Without --memory-budget-mb the budget is only a room derived from the free memory:
    // nothing is said whatever the bake holds.
    const Outcome without = kr::test::run_korrin(s.bake("--progress 1"));
    ASSERT_EQ(without.code, 0) << without.err;
    EXPECT_EQ(without.err, "");
    EXPECT_EQ(without.out.find("\"notice\""), std::string::npos) << without.out;
    EXPECT_EQ(kr::test::read_text(s.dir / "n.exr"), with_budget);
}

TEST(NormalBakeCommand, ReportFileBeforeTheSummary) {
    Scene s;
    // The report must equal standard output byte for byte, including the line's end, which is why
    // it is read back in binary and not through lines_of.
    const Outcome r = kr::test::run_korrin(s.bake("--report " + s.path("report.json")));
    ASSERT_EQ(r.code, 0) << r.err;
    std::ifstream in(s.dir / "report.json", std::ios::binary);
    const std::string report((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(report, r.out);

    // The report's folder is not created for it. The bake then ends with exit code 1 and an empty
    // standard output, so a caller that sees a summary can rely on the report being written.
    const fs::path missing = s.dir / "no-such-folder" / "report.json";
    const Outcome bad = kr::test::run_korrin(s.bake("--report '" + missing.string() + "'"));
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err,
              "korrin: cannot write the report file: " + missing.string() + ": No such file or directory (errno 2)\n");
}

TEST(NormalBakeCommand, ErrorsAndHelp) {
    Scene s;
    // The length is given because the text holds zero bytes: built from the pointer alone, the
    // string would end after the 8 signature bytes and lose the other 8.
    std::ofstream(s.dir / "texture.obj", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    // A byte copy of a mesh that reads well as low.obj, so the extension is the one thing that can
    // make korrin turn it away.
    fs::copy_file(s.dir / "low.obj", s.dir / "low.mtl");
    // Exit code 2 goes with a command line that is wrong in itself, and its message ends with the
    // hint at --help; code 1 goes with a failure met while doing the work, without the hint. A new
    // row should keep that pairing.
    const struct {
        std::string args;
        int code;
        std::string err;
        // Environment setting for the run; rows that leave it out get none.
        std::string env = "";
    } cases[] = {
        {"", 2, "korrin: --low, --high, --size and --out-normal are required\nRun korrin --help for the options.\n"},
        {"--threads x --help", 2, "korrin: invalid value for --threads: 'x'\nRun korrin --help for the options.\n"},
        // A texture given as the low mesh, by its signature whatever its name, and OBJ text under
        // a name that says it is no mesh.
        {"--low " + s.path("texture.obj") + " --high " + s.path("high.obj") + " --size 8 --out-normal n.exr", 1,
         "korrin: " + (s.dir / "texture.obj").string() +
             ": not a mesh korrin reads (a PNG image); korrin reads OBJ, glTF, GLB, FBX and .krm meshes\n"},
        {"--low " + s.path("low.mtl") + " --high " + s.path("high.obj") + " --size 8 --out-normal n.exr", 1,
         "korrin: " + (s.dir / "low.mtl").string() +
             ": not a mesh korrin reads (a .mtl file); korrin reads OBJ, glTF, GLB, FBX and .krm meshes\n"},
        // Settings that need no mesh fail before any file is read.
        {"--low missing.obj --high missing.obj --size 0 --out-normal n.exr", 2,
         "korrin: output size must be 1 to 16384 texels per side\nRun korrin --help for the options.\n"},
        {"--low missing.obj --high missing.obj --size 8 --out-normal n.exr", 1,
         "korrin: cannot open mesh file: missing.obj: No such file or directory (errno 2)\n"},
        // Maps are EXR or PNG files: a name promising another image format is refused before
        // any file is read; other names are written as EXR, as the line above would be.
        {"--low missing.obj --high missing.obj --size 8 --out-normal n.tga", 2,
         "korrin: n.tga: maps are written as float32 EXR or 16-bit PNG files, not TGA\n"
         "Run korrin --help for the options.\n"},
        {"--low missing.obj --high missing.obj --size 8 --out-normal n.png --out-opacity o.JPEG", 2,
         "korrin: o.JPEG: maps are written as float32 EXR or 16-bit PNG files, not JPEG\n"
         "Run korrin --help for the options.\n"},
        {"--low missing.obj --high missing.obj --size 8 --out-normal n.hdr", 2,
         "korrin: n.hdr: maps are written as float32 EXR or 16-bit PNG files, not HDR\n"
         "Run korrin --help for the options.\n"},
        {"--low missing.obj --high missing.obj --size 8 --out-normal n.map", 1,
         "korrin: cannot open mesh file: missing.obj: No such file or directory (errno 2)\n"},
        // No Vulkan driver at all, whatever the machine has: the batched tracer's failure ends the bake.
        {s.bake("--backend gpu --gpu-pipeline batched"), 1, "korrin: Vulkan: vkCreateInstance failed (VkResult -9)\n",
         "VK_ICD_FILENAMES=/nonexistent/icd.json"},
    };
    // Messages are compared in full, and standard output must stay empty, so a caller that parses
    // it never meets half a summary from a failed run.
    for (const auto& c : cases) {
        const Outcome r = kr::test::run_korrin(c.args, c.env);
        EXPECT_EQ(r.code, c.code) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
    }
    // Order decides: --help before a bad --threads value prints the help and succeeds, while the
    // table above has the same two the other way round ending with code 2.
    for (const char* help : {"--help", "-h", "--help --threads x"}) {
        const Outcome r = kr::test::run_korrin(help);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out.rfind("korrin 0.4.0", 0), 0u);
        EXPECT_NE(r.out.find("Usage: korrin --low"), std::string::npos);
    }
}

TEST(NormalBakeCommand, AutoBackendFallsBackWithItsReasons) {
    Scene s;
    // No Vulkan driver at all, whatever the machine has: the GPU attempts fail and Embree bakes.
    const Outcome r = kr::test::run_korrin(s.bake("--backend auto"), "VK_ICD_FILENAMES=/nonexistent/icd.json");
    ASSERT_EQ(r.code, 0) << r.err;
    // One search string spans five neighbouring keys, so it also fixes their order and shows that
    // the pipeline name is empty when Embree did the bake. It stops after "Vulkan: " in the last
    // one, whose remaining text is left open.
    EXPECT_NE(r.out.find("\"backend\":\"" + kEmbreeBackend + "\",\"backend_request\":\"auto\","
                         "\"gpu_unavailable\":\"Vulkan: vkCreateInstance failed (VkResult -9)\",\"gpu_pipeline\":\"\","
                         "\"gpu_pipeline_fallback\":\"Vulkan: "),
              std::string::npos)
        << r.out;
}

TEST(NormalBakeCommand, MeshCacheIsUsedAndAnUnwritableCacheOnlyWarns) {
    Scene s;
    const Outcome first = kr::test::run_korrin(s.bake("--cache-dir " + s.path("cache")));
    ASSERT_EQ(first.code, 0) << first.err;
    size_t entries = 0;
    // Each comparison adds 0 or 1, and files with another extension are not counted. Two entries
    // are expected: one for the low mesh and one for the high mesh.
    for (const auto& e : fs::directory_iterator(s.dir / "cache")) entries += e.path().extension() == ".krc";
    EXPECT_EQ(entries, 2u);
    // Same folder and same meshes, so this run meets the entries just made and must finish without
    // a word. That an entry really replaces the reading shows in InexactFacesWarnOnAFreshReadOnly,
    // where the warning disappears on a hit.
    const Outcome second = kr::test::run_korrin(s.bake("--cache-dir " + s.path("cache")));
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(second.err, "");

    // A regular file in the place of a parent folder makes the creation fail for any user, where
    // removing write permission would not stop one with root rights.
    std::ofstream(s.dir / "a-file") << "x";  // a cache folder that cannot be created
    const Outcome r = kr::test::run_korrin(s.bake("--cache-dir " + s.path("a-file/cache")));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(lines_of(r.out).size(), 1u);
    // The bake must still succeed and print its summary; just the start of the warning is
    // compared, since the reason after it is left open.
    EXPECT_EQ(r.err.rfind("korrin: warning: the mesh cache was not written: ", 0), 0u) << r.err;
}

TEST(NormalBakeCommand, RasterMaterialWithAKrmLowWithoutMaterials) {
    Scene s;
    // Built in memory and written as .krm because the case needs a low mesh with no material names
    // at all.
    kr::Mesh low;
    low.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
    low.uvs = {{0.1, 0.1}, {0.9, 0.1}, {0.9, 0.9}};
    kr::Triangle t;
    // Corner k uses entry k of both three-entry lists, so corner 2 is {2, 2, -1}. The mesh is
    // given no normals, and the last index is -1.
    for (int k = 0; k < 3; ++k) t.corners[k] = {static_cast<uint32_t>(k), k, -1};
    low.triangles = {t};
    // Objects get a name but materials get none, so the error below can only be about the missing
    // material names. Everything else in the command is valid.
    low.objects = {"low"};
    kr::write_krm(s.dir / "low.krm", low, 0);
    const Outcome r = kr::test::run_korrin("--low " + s.path("low.krm") + " --high " + s.path("high.obj") +
                                           " --size 16 --out-normal " + s.path("n.exr") + " --raster-material m");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "korrin: --raster-material: the low mesh carries no material names\n");
}

// The lens standing on y, or on z as an exporter of the other convention writes it.
std::string lens_obj(bool z_up) { return kr::test::lens_obj("lens", z_up ? kr::test::LensUp::z : kr::test::LensUp::y); }

// The Normal bake succeeds whatever its rays find, but says on standard error when its maps
// came out empty or nearly so, and why that usually happens.
TEST(NormalBakeCommand, EmptyOrNearlyEmptyBakesWarn) {
    Scene s;
    // The cases join these pieces into OBJ texts. Face indices count from the start of the file,
    // so quad and layout must supply the first four vertices and UVs; the extra object b_low
    // further down therefore starts at 5.
    const std::string quad = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvn 0 0 1\n";
    const std::string layout = "vt 0.25 0.25\nvt 0.75 0.25\nvt 0.75 0.75\nvt 0.25 0.75\n";
    const std::string face = "f 1/1/1 2/2/1 3/3/1 4/4/1\n";
    const std::string high = "v -1 -1 0\nv 2 -1 0\nv 2 2 0\nv -1 2 0\nf 1 2 3\nf 1 3 4\n";
    // Starts with KORRIN_SOURCE_DIR, by which the mesh helper below tells a sample's path from OBJ
    // text.
    const std::string samples = std::string(KORRIN_SOURCE_DIR) + "/samples/";
    const std::string matching = "(--match name, low suffix \"_low\", high suffix \"_high\")";
    const std::string sample_high = kr::test::read_text(samples + "sphere_high.obj");
    const std::string turned_high = kr::test::turned_away_obj(sample_high);
    // The padding variants share this warning and differ in what became of the texels that missed.
    // All of the 64 x 64 = 4096 texels are covered, and 164 / 4096 is 4.0%. The distances are the
    // default 0.01 times the scale 2, printed as floats.
    const auto few_hits = [](const std::string& missed) {
        return "korrin: warning: only 164 of the 4096 covered texels (4.0%) found the high mesh, " + missed +
               "; check that both meshes have the same up axis (one exported Z-up, the other Y-up?), the placement "
               "of the high mesh over the low one, the scale of both meshes, and the ray distances (--front, "
               "--rear, --relative-scale: front 0.0199999996 and rear 0.0199999996 at scale 2)\n";
    };
    struct Case {
        const char* name;
        std::string low, high;  // OBJ texts, or paths of sample files
        std::string options;
        // The complete standard error; an empty string demands a bake without any warning.
        std::string err;
    };
    // The counts can be checked by hand: the quad covers 16 x 16 = 256 texels at size 32, and for
    // the partly turned sphere 224 hits and 736 misses make its 960 covered texels, 224 / 960
    // being 23.3%. The good bakes are in the table so that a warning given too eagerly fails too.
    const std::vector<Case> cases = {
        {"a bake that goes well", "o a_low\n" + quad + layout + face, "o a_high\n" + high, "--match name", ""},
        {"the samples", samples + "sphere_low.obj", samples + "sphere_high.obj", "--size 128", ""},
        {"UVs left of the tile",
         quad + "vt -0.75 0.25\nvt -0.25 0.25\nvt -0.25 0.75\nvt -0.75 0.75\n" + face, high, "",
         "korrin: warning: no texel of the 32 x 32 maps lies on the low mesh's UVs (are they all in one point, "
         "outside UDIM tile 1001, or on triangles of zero area?); the maps hold no baked value\n"},
        {"an empty UDIM tile", quad + layout + face, high, "--udim 1002",
         "korrin: warning: no texel of the 32 x 32 maps lies on the low mesh's UVs (are they all in one point, "
         "outside UDIM tile 1002, or on triangles of zero area?); the maps hold no baked value\n"},
        {"a Z-up low against a Y-up high", lens_obj(true), lens_obj(false), "--size 64",
         "korrin: warning: only 164 of the 4096 covered texels (4.0%) found the high mesh, and padding spreads "
         "their values over the rest; check that both meshes have the same up axis (one exported Z-up, the other "
         "Y-up?), the placement of the high mesh over the low one, the scale of both meshes, and the ray "
         "distances (--front, --rear, --relative-scale: front 0.0199999996 and rear 0.0199999996 at scale 2)\n"},
        // Where padding does not reach, the texels that missed hold the flat normal.
        {"the turned low without padding", lens_obj(true), lens_obj(false), "--size 64 --dilation 0",
         few_hits("and the rest hold the flat normal")},
        {"the turned low with padding passed through", lens_obj(true), lens_obj(false),
         "--size 64 --padding passthrough", few_hits("and the rest hold the flat normal")},
        {"the turned low with one ring of padding", lens_obj(true), lens_obj(false), "--size 64 --dilation 1",
         few_hits("and padding spreads their values up to 1 texel into the rest, which hold the flat normal beyond "
                  "that")},
        {"a low object without a partner", "o a_low\n" + quad + layout + face +
             "o b_low\nv 0.1 0.1 0\nv 0.2 0.1 0\nv 0.1 0.2 0\nvt 0.05 0.05\nvt 0.1 0.05\nvt 0.05 0.1\n"
             "f 5/5/1 6/6/1 7/7/1\n",
         "o a_high\n" + high, "--match name",
         "korrin: warning: these low objects have no high object of their name, so their rays find nothing " +
             matching + ": b_low\n"},
        {"no low object with a partner", "o a_low\n" + quad + layout + face, "o other_high\n" + high, "--match name",
         "korrin: warning: none of the 256 rays found the high mesh: no low object has a high object of its name " +
             matching + "; low objects without a partner: a_low\n"},
        // The samples' high with its windings and normals flipped: every ray meets a back face.
        {"the samples' high turned away", samples + "sphere_low.obj", turned_high, "",
         "korrin: warning: none of the 960 rays found the high mesh; the high mesh's faces point away from the low "
         "one: for all 960 rays that found nothing, the nearest hit was a back face (are the high mesh's windings "
         "or normals reversed?); --ignore-backface 0 keeps such hits; otherwise check the ray distances (--front, "
         "--rear, --relative-scale: front 0.0200177785 and rear 0.0200177785 at scale 2.00177789), the placement "
         "of the high mesh over the low one, and the scale of both meshes\n"},
        {"the samples' high turned away, back faces kept", samples + "sphere_low.obj", turned_high,
         "--ignore-backface 0", ""},
        {"three quarters of the samples' high turned away", samples + "sphere_low.obj",
         kr::test::turned_away_obj(sample_high, 0.75), "",
         "korrin: warning: only 224 of the 960 covered texels (23.3%) found the high mesh, and padding spreads "
         "their values over the rest; the high mesh's faces point away from the low one: for all 736 rays that "
         "found nothing, the nearest hit was a back face (are the high mesh's windings or normals reversed?); "
         "--ignore-backface 0 keeps such hits; otherwise check that both meshes have the same up axis (one "
         "exported Z-up, the other Y-up?), the placement of the high mesh over the low one, the scale of both "
         "meshes, and the ray distances (--front, --rear, --relative-scale: front 0.0200177785 and rear "
         "0.0200177785 at scale 2.00177789)\n"},
        // A low turned on its side misses mostly for want of anything in the rays' way: the few
        // back faces it meets are not the cause, and the warning does not name them.
        {"a Z-up low against a Y-up high turned away", lens_obj(true), kr::test::turned_away_obj(lens_obj(false)),
         "--size 64",
         "korrin: warning: none of the 4096 rays found the high mesh; check the ray distances (--front, --rear, "
         "--relative-scale: front 0.0199999996 and rear 0.0199999996 at scale 2), the placement of the high mesh "
         "over the low one, and the scale of both meshes\n"},
    };
    for (const Case& c : cases) {
        // Adds the case's name to a failure's report. A failed ASSERT below ends the whole test,
        // so the cases after it do not run.
        SCOPED_TRACE(c.name);
        // Turns a table entry into an argument: a path to a sample file is quoted and used in
        // place, anything else is written out as an OBJ file. Low and high get different file
        // names, so that one does not overwrite the other, and each case replaces the files of the
        // one before.
        const auto mesh = [&s](const std::string& text, const char* name) {
            if (text.rfind(KORRIN_SOURCE_DIR, 0) == 0) return "'" + text + "'";
            std::ofstream(s.dir / name) << text;
            return s.path(name);
        };
        // The case's options follow --size 32, and a later --size takes the place of the earlier
        // one: the rows with --size 64 expect 4096 covered texels.
        const Outcome r = kr::test::run_korrin("--low " + mesh(c.low, "case_low.obj") + " --high " +
                                               mesh(c.high, "case_high.obj") + " --size 32 --out-normal " +
                                               s.path("n.exr") + " " + c.options);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
        // Warnings go to standard error alone, so standard output still holds just the summary.
        EXPECT_EQ(lines_of(r.out).size(), 1u);
    }
}

// Faces that could not be triangulated exactly are told when a mesh is read, not when its
// cache entry is: the entry was told about when it was made.
TEST(NormalBakeCommand, InexactFacesWarnOnAFreshReadOnly) {
    Scene s;
    // The high quad and, far below it, a pentagon whose first and third edges cross.
    std::ofstream(s.dir / "bowtie.obj") << "v -1 -1 0\nv 2 -1 0\nv 2 2 0\nv -1 2 0\n"
                                           "v 0 0 -9\nv 2 2 -9\nv 2 0 -9\nv 0 2 -9\nv -1 1 -9\n"
                                           "f 1 2 3 4\nf 5 6 7 8 9\n";
    // The flawed face is in the high mesh. It lies 9 units below the low quad, while rays reach a
    // few hundredths at most, so the bake itself goes as with a sound mesh.
    const std::string bake = "--low " + s.path("low.obj") + " --high " + s.path("bowtie.obj") +
                             " --size 32 --out-normal " + s.path("n.exr");
    // Names the file without its folder, so the text does not depend on where the temporary folder
    // is.
    const std::string warning = "korrin: warning: 1 faces of bowtie.obj could not be triangulated exactly\n";
    // The order matters: the first run makes no cache, the second finds none and fills it, and the
    // third reads what the second wrote. Moved ahead of the second, the last row would be a miss
    // and would warn.
    const struct {
        const char* name;
        std::string options;
        std::string err;
    } runs[] = {
        {"no cache", "", warning},
        {"a cache miss", "--cache-dir " + s.path("cache"), warning},
        {"a cache hit", "--cache-dir " + s.path("cache"), ""},
    };
    for (const auto& run : runs) {
        const Outcome r = kr::test::run_korrin(bake + " " + run.options);
        EXPECT_EQ(r.code, 0) << run.name;
        EXPECT_EQ(r.err, run.err) << run.name;
    }
}

// Maps in a folder that does not exist yet get it, whatever their format; the report does not.
TEST(NormalBakeCommand, MapsInAMissingFolderGetTheirFolder) {
    Scene s;
    // Two levels are missing for each map, and the two maps go to different folders, so creating
    // the folder for one does not help the other. The Normal map is a PNG and the opacity map an
    // EXR, which covers both formats in one run.
    const Outcome r = kr::test::run_korrin("--low " + s.path("low.obj") + " --high " + s.path("high.obj") +
                                           " --size 32 --out-normal " + s.path("new/a/n.png") + " --out-opacity " +
                                           s.path("new/b/o.exr"));
    ASSERT_EQ(r.code, 0) << r.err;
    // Checks for a regular file, since a folder created by mistake under the map's full name would
    // satisfy a plain exists().
    EXPECT_TRUE(fs::is_regular_file(s.dir / "new" / "a" / "n.png"));
    EXPECT_TRUE(fs::is_regular_file(s.dir / "new" / "b" / "o.exr"));
}

}  // namespace
