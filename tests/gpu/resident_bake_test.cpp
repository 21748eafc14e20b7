// The resident GPU Normal bake against the bakes it must equal. The exact module gives the
// batched GPU bake's bits (both trace the same rays through lavapipe's ray queries, so any
// difference is arithmetic); against Embree the flags agree but for rays that graze triangle
// edges; the single-precision modules stay close to the exact one.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>

#include "bake/normal_bake_fixture.h"
#include "core/error.h"
#include "gpu/resident_fixture.h"
#include "support/scoped_env.h"

namespace kr {
namespace {

NormalBakeSettings sphere_settings(int32_t size, int32_t aa) {
    NormalBakeSettings s;
    s.width = s.height = size;
    s.aa = aa;
    s.relative_scale = 1;
    s.front = s.rear = 0.02f;
    s.threads = 2;
    return s;
}

std::string describe(const NormalBakeSettings& s) {
    return "aa " + std::to_string(s.aa) + ", snap bits " + std::to_string(s.uv_snap_bits) + ", tangent space " +
           std::to_string(s.tangent_space) + ", normal format " + std::to_string(s.normal_format) +
           ", average normals " + std::to_string(s.average_normals);
}

TEST(ResidentBake, ExactEqualsTheBatchedGpuBakeBitForBit) {
    const test::Spheres& spheres = test::Spheres::get();
    test::ResidentGpu gpu(spheres.high);
    ASSERT_TRUE(gpu);
    struct Case {
        int32_t size, aa, snap_bits;
        uint32_t tangent_space, normal_format;
        uint8_t average_normals;
    };
    const Case cases[] = {
        {96, 1, 8, 0, 0, 1}, {48, 4, 8, 1, 1, 1}, {48, 4, -1, 0, 1, 0}, {96, 1, -1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        NormalBakeSettings s = sphere_settings(c.size, c.aa);
        s.uv_snap_bits = c.snap_bits;
        s.tangent_space = c.tangent_space;
        s.normal_format = c.normal_format;
        s.average_normals = c.average_normals;
        SCOPED_TRACE(describe(s));
        const LowPrep prep(spheres.low, {}, s);
        const NormalBakeResult batched = test::batched_bake(prep, spheres.high, s);
        const NormalBakeResult resident = gpu.bake(prep, spheres.high, s);
        test::expect_same_bake(batched, resident);
        EXPECT_GT(resident.texels_valid, 0u);
    }
}

// A small scene that takes every branch of the resolve, in two low objects matched by name
// group with the high parts above them:
//  - object 0: a square facing +z (UVs in the lower left quarter) under a bumpy high grid with
//    face normals only, and a back-facing triangle over half of it; a triangle on the square's
//    first triangle's corners whose stored normals are zero (lower right quarter): with
//    averaged normals its rays follow the square's, its frame has no normal (degenerate frames,
//    with no fall-back either), without them it has no ray normal;
//  - object 1: a square with mirrored UVs (negative tangent sign; upper left quarter) under a
//    patch whose stored normals are zero on every other triangle (hits without a normal) and
//    tilted on the others; a triangle with its corners on a line and no normals (upper right
//    quarter): no ray normal.
struct BranchScene {
    Mesh low;
    Mesh high;
    std::vector<int32_t> low_groups = {0, 1};
    std::vector<int32_t> high_groups;

    BranchScene() {
        low.normals = {{0, 0, 1}, {0, 0, 0}};
        const Vec3f a[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
        test::add_quad(low, a, {{0.02, 0.02}, {0.48, 0.02}, {0.48, 0.48}, {0.02, 0.48}}, 0, 0);
        add_triangle(low, {a[0], a[1], a[2]}, {Vec2d{0.52, 0.02}, {0.98, 0.02}, {0.98, 0.48}}, 1, 0);
        const Vec3f c[4] = {{2, 0, 0}, {3, 0, 0}, {3, 1, 0}, {2, 1, 0}};
        test::add_quad(low, c, {{0.48, 0.52}, {0.02, 0.52}, {0.02, 0.98}, {0.48, 0.98}}, 0, 1);
        add_triangle(low, {Vec3f{5, 0, 0}, {5.5f, 0.5f, 0}, {6, 1, 0}}, {Vec2d{0.52, 0.52}, {0.98, 0.52}, {0.98, 0.98}},
                     -1, 1);

        high = test::height_grid(8, [](float x, float y) { return 0.05f + 0.03f * std::sin(9.0f * x) * y; });
        high_groups.assign(high.triangles.size(), 0);
        add_triangle(high, {Vec3f{0, 0, 0.02f}, {0, 1, 0.02f}, {1, 0, 0.02f}}, {Vec2d{0, 0}, {0, 1}, {1, 0}}, -1, 0);
        high_groups.push_back(0);
        const int32_t zero = static_cast<int32_t>(high.normals.size());
        high.normals.push_back({0, 0, 0});
        high.normals.push_back({0.3f, 0.1f, 1});
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i) {
                const float x0 = 2 + 0.25f * float(i), y0 = 0.25f * float(j), z = 0.04f;
                const Vec3f q[4] = {{x0, y0, z}, {x0 + 0.25f, y0, z}, {x0 + 0.25f, y0 + 0.25f, z}, {x0, y0 + 0.25f, z}};
                test::add_quad(high, q, {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, zero + (i + j) % 2, 0);
                high_groups.insert(high_groups.end(), {1, 1});
            }
    }

    static void add_triangle(Mesh& m, std::array<Vec3f, 3> p, std::array<Vec2d, 3> uv, int32_t normal,
                             uint32_t object) {
        Triangle t;
        for (int k = 0; k < 3; ++k) {
            t.corners[k].position = static_cast<uint32_t>(m.positions.size());
            t.corners[k].uv = static_cast<int32_t>(m.uvs.size());
            t.corners[k].normal = normal;
            m.positions.push_back(p[static_cast<size_t>(k)]);
            m.uvs.push_back(uv[static_cast<size_t>(k)]);
        }
        t.object = object;
        m.triangles.push_back(t);
        while (m.objects.size() <= object) m.objects.push_back("object" + std::to_string(m.objects.size()));
    }
};

TEST(ResidentBake, ExactEqualsTheBatchedGpuBakeOnEveryBranch) {
    const BranchScene scene;
    test::ResidentGpu gpu(scene.high, scene.high_groups);
    ASSERT_TRUE(gpu);
    struct Case {
        int32_t aa, snap_bits;
        uint32_t tangent_space, normal_format;
        uint8_t average_normals, ignore_backface;
    };
    const Case cases[] = {
        {1, 8, 0, 0, 1, 1}, {2, 8, 1, 1, 1, 0}, {4, -1, 0, 1, 0, 1}, {2, -1, 1, 0, 0, 0},
    };
    uint64_t bad_rays = 0, bad_hits = 0, degenerate = 0;
    for (const Case& c : cases) {
        NormalBakeSettings s = test::bake_settings(64, 64, c.aa);
        s.front = s.rear = 0.2f;
        s.uv_snap_bits = c.snap_bits;
        s.tangent_space = c.tangent_space;
        s.normal_format = c.normal_format;
        s.average_normals = c.average_normals;
        s.ignore_backface = c.ignore_backface;
        SCOPED_TRACE(describe(s) + ", ignore back faces " + std::to_string(c.ignore_backface));
        const LowPrep prep(scene.low, scene.low_groups, s);
        const NormalBakeResult batched = test::batched_bake(prep, scene.high, s, scene.high_groups);
        const NormalBakeResult resident = gpu.bake(prep, scene.high, s);
        test::expect_same_bake(batched, resident);
        EXPECT_GT(resident.texels_valid, 0u);
        bad_rays += resident.invalid_ray_normals;
        bad_hits += resident.invalid_hit_normals;
        degenerate += resident.degenerate_frames;
    }
    EXPECT_GT(bad_rays, 0u);
    EXPECT_GT(bad_hits, 0u);
    EXPECT_GT(degenerate, 0u);
}

struct Agreement {
    uint64_t texels = 0;
    uint64_t same_flags = 0;  // valid, gutter and opaque alike
    uint64_t same_codes = 0;
    int32_t largest_code_step = 0;  // among texels with the same flags
};

Agreement compare(const NormalBakeResult& a, const NormalBakeResult& b) {
    Agreement g;
    g.texels = a.hit.size();
    for (size_t t = 0; t < g.texels; ++t) {
        if (a.hit[t] != b.hit[t] || a.empty[t] != b.empty[t] || a.mask.codes[t] != b.mask.codes[t]) continue;
        ++g.same_flags;
        bool same = true;
        for (size_t c = 0; c < 3; ++c) {
            const int32_t step = std::abs(int32_t(a.normal.codes[3 * t + c]) - int32_t(b.normal.codes[3 * t + c]));
            g.largest_code_step = std::max(g.largest_code_step, step);
            same = same && step == 0;
        }
        g.same_codes += same;
    }
    return g;
}

// Embree refines its hits in double and may take the neighbouring triangle of an edge that the
// GPU's ray query takes; nothing else differs.
TEST(ResidentBake, ExactAgreesWithEmbreeOnAlmostEveryTexel) {
    const test::Spheres& spheres = test::Spheres::get();
    test::ResidentGpu gpu(spheres.high);
    ASSERT_TRUE(gpu);
    const NormalBakeSettings s = sphere_settings(128, 2);
    const LowPrep prep(spheres.low, {}, s);
    const Agreement g = compare(test::embree_bake(prep, spheres.high, s), gpu.bake(prep, spheres.high, s));
    EXPECT_GE(g.same_flags * 1000, g.texels * 999) << g.same_flags << " of " << g.texels;
    EXPECT_GT(g.texels, 0u);
}

// The single-precision modules sample and trace alike (the same flags) and resolve within one
// code step of the exact module; on lavapipe, whose own division and square root are correctly
// rounded, 99.9% of the codes agree and fp32 gives fp32-resolve's codes.
TEST(ResidentBake, SinglePrecisionModulesStayCloseToExact) {
    const test::Spheres& spheres = test::Spheres::get();
    test::ResidentGpu gpu(spheres.high);
    ASSERT_TRUE(gpu);
    struct Case {
        int32_t size, aa, snap_bits;
        uint32_t tangent_space, normal_format;
    };
    for (const Case& c : {Case{96, 1, 8, 1, 0}, Case{48, 4, -1, 0, 1}}) {
        NormalBakeSettings s = sphere_settings(c.size, c.aa);
        s.uv_snap_bits = c.snap_bits;
        s.tangent_space = c.tangent_space;
        s.normal_format = c.normal_format;
        SCOPED_TRACE(describe(s));
        const LowPrep prep(spheres.low, {}, s);
        const NormalBakeResult exact = gpu.bake(prep, spheres.high, s);
        for (uint32_t precision : {1u, 2u}) {
            VulkanBakeOptions o;
            o.precision = precision;
            const Agreement g = compare(exact, gpu.bake(prep, spheres.high, s, o));
            EXPECT_EQ(g.same_flags, g.texels) << "precision " << precision;
            EXPECT_LE(g.largest_code_step, 1) << "precision " << precision;
            EXPECT_GE(g.same_codes * 1000, g.texels * 990) << "precision " << precision << ": " << g.same_codes;
        }
        VulkanBakeOptions seven;
        seven.precision = 7;  // unknown precisions run the exact module
        test::expect_same_bake(exact, gpu.bake(prep, spheres.high, s, seven));
    }
}

// `m` moved by `offset` along axis 0 (x), 1 (y) or 2 (z).
Mesh moved(const Mesh& m, int axis, float offset) {
    Mesh out = m;
    for (Vec3f& p : out.positions) (axis == 0 ? p.x : axis == 1 ? p.y : p.z) += offset;
    return out;
}

// Far from the origin a float coordinate keeps few bits below the unit (6e-5 at 1000, 0.008 at
// 100,000), so a single-precision step that rounds at the size of the coordinates moves the ray
// or the hit by whole units in their last place. The fp32 module must stay as close to the
// batched bake there as at the origin: the same flags and at most one code step on every
// texel. Without UV snapping, or with 16 snap bits, the raster weights' operands have more bits
// than a float holds, so a division of rounded operands moves the weights' last bits, and that
// shows in the ray's point; a window narrower than the high mesh's waves puts
// many hits next to its ends, where the hit point's rounding decides between hit and miss. The
// exact module keeps the batched bake's bits wherever the pair lies, and every module finds the
// batched bake's hits. At 1,000,000 units a coordinate keeps a sixteenth of a unit, so the two
// faces of the pair across the offset's axis become terraces that step a sixteenth at a time and
// that rays meet on flat tops and along edges; z and x both, since which faces those are changes
// which UV charts they fill.
TEST(ResidentBake, SinglePrecisionStaysCloseFarFromTheOrigin) {
    const test::Spheres& spheres = test::Spheres::get();
    struct Case {
        int axis;
        float offset;
        int32_t snap_bits;
        float window;  // front and rear, relative to the high mesh's largest box side
    };
    const Case cases[] = {
        {0, 0.0f, -1, 0.02f},      {0, 1000.0f, -1, 0.02f},  {0, 1000.0f, 16, 0.02f},   {0, 3000.0f, -1, 0.02f},
        {0, 10000.0f, -1, 0.001f}, {0, 100000.0f, 8, 0.001f}, {0, 100000.0f, -1, 0.02f},
        {2, 1e6f, 8, 0.01f},       {0, 1e6f, 8, 0.01f},       {2, 1e6f, -1, 0.001f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("offset ") + "xyz"[c.axis] + " " + std::to_string(c.offset) + ", snap bits " +
                     std::to_string(c.snap_bits) + ", window " + std::to_string(c.window));
        const Mesh low = moved(spheres.low, c.axis, c.offset);
        const Mesh high = moved(spheres.high, c.axis, c.offset);
        test::ResidentGpu gpu(high);
        ASSERT_TRUE(gpu);
        NormalBakeSettings s = sphere_settings(96, 1);
        s.uv_snap_bits = c.snap_bits;
        s.front = s.rear = c.window;
        const LowPrep prep(low, {}, s);
        const NormalBakeResult batched = test::batched_bake(prep, high, s);
        test::expect_same_bake(batched, gpu.bake(prep, high, s));
        for (uint32_t precision : {1u, 2u}) {
            VulkanBakeOptions o;
            o.precision = precision;
            const NormalBakeResult single = gpu.bake(prep, high, s, o);
            const Agreement g = compare(batched, single);
            EXPECT_EQ(g.same_flags, g.texels) << "precision " << precision;
            EXPECT_LE(g.largest_code_step, 1) << "precision " << precision;
            EXPECT_EQ(single.hits, batched.hits) << "precision " << precision;
        }
        EXPECT_GT(batched.texels_valid, 0u);
    }
}

// Band heights and the environment's overrides, seen through the number of bands; the maps
// never depend on the bands.
TEST(ResidentBake, BandLoop) {
    const test::BumpyScene scene;
    test::ResidentGpu gpu(scene.high);
    ASSERT_TRUE(gpu);
    struct Case {
        const char* what;
        int32_t height;
        int32_t rows;
        int32_t growth;
        double band_ms;
        const char* env_band_ms;
        bool timestamps;
        uint32_t bands;
    };
    // A band time of 10^6 ms always asks for the largest band allowed.
    const Case cases[] = {
        {"one band for 1000 rows at height 300", 300, 1000, 0, 8, nullptr, true, 1},
        {"fixed rows", 100, 30, 0, 8, nullptr, true, 4},
        {"adaptive: 8 rows, then up to the cap", 120, 0, 0, 1e6, nullptr, true, 2},
        {"growth 2: 8, 16, 32, 64", 120, 0, 2, 1e6, nullptr, true, 4},
        {"no timestamps keep 8-row bands", 40, 0, 0, 1e6, nullptr, false, 5},
        {"BAND_MS with trailing text is ignored", 120, 0, 0, 1e6, "12ms", true, 2},
        {"a negative BAND_MS is ignored", 120, 0, 0, 1e6, "-1", true, 2},
        {"BAND_MS 0: every band after the first is 1 row", 40, 0, 0, 1e6, "0", true, 33},
        {"BAND_MS replaces the option", 120, 0, 0, 0.0, "1e6", true, 2},
    };
    NormalBakeResult reference;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScopedEnv env;
        env.set("KORRIN_PROBE_BAND_MS", c.env_band_ms);
        env.set("KORRIN_PROBE_BAND_PAUSE_MS", nullptr);
        NormalBakeSettings s = test::bake_settings(24, c.height, 1);
        s.relative_scale = 1;
        s.front = s.rear = 0.04f;
        const LowPrep prep(scene.low, {}, s);
        VulkanBakeOptions o;
        o.rows = c.rows;
        o.growth = c.growth;
        o.band_ms = c.band_ms;
        const uint32_t bits = gpu.context->timestamp_bits;
        if (!c.timestamps) gpu.context->timestamp_bits = 0;
        VulkanBakeTimes times;
        const NormalBakeResult r = gpu.bake(prep, scene.high, s, o, {}, &times);
        gpu.context->timestamp_bits = bits;
        EXPECT_EQ(times.bands, c.bands);
        EXPECT_EQ(times.gpu_seconds > 0, c.timestamps);
        EXPECT_GT(times.upload_seconds, 0.0);
        EXPECT_GE(times.total_seconds, times.unpack_seconds);
        if (c.height == 120) {
            if (reference.hit.empty()) reference = r;
            else test::expect_same_bake(reference, r);
        }
        EXPECT_GT(r.texels_valid, 0u);
    }
}

// 64 x 64 regions in row order, narrower at the right and shorter at the bottom, each reported
// once its rows are final; a cancel flag raised while the last band is unpacked still ends the
// bake with kr::Cancelled after every band.
TEST(ResidentBake, RegionsInRowOrderAndCancellationInTheLastBand) {
    const test::BumpyScene scene;
    test::ResidentGpu gpu(scene.high);
    ASSERT_TRUE(gpu);
    NormalBakeSettings s = test::bake_settings(130, 150, 1);
    s.relative_scale = 1;
    s.front = s.rear = 0.04f;
    const LowPrep prep(scene.low, {}, s);
    VulkanBakeOptions o;
    o.rows = 20;

    std::vector<BakeRegion> regions;
    std::vector<std::vector<uint16_t>> seen;
    const auto snapshot = [&](const BakeRegion& r, const NormalBakeResult& result) {
        regions.push_back(r);
        std::vector<uint16_t> codes;
        for (int32_t y = r.y; y < r.y + r.height; ++y)
            for (int32_t x = r.x; x < r.x + r.width; ++x)
                for (int c = 0; c < 3; ++c) codes.push_back(result.normal.codes[3 * (size_t(y) * 130 + size_t(x)) + size_t(c)]);
        seen.push_back(std::move(codes));
    };
    const NormalBakeResult r = gpu.bake(prep, scene.high, s, o, snapshot);
    const std::vector<std::array<int32_t, 4>> want = {
        {0, 0, 64, 64},   {64, 0, 64, 64},   {128, 0, 2, 64},   {0, 64, 64, 64}, {64, 64, 64, 64},
        {128, 64, 2, 64}, {0, 128, 64, 22}, {64, 128, 64, 22}, {128, 128, 2, 22}};
    ASSERT_EQ(regions.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const BakeRegion& g = regions[i];
        EXPECT_EQ((std::array<int32_t, 4>{g.x, g.y, g.width, g.height}), want[i]) << "region " << i;
        size_t k = 0;
        for (int32_t y = g.y; y < g.y + g.height; ++y)
            for (int32_t x = g.x; x < g.x + g.width; ++x)
                for (int c = 0; c < 3; ++c, ++k)
                    ASSERT_EQ(seen[i][k], r.normal.codes[3 * (size_t(y) * 130 + size_t(x)) + size_t(c)]) << "region " << i;
    }

    // The last region belongs to the last band (rows 140 to 149).
    std::atomic<bool> cancel{false};
    o.cancel = &cancel;
    size_t reported = 0;
    VulkanBakeTimes times;
    EXPECT_THROW(gpu.bake(prep, scene.high, s, o,
                          [&](const BakeRegion&, const NormalBakeResult&) {
                              if (++reported == want.size()) cancel = true;
                          },
                          &times),
                 Cancelled);
    EXPECT_EQ(reported, want.size());
    EXPECT_EQ(times.bands, 8u);

    // Raised before the bake (here through the settings' flag): no band runs.
    cancel = false;
    o.cancel = nullptr;
    std::atomic<bool> settings_cancel{true};
    s.cancel = &settings_cancel;
    EXPECT_THROW(gpu.bake(prep, scene.high, s, o, {}, &times), Cancelled);
    EXPECT_EQ(times.bands, 0u);
}

TEST(ResidentBake, TablesOfAnotherPreparationOrContextAreRefusedBeforeAnyGpuWork) {
    const test::BumpyScene scene;
    test::ResidentGpu gpu(scene.high);
    ASSERT_TRUE(gpu);
    NormalBakeSettings s = test::bake_settings(16, 16, 1);
    const LowPrep prep(scene.low, {}, s);
    const LowPrep other_prep(scene.low, {}, s);
    std::unique_ptr<vk::Context> other_context = test::vulkan_context(resident_context_options());
    ASSERT_TRUE(other_context);
    const std::unique_ptr<ResidentLow> of_other_prep = ResidentLow::upload(*gpu.context, other_prep, s);
    const std::unique_ptr<ResidentLow> of_other_context = ResidentLow::upload(*other_context, prep, s);
    const std::unique_ptr<ResidentLow> own = ResidentLow::upload(*gpu.context, prep, s);
    for (const ResidentLow* tables : {of_other_prep.get(), of_other_context.get()}) {
        const test::CommandLog log(*gpu.context);
        VulkanBakeOptions o;
        o.resident = tables;
        try {
            gpu.bake(prep, scene.high, s, o);
            ADD_FAILURE() << "foreign tables were used";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "the resident low tables belong to another LowPrep or Vulkan context");
        }
        EXPECT_EQ(log.dispatches, 0);
    }
    // The bake's own tables are used as given: nothing is uploaded.
    VulkanBakeOptions o;
    o.resident = own.get();
    VulkanBakeTimes times;
    test::expect_same_bake(gpu.bake(prep, scene.high, s), gpu.bake(prep, scene.high, s, o, {}, &times));
    EXPECT_EQ(times.upload_seconds, 0.0);
}

TEST(ResidentBake, SetUpChecksComeFirstInTheirOrder) {
    const test::BumpyScene scene;
    test::ResidentGpu gpu(scene.high);
    ASSERT_TRUE(gpu);
    const NormalBakeSettings s = test::bake_settings(16, 16, 1);
    const LowPrep prep(scene.low, {}, s);
    const LowPrep grouped(scene.low, {3}, s);
    const auto message = [&](vk::Context& c, const LowPrep& p, const VulkanScene& sc, const NormalBakeSettings& settings) {
        try {
            bake_normal_vulkan(c, p, sc, scene.high, settings, {}, {}, nullptr);
        } catch (const Error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };

    vk::ContextOptions no_int64 = resident_context_options();
    no_int64.shader_int64 = 0;
    std::unique_ptr<vk::Context> plain = test::vulkan_context(no_int64);
    ASSERT_TRUE(plain);
    EXPECT_EQ(message(*plain, prep, *gpu.scene, s), "Vulkan: the resident bake needs shaderFloat64 and shaderInt64");

    NormalBakeSettings bigger = s;
    bigger.width = 32;
    EXPECT_EQ(message(*gpu.context, prep, *gpu.scene, bigger),
              "the bake settings do not match the LowPrep (size, UDIM, anti-aliasing, UV snap, average normals or "
              "tangent space)");
    NormalBakeSettings nan_front = s;
    nan_front.front = std::nanf("");
    EXPECT_EQ(message(*gpu.context, prep, *gpu.scene, nan_front), "ray distances must be finite and not negative");
    EXPECT_EQ(message(*gpu.context, grouped, *gpu.scene, s),
              "name matching needs a scene built with the name groups of the high mesh");
    test::ResidentGpu elsewhere(scene.high);
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(message(*gpu.context, prep, *elsewhere.scene, s), "Vulkan: the GPU scene belongs to another Vulkan context");
}

// The exact module depends on round-to-nearest float arithmetic, which it declares; a device
// that does not promise it (lavapipe does: shown by taking the promise from its description)
// gets a reason before any GPU work, while the single-precision modules still run.
TEST(ResidentBake, ExactModuleNeedsRoundToNearest) {
    const test::BumpyScene scene;
    test::ResidentGpu gpu(scene.high);
    ASSERT_TRUE(gpu);
    ASSERT_TRUE(gpu.context->info.rte_32 && gpu.context->info.rte_64);
    const NormalBakeSettings s = test::bake_settings(16, 16, 1);
    const LowPrep prep(scene.low, {}, s);
    gpu.context->info.rte_64 = false;
    {
        const test::CommandLog log(*gpu.context);
        try {
            gpu.bake(prep, scene.high, s);
            ADD_FAILURE() << "the exact module ran";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Vulkan: the exact resident bake: this GPU does not promise round-to-nearest float "
                                   "arithmetic (shaderRoundingModeRTEFloat32 and shaderRoundingModeRTEFloat64)");
        }
        EXPECT_EQ(log.dispatches, 0);
    }
    VulkanBakeOptions fp32;
    fp32.precision = 1;
    const NormalBakeResult r = gpu.bake(prep, scene.high, s, fp32);
    ASSERT_EQ(r.hit.size(), 16u * 16u);
    size_t hits = 0;
    for (const uint8_t h : r.hit) hits += h;
    EXPECT_GT(hits, 0u);
    gpu.context->info.rte_64 = true;
}

// Front and rear 0: every covered sub-sample with a normal counts as a ray, none is traced, no
// texel is valid or opaque. A flat high surface over a flat low one quantises to (32768, 32768,
// 65535), DirectX too, since the flip happens before the average.
TEST(ResidentBake, ZeroDistancesTraceNothingAndFlatNormalsAreHalfway) {
    Mesh low, high;
    test::add_unit_square(low, 0, 0, false);
    test::add_unit_square(high, 0, 0.1f, false);
    test::ResidentGpu gpu(high);
    ASSERT_TRUE(gpu);
    NormalBakeSettings s = test::bake_settings(16, 16, 2);
    s.normal_format = 1;
    const LowPrep prep(low, {}, s);
    const NormalBakeResult flat = gpu.bake(prep, high, s);
    EXPECT_EQ(flat.texels_valid, 256u);
    for (size_t t = 0; t < 256; ++t)
        ASSERT_EQ((std::array<uint16_t, 3>{flat.normal.codes[3 * t], flat.normal.codes[3 * t + 1], flat.normal.codes[3 * t + 2]}),
                  (std::array<uint16_t, 3>{32768, 32768, 65535}));

    s.front = s.rear = 0;
    const NormalBakeResult none = gpu.bake(prep, high, s);
    EXPECT_EQ(none.rays, none.samples_covered - none.invalid_ray_normals);
    EXPECT_EQ(none.rays, 1024u);
    EXPECT_EQ(none.hits, 0u);
    EXPECT_EQ(none.texels_valid, 0u);
    EXPECT_EQ(none.texels_opaque, 0u);
    EXPECT_EQ(none.texels_covered, 256u);
}

}  // namespace
}  // namespace kr