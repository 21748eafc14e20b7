// The mesh-maps job runner on small analytic scenes: the report's keys and their order, the raw
// output alone, usage refusals before anything is built or released, reuse of the CPU tracer
// through the cache, a tiny budget, band streaming into sections, ID colours from OBJ, glTF,
// FBX and .krm meshes, host shortages of the bake, and the out-of-memory message.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "image/client_section.h"
#include "image/map_section.h"
#include "job_fixture.h"
#include "mesh/fbx_fixture.h"
#include "mesh/gltf_fixture.h"
#include "mesh/krm.h"
#include "meshmaps/job/job_steps.h"
#include "support/exr_oracle.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace kr::meshmaps_job {
namespace {

using test::floor_and_ceiling;
using test::JobLog;
using test::JobMeshes;
using test::keys_of;
using test::low_floor;
using test::ObjScene;

// With an absolute reach of 1, uniform directions and no attenuation, each ray weighs the same, so
// the AO of a flat scene is a plain fraction of rays. The tests that expect 0.3 rely on these
// words being in the request.
const std::vector<std::string> kAoWords = {"--ao-absolute", "--ao-max", "1", "--ao-distribution", "uniform",
                                      "--ao-attenuation", "none"};

// Takes the first list by value and appends to that copy, so the shared kAoWords is never changed.
// The words of b always come last on the command line that results.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs f and returns the text of the UsageError it throws. Any other exception passes through and
// fails the test, so an out-of-memory refusal cannot be mistaken for a usage refusal. The text is
// copied into the returned string before the exception object is gone.
std::string usage_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const pipeline::UsageError& e) {
        return e.what();
    }
    // A marker no expected message equals, so a job that wrongly runs shows up in the comparison
    // as a readable difference.
    return "(no usage error)";
}

// ordered_json keeps the keys in the order of the report text, where plain json would sort them by
// name. That is why keys_of can check the order here and not just the set of keys. Adding,
// removing or moving a report key means changing these lists too.
TEST(JobRunner, ReportKeysInOrder) {
    const std::vector<std::string> head = {
        "tracer", "backend", "primary", "width", "height", "scale", "front", "rear", "texels_covered",
        "matched_groups", "unmatched_low_objects", "primary_rays", "secondary_rays", "secondary_cpu_jobs",
        "secondary_uncertain_jobs", "compact_low", "requested_compact", "effective_compact", "compact_fallback",
        "requested_resident", "resident_auto", "resident_low", "resident_fallback", "resident_check_samples",
        "resident_check_mismatches", "seconds_secondary_cpu", "seconds_load", "seconds_read_low",
        "seconds_read_high", "seconds_bvh", "mesh_cache_hits", "seconds_setup", "seconds_trace", "seconds_primary",
        "seconds_primary_gpu", "seconds_secondary", "seconds_tonemap", "seconds_write"};
    // These keys are kept apart from the head because the dilation keys, when present, go between
    // the two lists.
    const std::vector<std::string> memory = {
        "memory_budget_mb", "band_rows", "band_retries", "bands_pipelined", "gpu_fallback_cpu", "low_memory",
        "memory_notices", "memory_limited_by", "budget_policy_requested", "budget_policy_effective",
        "memory_budget", "writers_wanted", "writers_used", "caches_released", "bvh_build", "bvh_peak_mb",
        "bvh_held_mb", "peak_private_mb", "backend_requested", "backend_effective", "gpu_failure_policy",
        "gpu_fallback", "band_shrinks", "device_recreates", "compact_bvh_used", "experimental_env", "coverage",
        "work"};
    const JobMeshes m(low_floor(), floor_and_ceiling());
    for (const bool dilation : {false, true}) {
        SCOPED_TRACE(dilation ? "--dilation 2" : "no dilation");
        std::vector<std::string> words = with({"--out-ao", (m.folder / "ao.exr").string()}, kAoWords);
        if (dilation) words.insert(words.end(), {"--dilation", "2"});
        // A new cache and log for each pass: the phases and finished maps compared below must come
        // from this run alone, and a tracer left by the first pass could remove the "bvh" phase.
        Cache cache;
        JobLog log;
        const ordered_json r = ordered_json::parse(m.run(m.request(words), log.hooks(), cache));
        std::vector<std::string> expected = head;
        // Dilation adds its two keys after "seconds_write" and before "memory_budget_mb"; without
        // the option they are absent, not zero.
        if (dilation) expected.insert(expected.end(), {"dilation", "seconds_padding"});
        expected.insert(expected.end(), memory.begin(), memory.end());
        EXPECT_EQ(keys_of(r), expected);
        EXPECT_EQ(keys_of(r.at("gpu_fallback")), (std::vector<std::string>{"occurred", "cause", "stage"}));
        EXPECT_EQ(r.at("gpu_fallback").at("cause"), "none");
        // The key is present as an empty object, which differs from null and from a missing key.
        EXPECT_EQ(r.at("experimental_env"), ordered_json::object());
        EXPECT_EQ(keys_of(r.at("coverage")), (std::vector<std::string>{"texels", "hits", "filled"}));
        // The low floor fills the whole 4 x 4 map, so all 16 texels are covered, and each of them
        // hits the high mesh.
        EXPECT_EQ(r.at("coverage").at("texels"), 16);
        EXPECT_EQ(r.at("coverage").at("hits"), 16);
        EXPECT_EQ(keys_of(r.at("work")),
                  (std::vector<std::string>{
                      "accounting_scope", "output_width", "output_height", "aa_side", "aa_location_count",
                      "total_raster_locations", "covered_raster_locations", "hit_locations", "secondary_jobs",
                      "bent_jobs", "directions_per_job", "primary_rays_actual", "secondary_rays_actual",
                      "gpu_bent_rays_actual", "secondary_main_rays_actual", "shared_band_jobs",
                      "cpu_bent_rays_actual", "rays_actual_total", "rays_by_map_nominal", "backend_by_stage",
                      "policy", "cpu_dedup"}));
        // One job per texel with 64 directions each gives 16 * 64 = 1024 rays. AO is the only map
        // here that casts secondary rays, so the job's total further down is the same number.
        EXPECT_EQ(r.at("work").at("rays_by_map_nominal").at("ao"), 16 * 64);
        EXPECT_EQ(r.at("work").at("backend_by_stage").at("secondary"), "cpu");
        EXPECT_EQ(r.at("secondary_rays"), 16 * 64);
        EXPECT_EQ(r.at("backend"), "cpu");
        // Phases are logged in the order they start: padding sits between bake and write, and only
        // when dilation was asked for.
        EXPECT_EQ(log.phases, dilation ? (std::vector<std::string>{"bvh", "bake", "padding", "write"})
                                       : (std::vector<std::string>{"bvh", "bake", "write"}));
        EXPECT_EQ(log.maps_done, (std::vector<std::string>{"ao"}));
        const test::ExrPlanes ao = test::read_exr_planes(m.folder / "ao.exr");
        // With 64 equally weighted rays one ray moves the value by 1/64, so the tolerance allows a
        // sampling error of a single ray.
        for (const float v : ao["Y"]) EXPECT_NEAR(v, 0.3, 1.0 / 64);
    }
}

// A request whose only output is the raw file must still bake the four maps packed into it,
// although none of them is an output of its own. The thickness words are given because thickness
// is one of the four.
TEST(JobRunner, OnlyTheRawOutput) {
    const JobMeshes m(low_floor(), floor_and_ceiling());
    Cache cache;
    JobLog log;
    const fs::path raw = m.folder / "raw.exr";
    const ordered_json r = ordered_json::parse(m.run(
        m.request(with({"--out-raw", raw.string(), "--thickness-absolute", "--thickness-max", "1"}, kAoWords)),
        log.hooks(), cache));
    // AO, thickness, curvature and height are baked; no 16-bit map is written.
    EXPECT_EQ(r.at("work").at("directions_per_job"),
              ordered_json::parse(R"({"ao":64,"thickness":64,"curvature":32,"bent":0})"));
    // maps_done names finished maps only; the raw file does not count as one, so the list stays
    // empty.
    EXPECT_TRUE(log.maps_done.empty());
    // Counts the entries of the job's folder: the low mesh, the high mesh and the raw file. A
    // stray map or a temporary file left behind would make it four.
    EXPECT_EQ(std::distance(fs::directory_iterator(m.folder.dir), fs::directory_iterator()), 3);  // meshes + raw
    const test::ExrPlanes planes = test::read_exr_planes(raw);
    // EXR keeps its channels in alphabetical order, hence A, B, G, R and not the order in which
    // the values are packed.
    EXPECT_EQ(planes.channels, (std::vector<std::string>{"A", "B", "G", "R"}));
    for (int t = 0; t < 16; ++t) {
        EXPECT_EQ(planes["R"][size_t(t)], 0.0f);               // height: the high floor lies on the low one
        EXPECT_NEAR(planes["G"][size_t(t)], 0.3, 1.0 / 64);    // ambient occlusion
        EXPECT_EQ(planes["B"][size_t(t)], 1.0f);               // thickness: nothing below the floor
        EXPECT_EQ(planes["A"][size_t(t)], 0.0f);               // curvature of a plane
    }
}

// The checks run in a fixed order: usage first, then the budget, then building. All three runs
// share one log and one cache, so the counters add up and a zero after the second refusal covers
// the first as well.
TEST(JobRunner, UsageMistakesStopTheJobBeforeItBuildsOrReleasesAnything) {
    const JobMeshes m(low_floor(), floor_and_ceiling());
    // A budget too small for the job: admission would ask the caller to release its caches.
    Request request = m.request({"--memory-budget-mb", "1"});
    request.outputs[kAo].section = "never-opened";
    // A 4 x 4 map of four floats per texel needs 4 * 4 * 16 = 256 bytes, so this section is one
    // byte short. No section of that name is created, and the message is about the size, which
    // shows that the size is checked before the section is opened.
    request.outputs[kAo].section_bytes = pipeline::section_bytes(4, 4) - 1;
    Cache cache;
    JobLog log;
    EXPECT_EQ(usage_error([&] { m.run(request, log.hooks(), cache); }),
              "the section never-opened has 255 bytes; the maps need 256");
    EXPECT_EQ(log.releases, 0);
    EXPECT_TRUE(log.phases.empty());
    EXPECT_FALSE(cache.holds_resources());

    request = m.request({"--memory-budget-mb", "1"});
    EXPECT_EQ(usage_error([&] { m.run(request, log.hooks(), cache); }), "meshmaps needs at least one output");
    // Still zero after two refused jobs, although each of them carried the 1 MiB budget that leads
    // to a release once a job is let through.
    EXPECT_EQ(log.releases, 0);

    // The same job with a section of the right size runs, and then the budget is short.
    korrin_test::ClientSection section("ao", pipeline::section_bytes(4, 4));
    request = m.request({"--memory-budget-mb", "1"});
    request.outputs[kAo].section = section.name();
    request.outputs[kAo].section_bytes = pipeline::section_bytes(4, 4);
    m.run(request, log.hooks(), cache);
    // The one release comes from the third run. It proves that this budget does reach the release
    // hook, without which the zeros above would say nothing.
    EXPECT_EQ(log.releases, 1);
}

// Each case runs the same request twice on one cache with the same key. The first phase of the
// second run tells whether the tracer was reused: "bake" when it was, "bvh" when it was built
// again.
TEST(JobRunner, SecondJobOnTheSameCacheSkipsTheBvh) {
    const JobMeshes m(low_floor(), floor_and_ceiling());
    const Request request = m.request(with({"--out-ao", (m.folder / "ao.exr").string()}, kAoWords));
    // Key 42 stands for any non-zero key. Key 0 never matches, not even itself: two runs with key
    // 0 both build the tracer.
    const struct {
        const char* name;
        uint64_t key;
        bool reused;
    } cases[] = {{"key 42", 42, true}, {"key 0", 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Cache cache;
        JobLog first, second;
        m.run(request, first.hooks(), cache, c.key);
        const ordered_json r = ordered_json::parse(m.run(request, second.hooks(), cache, c.key));
        EXPECT_EQ(first.phases.front(), "bvh");
        EXPECT_EQ(second.phases.front(), c.reused ? "bake" : "bvh");
        if (c.reused) {
            // A reused tracer reports exactly 0 for its build time and its peak memory, not the
            // figures of the job that built it.
            EXPECT_EQ(r.at("seconds_bvh"), 0);
            EXPECT_EQ(r.at("bvh_peak_mb"), 0);
        }
        EXPECT_EQ(cache.state().tracer_key, c.key);
    }
    // Other name groups on the same key build the tracer again.
    Cache cache;
    JobLog first, second;
    // Fills the cache under key 7. The next run repeats the key but changes how AO treats objects
    // of the same name, so the key alone must not decide the reuse.
    m.run(request, first.hooks(), cache, 7);
    m.run(m.request(with({"--out-ao", (m.folder / "ao.exr").string(), "--ao-self-occlusion", "same-name"}, kAoWords)),
          second.hooks(), cache, 7);
    EXPECT_EQ(second.phases.front(), "bvh");
}

// The map is 4 x 64 texels, small enough to be baked within 1 MiB after all. The job therefore
// adapts, with fewer rows per band, one writer and released caches, where the much larger job of a
// later test is refused.
TEST(JobRunner, TinyBudgetGivesNoticesAndCompactVectorMaps) {
    const JobMeshes m(low_floor(), floor_and_ceiling());
    const fs::path normal = m.folder / "wn.exr";
    Cache cache;
    JobLog log;
    const ordered_json r = ordered_json::parse(
        m.run(m.request(with({"--memory-budget-mb", "1", "--out-ao", (m.folder / "ao.exr").string(),
                              "--out-world-normal", normal.string(), "--height-px", "64"},
                             kAoWords)),
              log.hooks(), cache));
    EXPECT_EQ(r.at("memory_budget_mb"), 1);
    EXPECT_EQ(r.at("budget_policy_effective"), 0);
    EXPECT_EQ(r.at("low_memory"), true);
    EXPECT_EQ(r.at("caches_released"), 5);
    EXPECT_EQ(r.at("writers_used"), 1);
    EXPECT_EQ(log.maps_done, (std::vector<std::string>{"ao", "world_normal"}));  // one writer: in map order
    std::vector<std::string> stages;
    // Joins stage and reason as "stage/reason", so that one comparison checks the number, the
    // order and the content of the notices.
    for (const auto& n : r.at("memory_notices")) stages.push_back(n.at("stage").get<std::string>() + "/" + n.at("reason").get<std::string>());
    EXPECT_EQ(stages, (std::vector<std::string>{"meshmaps/budget", "write/budget"}));
    ASSERT_EQ(log.notices.size(), 2u);  // every notice reaches the caller too
    // Fewer rows per band than the map's 64 means that the bake was split into several bands.
    EXPECT_LT(r.at("band_rows").get<int>(), 64);
    // The world normals, held as 16-bit codes from the start, are those of the floor.
    const test::ExrPlanes wn = test::read_exr_planes(normal);
    for (size_t t = 0; t < wn["R"].size(); ++t) {
        // The floor's normal is (0, 0, 1). A component of 0 maps to 0.5, which is 32767.5 of 65535
        // and is rounded up to 32768, so the value read back is about 0.500008. The exact
        // comparison would fail for normals kept as floats, which would give 0.5.
        EXPECT_EQ(wn["R"][t], 32768 / 65535.0f);
        EXPECT_EQ(wn["G"][t], 32768 / 65535.0f);
        EXPECT_EQ(wn["B"][t], 1.0f);
    }
}

// The texel (x, y) of a map section: four floats, rows bottom first.
const float* section_texel(korrin_test::ClientSection& s, int width, int height, int x, int y) {
    return reinterpret_cast<const float*>(s.bytes()) + 4 * (size_t(height - 1 - y) * size_t(width) + size_t(x));
}

// Checks a section at two moments: as the first AO tile is reported, from a copy, and after the
// run, from the section itself. The copy shows what streaming wrote, the section what the final
// write left.
TEST(JobRunner, BandsStreamIntoSections) {
    // The layout covers the left half of the map: opacity streams 0 on the right, AO only on the left.
    const JobMeshes m(ObjScene().floor(0, -1, 1, -1, 1, true, 0, 0, 0.5, 1).text(), floor_and_ceiling());
    const int w = 4, h = 40;
    korrin_test::ClientSection ao("ao", pipeline::section_bytes(w, h));
    korrin_test::ClientSection opacity("opacity", pipeline::section_bytes(w, h));
    std::memset(ao.bytes(), 0xFF, pipeline::section_bytes(w, h));  // NaN: what a texel without a value keeps
    // For 40 rows, height / 64 is below the minimum of 16, so the bands have 16, 16 and 8 rows.
    Request request = m.request(with({"--height-px", "40"}, kAoWords));
    request.outputs[kAo].section = ao.name();
    request.outputs[kAo].section_bytes = pipeline::section_bytes(w, h);
    request.outputs[kOpacity].section = opacity.name();
    request.outputs[kOpacity].section_bytes = pipeline::section_bytes(w, h);
    Cache cache;
    JobLog log;
    std::vector<float> preview;  // the AO section when the first tile arrived
    Hooks hooks = log.hooks(true);
    // Keeps the hook that fills log.tiles before it is replaced, so that the new one can pass each
    // call on and the log stays complete.
    const auto record = hooks.tile;
    hooks.tile = [&](std::string_view name, uint32_t first, uint32_t count, int32_t done) {
        // Copies the section at the first AO tile only. Later bands and the final write go to the
        // same memory, so a check made after the run could not tell which rows were there at this
        // moment.
        if (preview.empty() && name == "ao") {
            const float* f = reinterpret_cast<const float*>(ao.bytes());
            // Four floats for each of the 4 * 40 texels, 640 in all.
            preview.assign(f, f + 4 * w * h);
        }
        record(name, first, count, done);
    };
    m.run(request, hooks, cache);
    // Bands of at most 16 rows (height / 64, at least 16), every entry in plan order per band.
    EXPECT_EQ(log.tiles, (std::vector<std::string>{"ao 0 16 16", "opacity 0 16 16", "ao 16 16 32", "opacity 16 16 32",
                                                   "ao 32 8 40", "opacity 32 8 40"}));
    // An empty preview means that the hook was never called for AO, and the loop below would read
    // past its end.
    ASSERT_FALSE(preview.empty());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The same bottom-first addressing as section_texel, applied to the copy.
            const float* p = &preview[4 * (size_t(h - 1 - y) * w + size_t(x))];
            // Only the first band, rows 0 to 15 from the top, and the covered left half, columns 0
            // and 1, hold values by now. All else must still be the NaN put there beforehand.
            if (y < 16 && x < 2) {
                EXPECT_NEAR(p[0], 0.3, 1.0 / 64) << x << "," << y;
                // A map of one value is spread over the colour channels with an alpha of 1.
                EXPECT_EQ(p[1], p[0]);
                EXPECT_EQ(p[3], 1.0f);
            } else {
                EXPECT_TRUE(std::isnan(p[0])) << x << "," << y;  // outside the layout, or not baked yet
            }
            // Opacity is read from the section after the run, so this covers all 40 rows. Unlike
            // AO it has a value everywhere: 1 inside the layout and 0 outside.
            const float* o = section_texel(opacity, w, h, x, y);
            EXPECT_EQ(o[0], x < 2 ? 1.0f : 0.0f) << x << "," << y;
            EXPECT_EQ(o[3], 1.0f);
        }
    }
    // The final write puts the whole map into the section; outside the layout nothing fills it.
    EXPECT_EQ(section_texel(ao, w, h, 3, 39)[0], 0.0f);
    EXPECT_NEAR(section_texel(ao, w, h, 0, 39)[0], 0.3, 1.0 / 64);
    // With several writers the maps may finish in either order, so the names are sorted before
    // they are compared.
    std::sort(log.maps_done.begin(), log.maps_done.end());
    EXPECT_EQ(log.maps_done, (std::vector<std::string>{"ao", "opacity"}));
}

// Streaming depends on the hook alone: without it no tile is reported, yet the section still
// receives its map from the final write.
TEST(JobRunner, NoTileHookNoStreaming) {
    const JobMeshes m(low_floor(), floor_and_ceiling());
    korrin_test::ClientSection ao("ao", pipeline::section_bytes(4, 4));
    Request request = m.request(kAoWords);
    request.outputs[kAo].section = ao.name();
    request.outputs[kAo].section_bytes = pipeline::section_bytes(4, 4);
    Cache cache;
    JobLog log;
    m.run(request, log.hooks(false), cache);
    EXPECT_TRUE(log.tiles.empty());
    EXPECT_NEAR(section_texel(ao, 4, 4, 1, 1)[0], 0.3, 1.0 / 64);
}

// ID colours of a high quad: (r, g, b) of every texel of the ID map.
struct IdCase {
    const char* name;
    // The test also branches on this name: "high.krm" is written from a ready mesh and not from
    // bytes, "sent.obj" is run with its path cleared, and "high.obj" is the only name for which
    // the report has id_attributes.
    std::string file;                  // the high mesh's file name
    std::string bytes;                 // its content
    std::vector<std::string> words;    // ID options
    Vec3f colour;                      // expected colour, or
    // When this is not empty the job must be refused, and colour is not looked at.
    std::string error;                 // the usage error
    bool no_colours_warning = false;   // standard error says the mesh has no vertex colours
};

// Writes one quad over [-1, 1]^2 facing +z. A vertex colour is appended to each v line as three
// more numbers, and nullptr leaves plain positions. The material lines come before the face, since
// usemtl applies to the faces after it; the library file itself must be written by the caller.
std::string obj_quad(const char* vertex_colour, const char* material_library = nullptr) {
    std::string t;
    if (material_library) t += std::string("mtllib ") + material_library + "\nusemtl paint\n";
    for (const char* p : {"-1 -1 0", "1 -1 0", "1 1 0", "-1 1 0"})
        t += std::string("v ") + p + (vertex_colour ? std::string(" ") + vertex_colour : "") + "\n";
    return t + "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvn 0 0 1\nf 1/1/1 2/2/1 3/3/1 4/4/1\n";
}

std::string gltf_quad(bool colours) {
    test::GltfBuilder b;
    nlohmann::json prim = b.quad();
    // Four RGB triples, one for each corner of the quad, all green. Without them the attribute is
    // missing altogether, not black.
    if (colours) prim["attributes"]["COLOR_0"] = b.vec3({0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0});
    // The builder's quad spans [0, 1]^2; move it onto the low floor [-1, 1]^2.
    b.scene({b.node({{"mesh", b.mesh(prim)}, {"translation", {-1, -1, 0}}, {"scale", {2, 2, 1}}})});
    // The buffer is embedded as a data URI, so the one text file is the complete mesh.
    return b.json_text(b.data_uri());
}

std::string fbx_quad() {
    using namespace test::fbx;
    // In FBX the last index of a polygon is stored as its bitwise complement, so -4 is vertex 3
    // and closes the quad 0, 1, 2, 3.
    Scene s;
    // In centimetres, which the reader turns into metres: the low floor's [-1, 1]^2.
    s.objects = {model(10, "Quad"),
                 geometry(20, "QuadMesh", {-100, -100, 0, 100, -100, 0, 100, 100, 0, -100, 100, 0}, {0, 1, 2, -4})};
    // Each connection names the child first and the parent second: the model hangs from the root,
    // which is 0, and the geometry from the model.
    s.connections = {oo(10, 0), oo(20, 10)};
    return s.ascii();
}

TEST(JobRunner, IdColoursOfEveryMeshFormat) {
    const std::string no_colours = "--id-source vertex needs an OBJ file or a mesh sent with corner colors";
    // Loaded once from a plain OBJ quad, in a folder of its own scope; the krm case below writes
    // this mesh into its own folder.
    Mesh krm_mesh;
    {
        test::JobFolder f;
        krm_mesh = load_mesh(f.write("q.obj", obj_quad(nullptr)), ObjReadOptions{});
    }
    const std::vector<IdCase> cases = {
        {"OBJ vertex colours", "high.obj", obj_quad("1 0 0"), {"--id-source", "vertex-color"}, {1, 0, 0}, ""},
        {"OBJ without vertex colours", "high.obj", obj_quad(nullptr), {"--id-source", "vertex-color"}, {0, 0, 0}, "",
         true},
        {"OBJ material colour", "high.obj", obj_quad(nullptr, "paint.mtl"), {"--id-source", "material"}, {0, 0, 1}, ""},
        {"glTF corner colours", "high.gltf", gltf_quad(true), {"--id-source", "vertex-color"}, {0, 1, 0}, ""},
        // Mesh files without colours bake black IDs, whatever their format.
        {"glTF without colours", "high.gltf", gltf_quad(false), {"--id-source", "vertex-color"}, {0, 0, 0}, "", true},
        {"FBX without colours", "high.fbx", fbx_quad(), {"--id-source", "vertex-color"}, {0, 0, 0}, "", true},
        {"krm without colours", "high.krm", "", {"--id-source", "vertex-color"}, {}, no_colours},
        // A mesh handed over without its file (a client's arrays): only corner colours count.
        {"mesh sent without colours", "sent.obj", obj_quad("1 0 0"), {"--id-source", "vertex-color"}, {}, no_colours},
    };
    for (const IdCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::JobFolder f;
        // Written for every case, though only the OBJ with a material library refers to it.
        f.write("paint.mtl", "newmtl paint\nKd 0 0 1\n");
        const fs::path high_path = f / c.file;
        if (c.file == "high.krm") {
            write_krm(high_path, krm_mesh, 0);
        } else {
            f.write(c.file, c.bytes);
        }
        const Mesh low = load_mesh(f.write("low.obj", low_floor()), ObjReadOptions{});
        const Mesh high = load_mesh(high_path, ObjReadOptions{});
        std::vector<std::string> words = {"--low", (f / "low.obj").string(), "--high", high_path.string(),
                                          "--size", "4", "--out-id", (f / "id.exr").string()};
        words.insert(words.end(), c.words.begin(), c.words.end());
        Request request = test::request_of(words);
        // The mesh is still passed to run, but without a path there is no file to take colours
        // from. The same kind of OBJ text that gives red IDs in the first case is therefore
        // refused here.
        if (c.file == "sent.obj") request.high_path.clear();
        Cache cache;
        JobLog log;
        // Refused cases leave the loop before standard error is captured, so no capture is left
        // open for the next case.
        if (!c.error.empty()) {
            EXPECT_EQ(usage_error([&] { run(low, high, request, request.outputs, log.hooks(), cache, 0, {}); }),
                      c.error);
            EXPECT_TRUE(log.phases.empty());
            continue;
        }
        testing::internal::CaptureStderr();
        const ordered_json r = ordered_json::parse(run(low, high, request, request.outputs, log.hooks(), cache, 0, {}));
        const std::string err = testing::internal::GetCapturedStderr();
        // Compares the whole of standard error, so a case that expects no warning also fails on
        // any other output.
        EXPECT_EQ(err, c.no_colours_warning ? "korrin meshmaps: warning: " + high_path.string() +
                                                  " has no vertex colours; the ID map is black\n"
                                            : "");
        EXPECT_EQ(r.contains("id_attributes"), c.file == "high.obj");
        EXPECT_EQ(r.at("coverage").at("hits"), 16) << "the colours are the high mesh's";
        const test::ExrPlanes id = test::read_exr_planes(f / "id.exr");
        for (size_t t = 0; t < 16; ++t) {
            EXPECT_EQ(id["R"][t], c.colour.x) << t;
            EXPECT_EQ(id["G"][t], c.colour.y) << t;
            EXPECT_EQ(id["B"][t], c.colour.z) << t;
        }
    }
}

// Blue and magenta differ in red only, so the red of one texel tells which version of the library
// was used. The word in front of it, "read" or "cached", tells whether the files were parsed
// again.
TEST(JobRunner, ObjAttributesAreCachedUntilAFileChanges) {
    test::JobFolder f;
    const fs::path high_path = f.write("high.obj", obj_quad(nullptr, "paint.mtl"));
    const fs::path library = f.write("paint.mtl", "newmtl paint\nKd 0 0 1\n");
    const Mesh low = load_mesh(f.write("low.obj", low_floor()), ObjReadOptions{});
    const Mesh high = load_mesh(high_path, ObjReadOptions{});
    const Request request = test::request_of({"--low", (f / "low.obj").string(), "--high", high_path.string(),
                                              "--size", "4", "--out-id", (f / "id.exr").string(), "--id-source",
                                              "material"});
    Cache cache;
    JobLog log;
    // Runs the job once on the shared cache and joins the report's word with the red of the first
    // texel; std::to_string writes six decimals.
    const auto job = [&] {
        const ordered_json r = ordered_json::parse(run(low, high, request, request.outputs, log.hooks(), cache, 0, {}));
        return r.at("id_attributes").get<std::string>() + " " +
               std::to_string(test::read_exr_planes(f / "id.exr")["R"][0]);
    };
    EXPECT_EQ(job(), "read 0.000000");
    EXPECT_EQ(job(), "cached 0.000000");
    // The OBJ file stays as it was and the new library text has the same length as the old one.
    // The change must therefore be noticed on the library itself, and not by its size alone.
    f.write("paint.mtl", "newmtl paint\nKd 1 0 1\n");  // the library edited between two jobs
    EXPECT_EQ(job(), "read 1.000000");
    EXPECT_EQ(job(), "cached 1.000000");
    fs::remove(library);
    EXPECT_EQ(job(), "read 0.800000");  // a missing library: the default colour, read again
}

// An explicit budget below what the job needs at its smallest (here 1 MiB for the planes of
// 1024 x 1024 texels) refuses the job before anything is built, with the need it computed,
// instead of running past the budget.
TEST(JobRunner, AnExplicitBudgetTheJobCannotKeepRefusesItUpFront) {
    const JobMeshes m(low_floor(), floor_and_ceiling());
    const fs::path ao = m.folder / "ao.exr";
    Cache cache;
    JobLog log;
    try {
        m.run(m.request(with({"--memory-budget-mb", "1", "--size", "1024", "--out-ao", ao.string()}, kAoWords)),
              log.hooks(), cache);
        ADD_FAILURE() << "a job far beyond its budget ran";
    } catch (const OutOfMemory& e) {
        const std::string text = e.what();
        // rfind with position 0 matches only at the very start, which makes this a test for a
        // prefix. The number of MiB after it is computed by the job and left open.
        EXPECT_EQ(text.rfind("Not enough memory for the mesh maps: they need about ", 0), 0u) << text;
        EXPECT_NE(text.find(" MiB besides the meshes, more than --memory-budget-mb 1 allows; raise the budget or "
                            "bake a smaller size or antialiasing"),
                  std::string::npos)
            << text;
        EXPECT_GT(e.needed_bytes, uint64_t(1024) * 1024 * 16);  // at least 16 bytes per texel
        // The limit reported is the explicit budget itself, 1 MiB.
        EXPECT_EQ(e.limit_bytes, uint64_t(1) << 20);
    }
    EXPECT_TRUE(log.phases.empty());
    EXPECT_EQ(log.releases, 0);
    EXPECT_FALSE(cache.holds_resources());
    EXPECT_FALSE(fs::exists(ao));
    // The automatic budget is the machine's business: the same size runs without one.
    m.run(m.request(with({"--size", "64", "--out-ao", ao.string()}, kAoWords)), log.hooks(), cache);
    // This run is 64 x 64 without a budget option, on the cache that the refused job left empty.
    EXPECT_TRUE(fs::exists(ao));
}

// A bake that runs out of host memory is baked again once, in smaller bands with compact vector
// maps; a second shortage without a GPU evaluator to drop ends the job with what it needs.
TEST(JobRunner, HostShortagesOfTheBake) {
    const JobMeshes m(low_floor(), floor_and_ceiling());
    const Request request = m.request(with({"--out-ao", (m.folder / "ao.exr").string()}, kAoWords));
    // One shortage lets the second attempt succeed; two make both attempts fail. Either way there
    // must be exactly two attempts.
    for (const int shortages : {1, 2}) {
        SCOPED_TRACE(shortages);
        const test::ScopedFakeBake bake;
        bake.fake.host_shortages = shortages;
        Cache cache;
        JobLog log;
        testing::internal::CaptureStderr();
        std::string report;
        std::string error;
        // The exception is caught here so that the captured standard error is collected on both
        // paths before anything is compared.
        try {
            report = m.run(request, log.hooks(), cache);
        } catch (const OutOfMemory& e) {
            EXPECT_EQ(e.where, 0);
            error = e.what();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        // Stops the test on a wrong count, because the next line reads the second attempt.
        ASSERT_EQ(bake.fake.attempts.size(), 2u);
        EXPECT_EQ(bake.fake.attempts[1].compact_vector_maps, 1);
        ASSERT_FALSE(log.notices.empty());
        EXPECT_EQ(log.notices.front().reason, "bad_alloc");
        if (shortages == 1) {
            EXPECT_EQ(error, "");
            const ordered_json r = ordered_json::parse(report);
            // Baking again after a shortage of host memory does not count as a fall back from the
            // GPU.
            EXPECT_EQ(r.at("gpu_fallback").at("occurred"), false);
            const test::ExrPlanes ao = test::read_exr_planes(m.folder / "ao.exr");
            for (const float v : ao["Y"]) EXPECT_NEAR(v, 0.3, 1.0 / 64);
        } else {
            EXPECT_EQ(error.rfind("Not enough memory for the mesh maps: they need about ", 0), 0u) << error;
            EXPECT_NE(err.find("korrin meshmaps: out of memory: the mesh maps bake ran out of memory\n"),
                      std::string::npos)
                << err;
            // The job ended in the bake, so no map was reported as finished.
            EXPECT_TRUE(log.maps_done.empty());
        }
    }
}

// Calls the message builder directly, with made-up budgets, so that the exact text does not depend
// on the memory of the machine that runs the test.
TEST(JobRunner, OutOfMemoryMessageSaysWhatLimitsTheJob) {
    const uint64_t need = (uint64_t(300) << 20) + 1;  // rounded up: 301 MiB
    const struct {
        const char* limited_by;
        uint64_t limit;
        const char* text;
    } cases[] = {
        {"cgroup", uint64_t(200) << 20,
         "Not enough memory for the mesh maps: they need about 301 MiB besides the meshes, and this process could use "
         "about 100 MiB more (a cgroup memory limit); close other programs, raise the memory limit or bake a "
         "smaller size or antialiasing"},
        {"system", uint64_t(200) << 20,
         "Not enough memory for the mesh maps: they need about 301 MiB besides the meshes, and this process could use "
         "about 100 MiB more (the system's free memory); close other programs, raise the memory limit or bake a "
         "smaller size or antialiasing"},
        {"", uint64_t(200) << 20,
         "Not enough memory for the mesh maps: they need about 301 MiB besides the meshes, and this process could use "
         "about 100 MiB more; close other programs, raise the memory limit or bake a smaller size or antialiasing"},
    };
    for (const auto& c : cases) {
        MemoryBudget budget;
        budget.limit_bytes = c.limit;
        budget.limited_by = c.limited_by;
        // The process already holds 100 MiB of its 200 MiB limit, which leaves the 100 MiB named
        // in the texts.
        budget.current_private_bytes = [] { return uint64_t(100) << 20; };
        const OutOfMemory e = job_memory_error(budget, need);
        EXPECT_STREQ(e.what(), c.text);
        EXPECT_EQ(e.where, 0);
        EXPECT_EQ(e.needed_bytes, need);
        // The error carries what was left, 200 - 100 = 100 MiB, and not the budget's full limit.
        EXPECT_EQ(e.limit_bytes, uint64_t(100) << 20);
    }
    // A default budget has no limit to report, so the part about what the process could still use
    // must be left out.
    const OutOfMemory unlimited = job_memory_error(MemoryBudget{}, need);
    EXPECT_EQ(std::string(unlimited.what()).find(", and this process"), std::string::npos);
}

}  // namespace
}  // namespace kr::meshmaps_job
