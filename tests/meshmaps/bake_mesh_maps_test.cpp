// kr::bake_mesh_maps end to end with the CPU evaluators, on small scenes whose maps are known:
// opacity, ambient occlusion, thickness, height, world normal, position, ID and bent normals;
// maps that do not depend on threads or bands; the set-up errors.
#include "meshmaps/bake_mesh_maps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "analytic_scenes.h"
#include "bake/name_groups.h"
#include "bake_fixtures.h"
#include "core/error.h"
#include "image/image.h"
#include "support/scoped_env.h"

namespace kr {
namespace {

using test::ObjScene;
using test::Scene;
using test::small_settings;
using test::unit_floor;

uint16_t code_at(const MapU16& map, int x, int y, int c = 0) {
    return map.codes[(static_cast<size_t>(y) * static_cast<size_t>(map.width) + static_cast<size_t>(x)) *
                         static_cast<size_t>(map.channels) +
                     static_cast<size_t>(c)];
}

// A floor [-1, 1]^2 whose middle third (in x and y) is missing: three by three squares
// without the centre one.
Mesh floor_with_hole() {
    ObjScene scene;
    const float edges[4] = {-1.0f, -1.0f / 3.0f, 1.0f / 3.0f, 1.0f};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (i != 1 || j != 1) scene.floor(0, edges[i], edges[i + 1], edges[j], edges[j + 1]);
    return scene.mesh();
}

TEST(BakeMeshMaps, OpacityFollowsTheLayoutAndTheHighSurface) {
    struct Case {
        const char* name;
        Mesh low;
        Mesh high;
        // Expected hit and empty of texel (x, y) of a 6 x 6 map.
        std::function<bool(int, int)> hit;
        std::function<bool(int, int)> empty;
    };
    std::vector<Case> cases;
    // The layout covers the left half of the map; every covered texel finds the plane.
    cases.push_back({"half layout", ObjScene().floor(0, -1, 1, -1, 1, true, 0, 0, 0.5, 1).mesh(), unit_floor(),
                     [](int x, int) { return x < 3; }, [](int x, int) { return x >= 3; }});
    // The layout covers everything; rays through the hole find nothing but stay covered.
    const auto in_hole = [](int x, int y) { return (x == 2 || x == 3) && (y == 2 || y == 3); };
    cases.push_back({"hole in the high surface", unit_floor(), floor_with_hole(),
                     [=](int x, int y) { return !in_hole(x, y); }, [](int, int) { return false; }});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Scene scene(c.low, c.high);
        const MeshMapsResult r = scene.bake(small_settings(6, 6, 2));
        uint64_t hits = 0;
        for (int y = 0; y < 6; ++y) {
            for (int x = 0; x < 6; ++x) {
                const size_t t = static_cast<size_t>(y * 6 + x);
                EXPECT_EQ(r.hit[t], c.hit(x, y) ? 1 : 0) << x << "," << y;
                EXPECT_EQ(r.empty[t], c.empty(x, y) ? 1 : 0) << x << "," << y;
                EXPECT_EQ(code_at(r.opacity_map, x, y), c.hit(x, y) ? 65535 : 0) << x << "," << y;
                hits += c.hit(x, y);
            }
        }
        EXPECT_EQ(r.texels_covered, hits);
        EXPECT_EQ(r.hit_locations, 4 * hits);
    }
}

TEST(BakeMeshMaps, AmbientOcclusionAndThicknessOfAnalyticScenes) {
    // A floor under a wide ceiling 0.3 above, AO rays of length 1 without attenuation: a
    // uniform hemisphere sees the open sky for cos(theta) < 0.3, 30 % of its rays (each texel
    // within 1/N of that). A slab 0.25 thick under its top face, thickness rays straight
    // down with length 1: exactly 0.25.
    const int rays = 64;
    {
        const Scene scene(unit_floor(), ObjScene().floor(0, -1, 1, -1, 1).floor(0.3f, -50, 50, -50, 50, false).mesh());
        MeshMapsSettings s = small_settings(4, 4);
        s.ao_enabled = 1;
        s.ao_rays = rays;
        s.ao_distribution = 0;
        s.ao_attenuation = 0;
        s.ao_max = 1.0f;
        const MeshMapsResult r = scene.bake(s);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_NEAR(code_at(r.ao_map, x, y) / 65535.0, 0.3, 1.0 / rays) << x << "," << y;
        EXPECT_EQ(r.secondary_rays, 16u * rays);
        EXPECT_EQ(r.ao_rays_nominal, rays);
        EXPECT_TRUE(r.secondary_cpu);
    }
    {
        ObjScene slab;
        slab.floor(0, -1, 1, -1, 1).floor(-0.25f, -1, 1, -1, 1, false);
        slab.quad({-1, -1, -0.25f}, {1, -1, -0.25f}, {1, -1, 0}, {-1, -1, 0}, {0, -1, 0});
        slab.quad({1, 1, -0.25f}, {-1, 1, -0.25f}, {-1, 1, 0}, {1, 1, 0}, {0, 1, 0});
        slab.quad({1, -1, -0.25f}, {1, 1, -0.25f}, {1, 1, 0}, {1, -1, 0}, {1, 0, 0});
        slab.quad({-1, 1, -0.25f}, {-1, -1, -0.25f}, {-1, -1, 0}, {-1, 1, 0}, {-1, 0, 0});
        const Scene scene(unit_floor(), slab.mesh());
        MeshMapsSettings s = small_settings(4, 4, 2);
        s.thickness_enabled = 1;
        s.thickness_rays = 8;
        s.thickness_spread = 0;
        s.thickness_max = 1.0f;
        s.thickness_range = 0;
        const MeshMapsResult r = scene.bake(s);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) EXPECT_EQ(code_at(r.thickness_map, x, y), 16384) << x << "," << y;
    }
}

TEST(BakeMeshMaps, HeightInTheRayRange) {
    // Front and rear 0.2: a high plane 0.1 in front of the low one is 0.75, 0.1 behind 0.25.
    const struct {
        float z;
        uint16_t code;
    } cases[] = {{0.1f, 49151}, {-0.1f, 16384}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.z);
        const Scene scene(unit_floor(), ObjScene().floor(c.z, -2, 2, -2, 2).mesh());
        MeshMapsSettings s = small_settings(4, 4, 2);
        s.height_enabled = 1;
        s.height_range = 0;
        const MeshMapsResult r = scene.bake(s);
        for (uint16_t code : r.height_map.codes) EXPECT_EQ(code, c.code);
    }
}

TEST(BakeMeshMaps, WorldNormalComesFromTheLowSurface) {
    // The world normal is the low surface's: a tilted high plane does not change it.
    ObjScene wall;
    wall.quad({-1, 0, -1}, {1, 0, -1}, {1, 0, 1}, {-1, 0, 1}, {0, -1, 0});
    struct Case {
        const char* name;
        Mesh low;
        Mesh high;
        uint16_t codes[3];
    } cases[] = {
        {"plane", unit_floor(), unit_floor(), {32768, 32768, 65535}},
        {"tilted high plane", unit_floor(),
         ObjScene().quad({-2, -2, -0.1f}, {2, -2, 0.1f}, {2, 2, 0.1f}, {-2, 2, -0.1f}, {-0.05f, 0, 1}).mesh(),
         {32768, 32768, 65535}},
        {"wall facing -y", wall.mesh(), wall.mesh(), {32768, 0, 32768}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Scene scene(c.low, c.high);
        MeshMapsSettings s = small_settings(4, 4, 2);
        s.world_normal_enabled = 1;
        for (const uint8_t direct : {0, 1}) {
            s.compact_vector_maps = direct;
            const MeshMapsResult r = scene.bake(s);
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x)
                    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(code_at(r.world_normal_map, x, y, ch), c.codes[ch]);
        }
    }
}

TEST(BakeMeshMaps, PositionRampsAlongAQuad) {
    // A quad 4 wide (x) and 2 high (y) with u along x and v along y.
    const Mesh quad = ObjScene().floor(0, -2, 2, -1, 1).mesh();
    const Scene scene(quad, quad);
    const int w = 8, h = 4;
    struct Case {
        uint8_t normalization;
        int32_t mode;
        // Expected value of channel c at UV (u, v).
        std::function<double(int, double, double)> value;
    } cases[] = {
        // Each axis over its own extent: u, v, and 0.5 for the flat z.
        {1, -1, [](int c, double u, double v) { return c == 0 ? u : c == 1 ? v : 0.5; }},
        // Every axis over the largest half extent (2): y spans only half the range.
        {0, -1, [](int c, double u, double v) { return c == 0 ? u : c == 1 ? 0.25 + v / 2 : 0.5; }},
        // One axis in every channel.
        {1, 0, [](int, double u, double) { return u; }},
        {1, 1, [](int, double, double v) { return v; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.normalization) + " " + std::to_string(c.mode));
        MeshMapsSettings s = small_settings(w, h);
        s.position_enabled = 1;
        s.position_normalization = c.normalization;
        s.position_mode = c.mode;
        const MeshMapsResult r = scene.bake(s);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const double u = (x + 0.5) / w, v = 1.0 - (y + 0.5) / h;
                for (int ch = 0; ch < 3; ++ch)
                    EXPECT_NEAR(code_at(r.position_map, x, y, ch), c.value(ch, u, v) * 65535.0, 1.0)
                        << x << "," << y << " channel " << ch;
            }
        }
    }
}

TEST(BakeMeshMaps, IdHalvesOfTwoObjects) {
    // Two high objects split the plane at x = 0; each triangle carries its object's colour.
    const Mesh high = ObjScene()
                          .floor(0, -1, 0, -1, 1, true, 0, 0, 1, 1, "left")
                          .floor(0, 0, 1, -1, 1, true, 0, 0, 1, 1, "right")
                          .mesh();
    ASSERT_EQ(high.objects.size(), 2u);
    std::vector<Vec3f> colours;
    for (const Triangle& t : high.triangles) colours.push_back(t.object == 0 ? Vec3f{1, 0, 0} : Vec3f{0, 0, 1});
    const Scene scene(unit_floor(), high);
    MeshMapsSettings s = small_settings(8, 2, 2);
    s.links.id_triangle_colours = &colours;
    const MeshMapsResult r = scene.bake(s);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 8; ++x) {
            const bool left = x < 4;
            EXPECT_EQ(code_at(r.id_map, x, y, 0), left ? 65535 : 0);
            EXPECT_EQ(code_at(r.id_map, x, y, 1), 0);
            EXPECT_EQ(code_at(r.id_map, x, y, 2), left ? 0 : 65535);
        }
    }
}

TEST(BakeMeshMaps, BentNormalsUnderACeilingAndBesideAWall) {
    MeshMapsSettings s = small_settings(4, 4);
    s.bent_enabled = 1;
    s.bent_rays = 32;
    s.bent_max = 1.0f;
    {
        // Every ray is blocked: the bent normal is the surface normal, +z in tangent space.
        const Scene scene(unit_floor(), ObjScene().floor(0, -1, 1, -1, 1).floor(0.05f, -50, 50, -50, 50, false).mesh());
        const MeshMapsResult r = scene.bake(s);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                for (int ch = 0; ch < 3; ++ch)
                    EXPECT_EQ(code_at(r.bent_normals_map, x, y, ch), ch == 2 ? 65535 : 32768);
        EXPECT_EQ(r.bent_rays_nominal, 32);
        EXPECT_EQ(r.primary_rays, r.primary_rays_actual + 16u * 32u);
    }
    {
        // A high wall just past x = 1 facing -x: the free directions lean away from it, and
        // most where it is nearest. The map's tangent runs along +x.
        ObjScene high;
        high.floor(0, -1, 1, -1, 1).quad({1.05f, 5, 0}, {1.05f, -5, 0}, {1.05f, -5, 5}, {1.05f, 5, 5}, {-1, 0, 0});
        const Scene scene(unit_floor(), high.mesh());
        const MeshMapsResult r = scene.bake(s);
        for (int y = 0; y < 4; ++y) {
            EXPECT_LT(code_at(r.bent_normals_map, 3, y, 0), 32768 - 2000);
            EXPECT_LT(code_at(r.bent_normals_map, 3, y, 0), code_at(r.bent_normals_map, 0, y, 0));
        }
    }
}

// A sphere over a floor with every map on: enough variety that a change of order would show.
struct BusyScene {
    BusyScene() : scene(test::uv_sphere(1.0f, 6, 12, false), busy_high()) {
        for (size_t t = 0; t < scene.high.triangles.size(); ++t)
            colours.push_back(Vec3f{float(t % 7) / 7.0f, float(t % 3) / 3.0f, 0.5f});
        s = small_settings(16, 12, 2);
        s.ao_enabled = s.thickness_enabled = s.curvature_enabled = s.height_enabled = 1;
        s.world_normal_enabled = s.position_enabled = s.bent_enabled = 1;
        s.ao_rays = s.thickness_rays = s.curvature_rays = s.bent_rays = 6;
        s.curvature_radius = 0.05f;
        s.links.id_triangle_colours = &colours;
    }
    static Mesh busy_high() {
        Mesh high = test::uv_sphere(1.05f, 10, 20, false);
        test::add_horizontal(high, -1.2f, 3.0f, true, 1);
        return high;
    }
    Scene scene;
    std::vector<Vec3f> colours;
    MeshMapsSettings s;
};

TEST(BakeMeshMaps, MapsDoNotDependOnThreadsOrBands) {
    const BusyScene busy;
    MeshMapsSettings one = busy.s;
    one.threads = 1;
    one.band_subsamples = 0;
    const MeshMapsResult reference = busy.scene.bake(one);
    EXPECT_EQ(reference.band_rows, 12);
    EXPECT_GT(reference.secondary_jobs, 0u);

    MeshMapsSettings many = busy.s;
    many.threads = 8;
    many.band_subsamples = 1;  // below one row: bands of one row, cut into column chunks
    const MeshMapsResult banded = busy.scene.bake(many);
    EXPECT_EQ(banded.band_rows, 1);
    EXPECT_GT(banded.max_row_chunks, 1);
    test::expect_same_maps(reference, banded);
    EXPECT_EQ(reference.secondary_rays, banded.secondary_rays);
    EXPECT_EQ(reference.primary_rays, banded.primary_rays);
    EXPECT_EQ(reference.secondary_jobs, banded.secondary_jobs);

    // Vector maps written as codes at once give the same codes.
    MeshMapsSettings direct = many;
    direct.compact_vector_maps = 1;
    test::expect_same_maps(reference, busy.scene.bake(direct));
}

TEST(BakeMeshMaps, MeanOverHitsOfAPartlyMissedTexel) {
    // An open plane gives AO 1 to every job. It covers x < 0.25 only: texel 2 of 4 (x from 0
    // to 0.5) has two of its four sub-samples hit. Its mean over hits is 1, not 1/2.
    const Scene scene(unit_floor(), ObjScene().floor(0, -1, 0.25f, -1, 1).mesh());
    MeshMapsSettings s = small_settings(4, 1, 2);
    s.ao_enabled = 1;
    s.ao_rays = 4;
    std::vector<std::vector<float>> weights;
    s.links.band_rows_limit = 1;
    s.links.band_rows_hook = [&](int32_t, int32_t, const MeshMapsResult&, const std::vector<float>& w) {
        weights.push_back(w);
    };
    const MeshMapsResult r = scene.bake(s);
    EXPECT_EQ(code_at(r.ao_map, 1, 0), 65535);
    EXPECT_EQ(code_at(r.ao_map, 2, 0), 65535);
    EXPECT_EQ(code_at(r.ao_map, 3, 0), 0);  // no hit
    ASSERT_EQ(weights.size(), 1u);
    EXPECT_EQ(weights[0], (std::vector<float>{0.25f, 0.25f, 0.5f, 0.0f}));

    // Without a row limit the hook is never called.
    s.links.band_rows_limit = 0;
    scene.bake(s);
    EXPECT_EQ(weights.size(), 1u);
}

TEST(BakeMeshMaps, TheMainJobReusesTheBentNormalsShadingNormal) {
    const BusyScene busy;
    const MeshMapsResult memo = busy.scene.bake(busy.s);
    EXPECT_EQ(memo.normal_memo_reuses, memo.secondary_jobs);
    EXPECT_EQ(memo.normal_memo_calls, memo.hit_locations);
    test::ScopedEnv env;
    env.set("KR_MESHMAPS_NORMAL_MEMO", "off");
    const MeshMapsResult fresh = busy.scene.bake(busy.s);
    EXPECT_EQ(fresh.normal_memo_reuses, 0u);
    EXPECT_EQ(fresh.normal_memo_calls, 2 * fresh.hit_locations);
    test::expect_same_maps(memo, fresh);
}

TEST(BakeMeshMaps, NameMatchingPairsLowAndHighObjects) {
    // Each low half finds only the high plane of its own name: "left" 0.1 in front, "right"
    // 0.1 behind, both over the whole square. Without matching every ray finds the front one.
    const Mesh low = ObjScene()
                         .floor(0, -1, 0, -1, 1, true, 0, 0, 0.5, 1, "left_low")
                         .floor(0, 0, 1, -1, 1, true, 0.5, 0, 1, 1, "right_low")
                         .mesh();
    const Mesh high = ObjScene()
                          .floor(0.1f, -1, 1, -1, 1, true, 0, 0, 1, 1, "left_high")
                          .floor(-0.1f, -1, 1, -1, 1, true, 0, 0, 1, 1, "right_high")
                          .mesh();
    const NameGroups groups = match_name_groups(low, high, "_low", "_high", false);
    const EmbreeTracer tracer(high, groups.high_triangle_groups, EmbreeOptions{});
    MeshMapsSettings s = small_settings(8, 2);
    s.height_enabled = 1;
    s.height_range = 0;
    for (const uint8_t match : {1, 0}) {
        s.match_by_name = match;
        const MeshMapsResult r = bake_mesh_maps(low, high, tracer, s, {}, {});
        EXPECT_EQ(r.matched_groups, match ? 2u : 0u);
        EXPECT_EQ(r.unmatched_low_objects, 0u);
        for (int x = 0; x < 8; ++x) EXPECT_EQ(code_at(r.height_map, x, 1), !match || x < 4 ? 49151 : 16384) << x;
    }
}

TEST(BakeMeshMaps, SetUpErrors) {
    const Scene scene(unit_floor(), unit_floor());
    tex::ImageData map(2, 2, 3, tex::ComponentType::f32);
    struct Case {
        const char* message;
        std::function<void(MeshMapsSettings&)> change;
    } cases[] = {
        {"normal-map baking requires low-as-high and a normal map",
         [&](MeshMapsSettings& s) { s.links.normal_map = &map; }},
        {"normal-map baking requires low-as-high and a normal map",
         [](MeshMapsSettings& s) { s.low_as_high = s.curvature_from_normal_map = 1; }},
        {"meshmaps: name filters require tracer name groups", [](MeshMapsSettings& s) { s.match_by_name = 1; }},
        {"meshmaps: name filters require tracer name groups", [](MeshMapsSettings& s) { s.ao_self_occlusion = 1; }},
        {"meshmaps: ambient occlusion rays must be 1 to 1000",
         [](MeshMapsSettings& s) { s.ao_enabled = 1, s.ao_rays = 0; }},
    };
    for (const Case& c : cases) {
        MeshMapsSettings s = small_settings(4, 4);
        c.change(s);
        try {
            scene.bake(s);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }

    test::ScopedEnv env;
    env.set("KR_MESHMAPS_BAND_SUBSAMPLES", "12x");
    EXPECT_THROW(scene.bake(small_settings(4, 4)), Error);
    env.set("KR_MESHMAPS_BAND_SUBSAMPLES", "");  // empty: the setting holds
    EXPECT_EQ(scene.bake(small_settings(4, 4)).band_rows, 4);
    env.set("KR_MESHMAPS_BAND_SUBSAMPLES", "8");
    EXPECT_EQ(scene.bake(small_settings(4, 4)).band_rows, 2);
}

TEST(BakeMeshMaps, CancelStopsTheBake) {
    const Scene scene(unit_floor(), unit_floor());
    std::atomic<bool> cancel{true};
    MeshMapsSettings s = small_settings(4, 4);
    s.ao_enabled = 1;
    s.cancel = &cancel;
    EXPECT_THROW(scene.bake(s), Cancelled);
}

TEST(BakeMeshMaps, LowAsHighHeightIsFlat) {
    // Baked onto itself the surface has no height: every code is the middle.
    const Mesh low = unit_floor();
    const Scene scene(low, low);
    MeshMapsSettings s = small_settings(4, 4);
    s.low_as_high = 1;
    s.height_enabled = 1;
    s.ao_enabled = 1;
    s.ao_rays = 4;
    const MeshMapsResult r = scene.bake(s);
    for (uint16_t code : r.height_map.codes) EXPECT_EQ(code, 32768);
    for (uint16_t code : r.ao_map.codes) EXPECT_EQ(code, 65535);
    EXPECT_EQ(r.compact_low, false);
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

// Face of box_in_box under texel (x, y) of a 24 x 18 map, -1 between the faces' cells.
int box_face(int x, int y) {
    const int yb = 17 - y;
    if (x % 6 < 1 || x % 6 > 4 || yb % 6 < 1 || yb % 6 > 4) return -1;
    return (yb / 6) * 4 + x / 6;
}

TEST(BakeMeshMaps, LowAsHighTakesTheLowSurfaceUnderEachSubSample) {
    // The inner box's +x face lies closer to the outer box's +x face than the front distance: a
    // ray cast from there would land on the outer box. Each sub-sample's surface is its own.
    const Mesh low = test::box_in_box();
    const Scene scene(low, low);
    std::vector<Vec3f> colours;
    for (const Triangle& t : low.triangles) colours.push_back(t.object == 0 ? Vec3f{1, 0, 0} : Vec3f{0, 0, 1});
    MeshMapsSettings s = small_settings(24, 18, 2);
    s.low_as_high = 1;
    s.links.id_triangle_colours = &colours;
    s.ao_enabled = 1;
    s.ao_rays = 16;
    s.ao_max = 1.0f;
    const MeshMapsResult r = scene.bake(s);
    EXPECT_EQ(r.hit_locations, r.covered_raster_locations);
    EXPECT_EQ(r.hit_locations, 12u * 16 * 4);
    EXPECT_EQ(r.primary_rays_actual, 0u);
    for (int y = 0; y < 18; ++y) {
        for (int x = 0; x < 24; ++x) {
            const int face = box_face(x, y);
            const size_t t = static_cast<size_t>(y) * 24 + static_cast<size_t>(x);
            ASSERT_EQ(r.hit[t], face >= 0 ? 1 : 0) << x << "," << y;
            if (face < 0) continue;
            const bool inner = face >= 6;
            EXPECT_EQ(code_at(r.id_map, x, y, 0), inner ? 0 : 65535) << "face " << face;
            EXPECT_EQ(code_at(r.id_map, x, y, 2), inner ? 65535 : 0) << "face " << face;
            // The face 0.01 from the outer wall sees the wall wherever it looks.
            if (face == 6) {
                EXPECT_LT(r.ao_raw[t], 0.2f) << x << "," << y;
            }
        }
    }
}

}  // namespace
}  // namespace kr
