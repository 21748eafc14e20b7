// The set-up of the mesh-maps bake: the GPU path decisions and their reasons, the mesh
// identity test, band sizes under a budget, row segments, the UV tangent frame, the compact
// inputs, the experiment switches, and the clearing of a failed band's rows.
#include "meshmaps/bake_setup.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "bake_fixtures.h"
#include "image/image.h"
#include "meshmaps/band_evaluation.h"
#include "meshmaps/noise.h"
#include "support/scoped_env.h"

namespace kr::meshmaps {
namespace {

using test::small_settings;
using test::unit_floor;

// Every row runs decide_gpu_paths once on fresh settings and checks both path decisions and both
// reason texts. Where two conditions fail together the expected reason fixes their precedence: the
// 65536-wide case also has a different high mesh, yet it must report the size limits. Reordering
// the conditions in decide_gpu_paths can therefore break a row although the decisions stay the
// same.
TEST(GpuPaths, DecisionsAndReasons) {
    const Mesh low = unit_floor();
    // An equal mesh at another address. Most cases use it as the high mesh, so the low-as-high
    // condition has to be decided by contents and not by comparing pointers.
    const Mesh copy = low;
    Mesh other = low;
    other.positions[0].z = 0.5f;
    const auto lah = [](MeshMapsSettings& s) { s.low_as_high = 1; };
    struct Case {
        const char* name;
        std::function<void(MeshMapsSettings&)> change;
        const Mesh* high;
        // Inputs handed on to GpuPathInputs in this order; the three flags after them are expected
        // results. The rows are positional, so moving a field here silently changes the meaning of
        // every row.
        bool normal_field, secondary, resident_evaluator;
        bool compact, resident, automatic;
        const char* compact_fallback;
        const char* resident_fallback;
    } cases[] = {
        {"nothing asked", lah, &copy, false, true, true, false, false, false, "", ""},
        {"not low as high", [](MeshMapsSettings& s) { s.gpu_compact = 1; }, &copy, false, true, false, false, false,
         false, "not low as high", ""},
        {"no evaluator", [&](MeshMapsSettings& s) { lah(s), s.gpu_compact = 1; }, &copy, false, false, false, false,
         false, false, "no GPU evaluator", ""},
        {"exact", [&](MeshMapsSettings& s) { lah(s), s.gpu_compact = s.gpu_exact = 1; }, &copy, false, true, false,
         false, false, false, "gpu_exact", ""},
        {"normal field", [&](MeshMapsSettings& s) { lah(s), s.gpu_compact = 1; }, &copy, true, true, false, false,
         false, false, "normal field without mesh curvature", ""},
        {"other high mesh", [&](MeshMapsSettings& s) { lah(s), s.gpu_compact = 1; }, &other, false, true, false,
         false, false, false, "high mesh is not the low mesh", ""},
        {"too wide (other mesh too)", [&](MeshMapsSettings& s) { lah(s), s.gpu_compact = 1, s.width = 65536; }, &other,
         false, true, false, false, false, false, "size limits", ""},
        {"compact", [&](MeshMapsSettings& s) { lah(s), s.gpu_compact = 1; }, &copy, false, true, false, true, false,
         false, "", ""},
        {"compact, curvature with a normal field",
         [&](MeshMapsSettings& s) { lah(s), s.gpu_compact = s.curvature_enabled = 1; }, &low, true, true, false, true,
         false, false, "", ""},
        {"resident on a refused compact path",
         [&](MeshMapsSettings& s) { lah(s), s.gpu_compact = s.gpu_resident = 1, s.width = 65536; }, &copy, false,
         true, true, false, false, false, "size limits", "needs the gpu_compact conditions: size limits"},
        {"resident without compact", [&](MeshMapsSettings& s) { lah(s), s.gpu_resident = 1; }, &copy, false, true,
         true, false, false, false, "", "needs the gpu_compact conditions"},
        {"no resident evaluator", [&](MeshMapsSettings& s) { lah(s), s.gpu_compact = s.gpu_resident = 1; }, &copy,
         false, true, false, true, false, false, "", "no resident evaluator"},
        {"name groups", [&](MeshMapsSettings& s) { lah(s), s.gpu_compact = s.gpu_resident = s.match_by_name = 1; },
         &copy, false, true, true, true, false, false, "", "name groups"},
        {"per-vertex tangents",
         [&](MeshMapsSettings& s) { lah(s), s.gpu_compact = s.gpu_resident = s.bent_enabled = 1, s.tangent_space = 1; },
         &copy, false, true, true, true, false, false, "", "per-vertex tangent space"},
        {"resident", [&](MeshMapsSettings& s) { lah(s), s.gpu_compact = s.gpu_resident = 1; }, &copy, false, true,
         true, true, true, false, "", ""},
        // The automatic choice wants both paths and drops the compact one with the resident.
        {"automatic, refused", [&](MeshMapsSettings& s) { lah(s), s.gpu_resident_auto = 1, s.aa = 2; }, &copy, false,
         true, false, false, false, true, "", "no resident evaluator"},
        {"automatic", [&](MeshMapsSettings& s) { lah(s), s.gpu_resident_auto = 1, s.aa = 2; }, &copy, false, true,
         true, true, true, true, "", ""},
        {"automatic below its anti-aliasing", [&](MeshMapsSettings& s) { lah(s), s.gpu_resident_auto = 1; }, &copy,
         false, true, true, false, false, false, "", ""},
        {"automatic, compact asked too",
         [&](MeshMapsSettings& s) { lah(s), s.gpu_resident_auto = s.gpu_compact = 1, s.aa = 2; }, &copy, false, true,
         false, true, false, true, "", "no resident evaluator"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshMapsSettings s = small_settings(8, 8);
        // The change is applied to new settings on each pass, so a flag set by one case cannot
        // reach the next.
        c.change(s);
        const GpuPaths p =
            decide_gpu_paths(s, GpuPathInputs{&low, c.high, c.normal_field, c.secondary, c.resident_evaluator});
        EXPECT_EQ(p.compact, c.compact);
        EXPECT_EQ(p.resident, c.resident);
        // This flag says that the automatic choice was made, not that the resident path is taken:
        // the refused automatic cases expect it to be true with resident false.
        EXPECT_EQ(p.resident_auto, c.automatic);
        EXPECT_EQ(p.compact_fallback, c.compact_fallback);
        EXPECT_EQ(p.resident_fallback, c.resident_fallback);
    }
}

// Equality covers what the rays can meet: positions, normals and the corner indices. UVs and
// object names may differ, as the second case shows.
TEST(GpuPaths, HighMeshIsLowMesh) {
    const Mesh low = unit_floor();
    // Copies low before editing, so each mesh differs from it by the one edit named in its case.
    const auto changed = [&](const std::function<void(Mesh&)>& change) {
        Mesh m = low;
        change(m);
        return m;
    };
    const struct {
        const char* name;
        Mesh high;
        bool same;
    } cases[] = {
        {"copy", low, true},
        {"other UVs and objects", changed([](Mesh& m) { m.uvs[0].u = 0.5, m.objects[0] = "x"; }), true},
        {"moved position", changed([](Mesh& m) { m.positions[1].x = 1.0001f; }), false},
        {"other normal", changed([](Mesh& m) { m.normals[0].z = -1; }), false},
        {"other normal index", changed([](Mesh& m) {
             // The appended normal repeats normal 0, so no new direction enters the mesh. A longer
             // normal list and another index on one corner are enough for the meshes to count as
             // different.
             m.normals.push_back(m.normals[0]);
             m.triangles[1].corners[0].normal = 1;
         }),
         false},
        {"other corner", changed([](Mesh& m) { std::swap(m.triangles[0].corners[0], m.triangles[0].corners[1]); }),
         false},
        {"one triangle less", changed([](Mesh& m) { m.triangles.pop_back(); }), false},
    };
    // Here both arguments are the very same object; the "copy" case below covers equal contents in
    // separate storage.
    EXPECT_TRUE(high_mesh_is_low_mesh(low, low));
    for (const auto& c : cases) EXPECT_EQ(high_mesh_is_low_mesh(low, c.high), c.same) << c.name;
}

// The band height is the wanted sub-sample count divided by the 32 of a row, rounded down and kept
// between one row and the map's eight. 100 gives 3 rows, 1 gives 1, 1000 would give 31 and is cut
// to 8, and 0 asks for the whole map. Overlap needs at least two bands, so a plan of 8 rows is not
// pipelined even when that is wanted.
TEST(BandPlan, RowsAndPipelining) {
    // 8 x 8 texels, aa 2: 32 sub-samples per row.
    MeshMapsSettings s = small_settings(8, 8, 2);
    struct Case {
        uint64_t subsamples;
        bool want_pipeline;
        // The limit can only lower the height: with 3 rows planned, 2 cuts the band to 2 rows
        // while 5 leaves it at 3. A limit of 0 means no limit.
        int32_t hook_limit;
        int rows;
        bool pipelined;
    } cases[] = {
        {0, true, 0, 8, false},     // one band of every row: nothing to overlap
        {1, true, 0, 1, true},      // below one row: bands of one row
        {100, false, 0, 3, false},  // whole rows only
        {1000, true, 0, 8, false},
        {100, true, 2, 2, true},    // the progress hook's limit
        {100, true, 5, 3, true},
    };
    for (const Case& c : cases) {
        s.links.band_rows_limit = c.hook_limit;
        // The body stays empty because planning does not call the hook.
        s.links.band_rows_hook = [](int32_t, int32_t, const MeshMapsResult&, const std::vector<float>&) {};
        const BandPlan p = plan_bands(s, c.subsamples, 256, c.want_pipeline, 4);
        EXPECT_EQ(p.rows, c.rows) << c.subsamples;
        EXPECT_EQ(p.pipelined, c.pipelined) << c.subsamples;
    }
    // Without the hook the limit is not applied.
    s.links.band_rows_hook = nullptr;
    EXPECT_EQ(plan_bands(s, 100, 256, true, 4).rows, 3);
}

// A wanted band takes 1024 sub-samples of 256 bytes, 256 KiB. With 1 MiB of room the usable half
// is 512 KiB, just two bands, so they may overlap. One byte less leaves space for a single band.
// With 256 KiB of room the half is 128 KiB, which holds 512 sub-samples, or 16 rows of 32.
TEST(BandPlan, TheBudgetShrinksBandsAndStopsOverlap) {
    MeshMapsSettings s = small_settings(8, 64, 2);  // 32 sub-samples per row
    const uint64_t want = 1024;                     // 32 rows of 256 bytes a sub-sample
    struct Case {
        uint64_t limit;  // bytes of room, half of which may hold the bands
        int threads;
        int rows;
        bool pipelined;
        // The notice counts sub-samples, not rows or bytes: 16 rows appear as 512. Losing only the
        // overlap still gives a notice, with equal numbers in from and to.
        const char* notices;
    } cases[] = {
        // Two bands fit exactly.
        {1024 * 1024, 1, 32, true, "[]"},
        // One fits: the wanted band without overlap, with a notice.
        {1024 * 1024 - 1, 1, 32, false, R"([{"stage":"meshmaps","reason":"budget","from":1024,"to":1024}])"},
        {256 * 1024, 1, 16, false, R"([{"stage":"meshmaps","reason":"budget","from":1024,"to":512}])"},
        // Never below a row, nor below a row per thread.
        {1, 1, 1, false, R"([{"stage":"meshmaps","reason":"budget","from":1024,"to":32}])"},
        {1, 4, 4, false, R"([{"stage":"meshmaps","reason":"budget","from":1024,"to":128}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        // A new budget for each case keeps its list of notices separate. The settings hold only a
        // pointer to it, so the plan must be made before this iteration ends.
        MemoryBudget budget;
        budget.limit_bytes = c.limit;
        // Reports no memory in use, so the whole limit counts as room and the result does not
        // depend on the size of the test process.
        budget.current_private_bytes = [] { return uint64_t{0}; };
        s.links.budget = &budget;
        const BandPlan p = plan_bands(s, want, 256, true, c.threads);
        EXPECT_EQ(p.rows, c.rows);
        EXPECT_EQ(p.pipelined, c.pipelined);
        EXPECT_EQ(notices_to_json(budget.notices()), c.notices);
    }
}

// Rows are cut only when a band has fewer of them than the eight items wanted. For 3 rows of 64
// texels, 8 / 3 rounds up to 3 segments and 64 / 3 rounds up to 22 texels. For one row of 16,
// eight items would be 2 texels wide, but the expected chunk is 4; a map 3 wide stays whole.
TEST(BandPlan, RowSegments) {
    BakeContext ctx;
    MeshMapsSettings s;
    // The context keeps the address of s, so the changes made to s inside the loop are seen by the
    // next call without setting the pointer again.
    ctx.settings = &s;
    ctx.threads = 2;  // four items per thread: eight per band
    struct Case {
        int width, rows;
        bool pipelined_exact;
        int chunk;
    } cases[] = {
        {16, 8, false, 16}, {16, 20, false, 16}, {16, 1, false, 4},  {64, 1, false, 8},
        {64, 3, false, 22}, {3, 1, false, 3},    {64, 1, true, 64},
    };
    for (const Case& c : cases) {
        ctx.width = c.width;
        s.low_as_high = s.gpu_exact = c.pipelined_exact;
        EXPECT_EQ(band_chunk_width(ctx, c.rows, c.pipelined_exact), c.chunk) << c.width << " " << c.rows;
    }
    s.low_as_high = s.gpu_exact = 1;
    ctx.width = 64;
    EXPECT_EQ(band_chunk_width(ctx, 1, false), 8);  // exact rows are kept whole only when pipelined
}

// In the first case the edge a-b is (2, 0, 0) with UV difference (1, 0), and a-d is (0, 2, 0) with
// (0, 1). Weighted by the v differences only a-b counts, which gives +x. Mirroring turns the first
// u difference to -1: the tangent stays, but the UV determinant goes from 1 to -1 and the sign
// with it.
TEST(UvFrame, TangentSignAndBitangent) {
    // Triangle (a, b, d) of a quad in the z = 0 plane (the reader splits along b-d) with u
    // along +x and v along +y: the bitangent points down the map's rows (-v); mirrored in u,
    // the tangent stays with the edges' v differences and the sign turns.
    const struct {
        const char* name;
        double u0, v0, u1, v1;
        // Tangent in 0 to 2, its sign in 3, bitangent in 4 to 6; the last value is 1 in every
        // case. With equal UVs at all corners there is no direction to find, and the expected
        // vectors are zero rather than the NaN of a division by zero.
        float frame[8];
    } cases[] = {
        {"u along x", 0, 0, 1, 1, {1, 0, 0, 1, 0, -1, 0, 1}},
        {"mirrored", 1, 0, 0, 1, {1, 0, 0, -1, 0, 1, 0, 1}},
        {"degenerate", 0.5, 0.5, 0.5, 0.5, {0, 0, 0, -1, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        const Mesh m = test::ObjScene().floor(0, -1, 1, -1, 1, true, c.u0, c.v0, c.u1, c.v1).mesh();
        float frame[8];
        triangle_uv_frame(m, 0, frame);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(frame[i], c.frame[i]) << c.name << " " << i;
    }
}

TEST(CompactInputs, FramesScaleAndNoise) {
    const Mesh low = unit_floor();
    MeshMapsSettings s = small_settings(8, 4, 2);
    s.low_as_high = 1;
    // UDIM numbers are 1001 + u + 10 v, so 1013 is 12 past the first tile: u = 2 and v = 1, as
    // checked below.
    s.udim = 1013;
    s.curvature_enabled = 1;
    const LowPrep prep(low, {}, s);
    tex::ImageData map(2, 2, 3, tex::ComponentType::u16);
    s.links.normal_map = &map;

    MeshMapsSecondaryInputs main;
    // The caller supplies the plain table before the call, since fill_compact_inputs extends the
    // one it finds in main.
    main.noise = noise_table();
    MeshMapsSecondaryInputs bent;
    fill_compact_inputs(s, prep, main, &bent);
    EXPECT_TRUE(main.compact);
    EXPECT_EQ(main.lah_k, 2u);
    EXPECT_EQ(main.lah_width, 8u);
    EXPECT_EQ(main.lah_height, 4u);
    EXPECT_EQ(main.lah_tile_u, 2u);
    EXPECT_EQ(main.lah_tile_v, 1u);
    // The largest 16-bit code, matching the u16 component type of the normal map above.
    EXPECT_EQ(main.lah_scale, 65535u);
    // Twenty words a triangle: six for each of three corners (tangent, then normal), then one sign
    // and one zero word. The sign is stored once, taken from the first corner. Floats are kept as
    // their bit patterns, so bit_cast gives them back without rounding.
    ASSERT_EQ(main.low_frames.size(), 20u * low.triangles.size());
    const std::vector<CornerFrame>& frames = prep.corner_frames();
    for (size_t t = 0; t < low.triangles.size(); ++t) {
        const uint32_t* w = &main.low_frames[20 * t];
        for (size_t k = 0; k < 3; ++k) {
            const CornerFrame& f = frames[3 * t + k];
            EXPECT_EQ(std::bit_cast<float>(w[6 * k]), f.tangent.x);
            EXPECT_EQ(std::bit_cast<float>(w[6 * k + 2]), f.tangent.z);
            EXPECT_EQ(std::bit_cast<float>(w[6 * k + 3]), f.normal.x);
            EXPECT_EQ(std::bit_cast<float>(w[6 * k + 5]), f.normal.z);
        }
        EXPECT_EQ(std::bit_cast<float>(w[18]), frames[3 * t].sign);
        EXPECT_EQ(w[19], 0u);
    }
    // 65536 triples make 196608 values; the call appends a cosine and a sine for each triple,
    // 131072 more.
    ASSERT_EQ(main.noise.size(), 327680u);
    // The first, an inner and the last triple. For 65535 the sine sits at index 327679, the final
    // element of the table.
    for (const size_t i : {size_t{0}, size_t{777}, size_t{65535}}) {
        const float angle = 6.2831855f * main.noise[3 * i];
        EXPECT_EQ(main.noise[196608 + 2 * i], std::cos(angle));
        EXPECT_EQ(main.noise[196608 + 2 * i + 1], std::sin(angle));
    }
    // The bent-normal inputs receive the extended table too, not the one main had before the call.
    EXPECT_EQ(bent.noise, main.noise);

    // A table of the wrong size is refused; curvature from the normal map needs no turn table.
    MeshMapsSecondaryInputs twice = main;
    // twice starts as a copy of the filled main, so its table already has 327680 values. Refusing
    // it keeps the turn table from being appended a second time.
    EXPECT_THROW(fill_compact_inputs(s, prep, twice, nullptr), Error);
    s.curvature_from_normal_map = 1;
    MeshMapsSecondaryInputs from_map;
    // Set beforehand so that the check below shows the call switching it off.
    from_map.curvature = true;
    from_map.noise = noise_table();
    fill_compact_inputs(s, prep, from_map, nullptr);
    EXPECT_FALSE(from_map.curvature);
    EXPECT_EQ(from_map.noise.size(), 196608u);
}

TEST(ExperimentSwitches, ValuesAreChecked) {
    const Mesh low = unit_floor();
    MeshMapsSettings s = small_settings(4, 4);
    s.low_as_high = 1;
    s.curvature_enabled = 1;
    tex::ImageData map(4, 4, 3, tex::ComponentType::u8);
    // Fills the map with (128, 128, 255), the usual 8-bit code of a normal along +z; x and y
    // decode to 2 * 128 / 255 - 1, about 0.004, rather than exactly 0.
    for (size_t i = 0; i < map.bytes.size(); i += 3) {
        map.bytes[i] = map.bytes[i + 1] = 128;
        map.bytes[i + 2] = 255;
    }
    s.links.normal_map = &map;
    const LowPrep prep(low, {}, s);
    const std::vector<TriangleUvGradient> gradients = triangle_uv_gradients(low);
    struct Case {
        const char* name;
        const char* value;
        bool evaluator;
        const char* message;  // null: accepted
    } cases[] = {
        {"KR_EXP_LAH", "weighted", false, nullptr},
        {"KR_EXP_LAH", "Weighted", false, "KR_EXP_LAH takes perturbed or weighted"},
        {"KR_EXP_LAH_CV_FIELD", "full", false, nullptr},
        {"KR_EXP_LAH_CV_FIELD", "fine", false, "KR_EXP_LAH_CV_FIELD takes full or detail"},
        {"KR_EXP_LAH_CV_LOOKUP", "covered", false, nullptr},
        {"KR_EXP_LAH_CV_LOOKUP", "wrap", false,
         "KR_EXP_LAH_CV_LOOKUP takes repeat, clamp, reject, covered or valid-only"},
        {"KR_EXP_LAH_CV_IMAGE_NORMALS", "unit", false, nullptr},
        {"KR_EXP_LAH_CV_IMAGE_NORMALS", "bent", false,
         "KR_EXP_LAH_CV_IMAGE_NORMALS takes unit, raw, analytic, interior-analytic, tangent-magnitude or unit-alpha"},
        {"KR_EXP_LAH_CV_IMAGE_NORMALS", "unit-alpha", false, nullptr},  // its weights default to gpu8
        {"KR_EXP_LAH_CV_IMAGE_WEIGHTS", "fine", false, "KR_EXP_LAH_CV_IMAGE_WEIGHTS takes exact or gpu8"},
        {"KR_EXP_LAH_CV_IMAGE_BASE", "half", false, "KR_EXP_LAH_CV_IMAGE_BASE takes full or detail"},
        {"KR_EXP_LAH_CV_IMAGE_WEIGHTS", "gpu8", true,
         "Vulkan fullfield requires exact repeat/tangent-magnitude/full recipe"},
        {"KR_EXP_LAH_CV_LOOKUP", "repeat", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        // Declared inside the loop so that a setting lasts for one case. The cases depend on this:
        // a refused value left in place would make later accepted cases throw.
        test::ScopedEnv env;
        env.set(c.name, c.value);
        try {
            // Both calls read switches and either may refuse, so both are inside the try; a case
            // fixes the message but not which call raises it.
            Prepared p = prepare_parameters(s, low, prep, 2.0f);
            make_curvature_image(p, s, prep, gradients, c.evaluator, 2);
            // Reached only when nothing was thrown, so a case that expects a message fails here.
            EXPECT_EQ(c.message, nullptr);
            EXPECT_EQ(p.cv_image.pixels.size(), 4u * 16u);
            EXPECT_EQ(p.normal_field.size(), 27u * low.triangles.size());
        } catch (const Error& e) {
            // ASSERT leaves the whole test, so after an unexpected error the remaining cases are
            // not run.
            ASSERT_NE(c.message, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    test::ScopedEnv env;
    env.set("KR_EXP_LAH_CV_IMAGE_NORMALS", "unit-alpha");
    env.set("KR_EXP_LAH_CV_IMAGE_WEIGHTS", "exact");
    // Kept outside EXPECT_THROW: this call has to accept the pair, and the refusal must come from
    // make_curvature_image. Unit-alpha passes on its own in the table above; it is the explicit
    // exact weights that clash with it.
    Prepared p = prepare_parameters(s, low, prep, 2.0f);
    EXPECT_THROW(make_curvature_image(p, s, prep, gradients, false, 2), Error);
}

TEST(BandRows, ClearingReturnsRowsToTheirStart) {
    BakeContext ctx;
    ctx.width = 3;
    ctx.height = 4;
    // Bent normals live either as 16-bit codes or as raw floats. Only one of the two is allocated
    // in each pass, so the clearing has to cope with the other being empty.
    for (const bool direct16 : {false, true}) {
        MeshMapsResult r;
        // The fills are non-zero (1 here, 7 for the codes), otherwise a row that was never cleared
        // would look the same as a cleared one.
        r.ao_raw.assign(12, 1.0f);
        r.thickness_raw.assign(12, 1.0f);
        r.curvature_raw.assign(12, 1.0f);
        if (direct16) {
            r.bent_normals_map = MapU16(3, 4, 3);
            r.bent_normals_map.codes.assign(36, 7);
        } else {
            r.bent_normals_raw.assign(36, 1.0f);
        }
        RowStores rows;
        rows.jobs.assign(4, std::vector<MeshMapsJob>(2));
        rows.bent_samples.assign(4, std::vector<UvSample>(2));
        rows.low_surfaces.assign(4, std::vector<LowSurface>(2));
        // The range is half open: rows 1 and 2 are cleared, while rows 0 and 3 on either side must
        // keep their contents.
        clear_band_rows(ctx, rows, r, 1, 3);
        for (int y = 0; y < 4; ++y) {
            const bool cleared = y == 1 || y == 2;
            const auto row = static_cast<size_t>(y);
            EXPECT_EQ(rows.jobs[row].empty(), cleared);
            EXPECT_EQ(rows.bent_samples[row].empty(), cleared);
            EXPECT_EQ(rows.low_surfaces[row].empty(), cleared);
            for (size_t x = 0; x < 3; ++x) {
                const size_t t = row * 3 + x;
                // Three maps of ones add up to 3 in an untouched texel and to 0 in a cleared one.
                EXPECT_EQ(r.ao_raw[t] + r.thickness_raw[t] + r.curvature_raw[t], cleared ? 0.0f : 3.0f);
                for (size_t c = 0; c < 3; ++c) {
                    if (direct16) EXPECT_EQ(r.bent_normals_map.codes[3 * t + c], cleared ? 0 : 7);
                    else EXPECT_EQ(r.bent_normals_raw[3 * t + c], cleared ? 0.0f : 1.0f);
                }
            }
        }
    }
}

}  // namespace
}  // namespace kr::meshmaps
