/*
 * Builds small meshes from lists of UV triangles, rasterises them and compares the answers with
 * values worked out by hand or by a walk over all triangles. Samples are addressed by sub-sample
 * column and row plus a scale n, the number of sub-samples per texel side, with row 0 at the top
 * of the map where v is 1. Many cases run both without snapping (snap bits -1) and with corners
 * snapped to a grid, since both must follow the same rules for edges and overlaps. The last tests
 * cover the reference count taken before a build and make_raster_filter, whose byte per triangle
 * decides what a raster holds.
 */
#include "bake/uv_raster.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <utility>

#include "core/error.h"

namespace kr {
namespace {

using UvTri = std::array<double, 6>;  // u0, v0, u1, v1, u2, v2

// Each triangle gets three positions and three UVs of its own, so nothing is shared and triangle i
// of the mesh is entry i of the list. The indices are taken before the push_back that fills them.
// The positions repeat one right triangle; only the UVs differ between cases.
Mesh uv_mesh(const std::vector<UvTri>& tris) {
    Mesh m;
    m.objects = {"o"};
    for (const UvTri& t : tris) {
        Triangle tri;
        for (int k = 0; k < 3; ++k) {
            tri.corners[k].position = static_cast<uint32_t>(m.positions.size());
            m.positions.push_back({float(k == 1), float(k == 2), 0.0f});
            tri.corners[k].uv = static_cast<int32_t>(m.uvs.size());
            m.uvs.push_back({t[2 * k], t[2 * k + 1]});
        }
        m.triangles.push_back(tri);
    }
    return m;
}

// The constructor takes the tile offsets before the snap settings, this helper after them. An
// empty filter passes a size of 0, which keeps all triangles.
UvRaster raster(const Mesh& m, int w, int h, int snap_bits = -1, uint8_t unit = 0,
                int tile_u = 0, int tile_v = 0, const std::vector<uint8_t>& filter = {}) {
    return UvRaster(m, w, h, tile_u, tile_v, snap_bits, unit, filter.data(), filter.size());
}

// Returns "no error" when nothing is thrown, so a missing exception can't pass for an expected
// message.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind, kErrorGeneral);
        return e.what();
    }
    return "no error";
}

const UvTri kFull = {0, 0, 1, 0, 0, 1};  // lower-left half of the unit square

TEST(UvRaster, ZeroUvAreaTriangleIsCountedAndNeverSampled) {
    // Triangle 1 has two equal corners and triangle 2 has three, so their determinants come out as
    // exactly 0.0 and can be compared without a tolerance.
    const Mesh m = uv_mesh({kFull, {0.2, 0.2, 0.2, 0.2, 0.9, 0.9}, {0, 0, 0, 0, 0, 0}});
    for (int bits : {-1, 8}) {
        const UvRaster r = raster(m, 16, 16, bits);
        EXPECT_EQ(r.zero_uv_area_triangles(), 2u);
        EXPECT_EQ(r.dets()[1], 0.0);
        EXPECT_EQ(r.dets()[2], 0.0);
        EXPECT_NE(r.dets()[0], 0.0);
        for (const uint32_t ref : r.refs()) EXPECT_EQ(ref, 0u);
        // 16 texels at n = 4 make 64 sub-samples a side. Both a miss (-1) and triangle 0 are fine;
        // 1 or 2 would mean that a triangle without area was hit.
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) EXPECT_LE(r.sample(x, y, 4).tri, 0);
    }
}

TEST(UvRaster, StackedTrianglesAnswerTheHigherIndex) {
    const Mesh m = uv_mesh({kFull, kFull});
    for (int bits : {-1, 8}) {
        const UvRaster r = raster(m, 8, 8, bits);
        std::vector<int32_t> all;
        // Texel (1, 6) of 8 has its centre at u = 1.5 / 8 = 0.1875 and v = 1 - 6.5 / 8 = 0.1875,
        // well inside both copies.
        const UvSample s = r.sample(1, 6, 1);
        EXPECT_EQ(s.tri, 1) << "snap bits " << bits;
        r.triangles_at(1, 6, 1, all);
        EXPECT_EQ(all, (std::vector<int32_t>{1, 0}));
    }
}

TEST(UvRaster, SharedEdgeGoesToTheHigherIndex) {
    // Triangles 3 and 7 split the unit square along u = v; the rest lie outside the map.
    std::vector<UvTri> tris(8, UvTri{5, 5, 6, 5, 5, 6});
    tris[3] = {0, 0, 1, 0, 1, 1};
    tris[7] = {0, 0, 1, 1, 0, 1};
    const Mesh m = uv_mesh(tris);
    for (int bits : {-1, 8}) {
        const UvRaster r = raster(m, 4, 4, bits);
        // Texel (0, 3) has its centre at u = v = 0.125, exactly on the diagonal.
        const UvSample s = r.sample(0, 3, 1);
        EXPECT_EQ(s.tri, 7) << "snap bits " << bits;
        // b1 and b2 weigh corners 1 and 2. Triangle 7 has corner 0 at (0, 0) and corner 1 at (1,
        // 1), so a point an eighth of the way along the diagonal has b1 = 0.125 and b2 = 0.
        EXPECT_EQ(s.b1, 0.125);
        EXPECT_EQ(s.b2, 0.0);
        std::vector<int32_t> all;
        r.triangles_at(0, 3, 1, all);
        EXPECT_EQ(all, (std::vector<int32_t>{7, 3}));
        // Off the diagonal only one triangle holds the sample.
        EXPECT_EQ(r.sample(3, 3, 1).tri, 3);
        EXPECT_EQ(r.sample(0, 0, 1).tri, 7);
    }
}

TEST(UvRaster, WeightsReproduceTheSampleCentre) {
    const Mesh m = uv_mesh({{0.1, 0.2, 0.9, 0.15, 0.4, 0.95}});
    const UvRaster r = raster(m, 32, 16);
    int found = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            const UvSample s = r.sample(x, y, 2);
            if (s.tri < 0) continue;
            ++found;
            // Corner 0 takes the weight that b1 and b2 leave over, so the three always sum to 1.
            const double u = (1 - s.b1 - s.b2) * 0.1 + s.b1 * 0.9 + s.b2 * 0.4;
            const double v = (1 - s.b1 - s.b2) * 0.2 + s.b1 * 0.15 + s.b2 * 0.95;
            EXPECT_NEAR(u, (x + 0.5) / 64.0, 1e-12);
            EXPECT_NEAR(v, 1.0 - (y + 0.5) / 32.0, 1e-12);
        }
    }
    // Guards against a loop that checks nothing. The triangle covers about 0.3075 of the map, so
    // roughly 630 of the 64 x 32 samples should hit.
    EXPECT_GT(found, 500);
}

// The cell buckets must hold every triangle that can contain a sample of the cell: compare
// the cell-limited lookups with a walk over all triangles, including triangles that reach
// past the map's edges and ones wound either way.
TEST(UvRaster, CellLookupsAgreeWithAWalkOverAllTriangles) {
    // The fixed seed gives the same layout on each run. Start corners reach 0.2 past the map on
    // every side, and offsets of either sign produce both windings.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> pos(-0.2, 1.2), size(-0.15, 0.15);
    std::vector<UvTri> tris;
    for (int i = 0; i < 400; ++i) {
        const double u = pos(rng), v = pos(rng);
        tris.push_back({u, v, u + size(rng), v + size(rng), u + size(rng), v + size(rng)});
    }
    const Mesh m = uv_mesh(tris);
    // Neither side is a multiple of the 8-texel cell: 37 = 4 * 8 + 5 and 29 = 3 * 8 + 5, so the
    // last column and row of cells are only partly filled.
    const int w = 37, h = 29, n = 2;
    for (int bits : {-1, 6}) {
        for (uint8_t unit : {uint8_t(0), uint8_t(1)}) {
            const UvRaster r = raster(m, w, h, bits, unit);
            // Holds x and y for each of a triangle's three corners, measured in sub-samples at
            // scale n with y pointing down. It is empty when snapping is off.
            const std::vector<double> snapped = r.snapped_corners(n, 3);
            EXPECT_EQ(snapped.size(), bits < 0 ? 0u : tris.size() * 6);
            std::vector<int32_t> listed;
            for (int y = 0; y < h * n; ++y) {
                for (int x = 0; x < w * n; ++x) {
                    const double u = (x + 0.5) / (w * n), v = 1.0 - (y + 0.5) / (h * n);
                    int expected = -1;
                    std::vector<int32_t> containing;
                    // Walks from the highest index down, so the first hit is the one sample must
                    // answer, and containing fills in the descending order triangles_at uses.
                    for (int t = int(tris.size()) - 1; t >= 0; --t) {
                        bool in;
                        if (bits < 0) {
                            const UvTri& c = tris[t];
                            // Without snapping the reference solves for the weights in UV space.
                            // Edges count as inside, because a weight of exactly 0 or a sum of
                            // exactly 1 passes.
                            const double det = (c[5] - c[1]) * (c[2] - c[0]) - (c[3] - c[1]) * (c[4] - c[0]);
                            const double b1 = ((c[5] - c[1]) * (u - c[0]) - (c[4] - c[0]) * (v - c[1])) / det;
                            const double b2 = ((c[2] - c[0]) * (v - c[1]) - (c[3] - c[1]) * (u - c[0])) / det;
                            in = b1 >= 0 && b2 >= 0 && b1 + b2 <= 1;
                        } else {
                            const double* p = &snapped[6 * t];
                            const double e1x = p[2] - p[0], e1y = p[3] - p[1];
                            const double e2x = p[4] - p[0], e2y = p[5] - p[1];
                            // The snapped test avoids dividing by d: w1 and w2 are the weights
                            // times d, so their required sign follows the sign of d. With y
                            // pointing down, a triangle that is counter-clockwise in UV has a
                            // negative d. When d is 0 neither branch holds, and the triangle
                            // contains nothing.
                            const double d = e2y * e1x - e2x * e1y;
                            const double dx = x + 0.5 - p[0], dy = y + 0.5 - p[1];
                            const double w1 = dx * e2y - dy * e2x, w2 = dy * e1x - dx * e1y;
                            in = d > 0 ? (d - w1 - w2 >= 0 && w1 >= 0 && w2 >= 0)
                                       : d < 0 && (d - w1 - w2 <= 0 && w1 <= 0 && w2 <= 0);
                        }
                        if (in && expected < 0) expected = t;
                        if (in && bits < 0) containing.push_back(t);
                    }
                    const UvSample s = r.sample(x, y, n);
                    ASSERT_EQ(s.tri, expected) << x << "," << y << " bits " << bits;
                    // The bake's lookup through the precomputed corners must give the same bits.
                    const UvSample tabled = r.sample(x, y, n, snapped);
                    ASSERT_EQ(tabled.tri, s.tri) << x << "," << y << " bits " << bits;
                    ASSERT_EQ(tabled.b1, s.b1);
                    ASSERT_EQ(tabled.b2, s.b2);
                    if (bits < 0) {
                        // The vector is reused for every sample, so entries left from the one
                        // before would break the comparison.
                        r.triangles_at(x, y, n, listed);
                        ASSERT_EQ(listed, containing);
                    }
                }
            }
            // One sample just past each of the four edges: a lookup with the corner table has to
            // check its range as well.
            for (const auto& [x, y] : {std::pair{-1, 0}, {0, -1}, {w * n, 0}, {0, h * n}})
                EXPECT_EQ(r.sample(x, y, n, snapped).tri, -1) << x << "," << y;
        }
    }
}

TEST(UvRaster, SnapGridFollowsBitsAndUnit) {
    // Width 4 at n = 4: 16 sub-samples across, so u = 0.3 lies at 4.8 sub-samples.
    const Mesh m = uv_mesh({{0.3, 0.0, 0.15625, 1.0, 1.0, 0.5}});
    struct Case {
        int bits;
        uint8_t unit;
        double px0, px1;
    } cases[] = {
        {8, 0, 1229.0 / 256, 2.5},  // 1/256 of a sub-sample
        {8, 1, 307.0 / 64, 2.5},    // 1/256 of a texel = 1/64 of a sub-sample
        {0, 0, 5.0, 2.0},           // whole sub-samples; 2.5 ties to even
        {2, 1, 5.0, 2.0},           // a quarter texel is one sub-sample at n = 4
    };
    for (const Case& c : cases) {
        const UvRaster r = raster(m, 4, 4, c.bits, c.unit);
        // p alternates x and y, so p[0] is corner 0's x and p[2] corner 1's. In the first case 4.8
        // * 256 = 1228.8 rounds to 1229; in the second 4.8 * 64 = 307.2 rounds to 307. Corner 1
        // lies at 0.15625 * 16 = 2.5, which both of those grids hold exactly.
        const std::vector<double> p = r.snapped_corners(4, 1);
        ASSERT_EQ(p.size(), 6u);
        EXPECT_EQ(p[0], c.px0) << c.bits << "/" << int(c.unit);
        EXPECT_EQ(p[2], c.px1) << c.bits << "/" << int(c.unit);
        EXPECT_EQ(p[1], 16.0);  // v = 0 is the bottom edge
        EXPECT_EQ(p[3], 0.0);
    }
}

TEST(UvRaster, SnappingDecidesSamplesNearAnEdge) {
    // The left edge lies 1e-7 right of the texel centre u = 0.5: outside unless snapped onto it.
    const double e = 0.5 + 1e-7;
    const Mesh m = uv_mesh({{e, 1.0, e, 0.0, 1.0, 0.0}});
    EXPECT_EQ(raster(m, 1, 1, -1).sample(0, 0, 1).tri, -1);
    // In steps of 1/256 the edge is at 128.0000256 and rounds to 128, which is 0.5 exactly, and a
    // sample on an edge is inside. At n = 1 a texel is one sub-sample, so both snap units give the
    // same grid.
    EXPECT_EQ(raster(m, 1, 1, 8).sample(0, 0, 1).tri, 0);
    EXPECT_EQ(raster(m, 1, 1, 8, 1).sample(0, 0, 1).tri, 0);
}

TEST(UvRaster, UdimTileOffsetsMoveTheMap) {
    const Mesh m = uv_mesh({{1.0, 0.0, 2.0, 0.0, 1.0, 1.0}, {0.0, 1.0, 1.0, 1.0, 0.0, 2.0}});
    for (int bits : {-1, 8}) {
        // The offsets pick which unit square of UV space the map covers. The texel centre is
        // 0.1875 from that square's left and bottom edges, so offset (1, 0) samples u = 1.1875 in
        // triangle 0 and (0, 1) samples v = 1.1875 in triangle 1.
        EXPECT_EQ(raster(m, 8, 8, bits, 0, 1, 0).sample(1, 6, 1).tri, 0);
        EXPECT_EQ(raster(m, 8, 8, bits, 0, 0, 1).sample(1, 6, 1).tri, 1);
        EXPECT_EQ(raster(m, 8, 8, bits, 0, 0, 0).sample(1, 6, 1).tri, -1);
    }
}

TEST(UvRaster, OutOfRangeSamplesAndEmptyCellsMiss) {
    const Mesh m = uv_mesh({{0, 0, 0.2, 0, 0, 0.2}});  // bottom-left corner only
    for (int bits : {-1, 8}) {
        const UvRaster r = raster(m, 32, 32, bits);
        EXPECT_EQ(r.sample(0, 32 * 4 - 1, 4).tri, 0);
        // At n = 4 the valid range is 0 to 127. The first four go one past each edge, (127, 0) is
        // in range but lands in an empty cell, and the last two have a scale that is not positive.
        for (auto [x, y, n] : {std::array<int64_t, 3>{-1, 127, 4}, {0, -1, 4}, {128, 127, 4},
                               {0, 128, 4}, {127, 0, 4}, {0, 127, 0}, {0, 127, -2}}) {
            const UvSample s = r.sample(x, y, static_cast<int32_t>(n));
            EXPECT_EQ(s.tri, -1) << x << "," << y << "," << n;
            EXPECT_EQ(s.b1, 0.0);
            EXPECT_EQ(s.b2, 0.0);
        }
        // Starts with a stale entry, because triangles_at must clear the list even when the sample
        // is off the map.
        std::vector<int32_t> out{5};
        r.triangles_at(-1, 0, 1, out);
        EXPECT_TRUE(out.empty());
    }
    // The top-right cell holds no reference at all.
    const UvRaster r = raster(m, 32, 32);
    // 32 texels make 4 cells a row, so cell 3 ends the top row. A cell's references run from its
    // own start to the next one, and equal starts mean none.
    EXPECT_EQ(r.cell_starts()[3], r.cell_starts()[4]);
}

TEST(UvRaster, CellsAndViewDescribeTheTables) {
    const Mesh m = uv_mesh({kFull});
    const UvRaster r = raster(m, 9, 9, 8, 1, 0, 0);
    // The view points into the raster's own tables, as the cell_starts comparison shows, so the
    // raster must outlive it.
    const UvRasterView v = r.view();
    EXPECT_EQ(v.width, 9u);
    EXPECT_EQ(v.cell_size, 8u);
    EXPECT_EQ(v.cells_x, 2u);
    EXPECT_EQ(v.cells_y, 2u);
    EXPECT_EQ(v.snap_bits, 8);
    EXPECT_EQ(v.snap_unit, 1);
    // 9 texels need 2 cells a side, rounded up. That makes 4 cells plus a closing entry, which
    // holds the total number of references.
    EXPECT_EQ(v.cell_starts_count, 5u);
    EXPECT_EQ(v.cell_starts, r.cell_starts().data());
    EXPECT_EQ(v.refs_count, r.refs().size());
    EXPECT_EQ(v.refs_count, v.cell_starts[4]);
    EXPECT_EQ(v.dets_count, 1u);
    // Determinants stay in UV units: kFull gives 1 * 1 - 0 * 0 = 1 whatever the raster size or
    // snapping.
    EXPECT_EQ(v.dets[0], 1.0);
    const UvRasterView none;
    EXPECT_EQ(none.snap_bits, -1);
    EXPECT_EQ(none.cells_x, 0u);
    EXPECT_EQ(none.refs, nullptr);
}

TEST(UvRaster, FilteredTrianglesAreLeftOut) {
    const Mesh m = uv_mesh({kFull, kFull});
    // 1 keeps a triangle and 0 drops it. Unfiltered, the higher index 1 would win this sample, so
    // answer 0 shows that the filter was applied.
    const UvRaster r = raster(m, 8, 8, 8, 0, 0, 0, {1, 0});
    EXPECT_EQ(r.sample(1, 6, 1).tri, 0);
    EXPECT_EQ(r.zero_uv_area_triangles(), 0u);
}

TEST(UvRaster, ConstructionErrors) {
    const Mesh good = uv_mesh({kFull, kFull});
    Mesh no_uv = good;
    // A negative UV index marks a corner without UVs.
    no_uv.triangles[1].corners[2].uv = -1;
    const std::vector<uint8_t> skip_it = {1, 0};
    struct Case {
        std::function<void()> build;
        const char* message;
    } cases[] = {
        {[&] { raster(good, 0, 4); }, "raster size must be positive"},
        {[&] { raster(good, 4, -1); }, "raster size must be positive"},
        {[&] { raster(good, 4, 4, -1, 0, 0, 0, {1}); },
         "the raster filter does not match the low mesh's triangles"},
        {[&] { raster(good, 4, 4, 17); }, "UV snap bits must be 16 or fewer"},
        {[&] { raster(no_uv, 4, 4); }, "low mesh triangle 1 has no UV coordinates"},
        // Filtered out or not, a triangle without UVs is refused.
        {[&] { raster(no_uv, 4, 4, 8, 0, 0, 0, skip_it); },
         "low mesh triangle 1 has no UV coordinates"},
        {[&] { raster(good, 4, 4, 16).snapped_corners(0, 1); },
         "snapped_corners needs a scale of at least 1"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.build), c.message);
    // Without snapping there is no table to scale, so even a scale of 0 returns an empty one
    // instead of throwing.
    EXPECT_TRUE(raster(good, 4, 4, -1).snapped_corners(0, 1).empty());
}

// What a raster's reference table will take is told before it is built, from the triangles'
// cells: each references the 8 x 8 cells its texel bounds, widened by one texel, touch. The
// counts are worked out by hand; the rasters small enough to build hold as many.
TEST(UvRaster, ReferencesAreCountedBeforeTheBuild) {
    // The long side runs along u + v = 2 and just touches the corner (1, 1), so one triangle
    // covers the whole map.
    const UvTri map_wide = {-1, -1, 3, -1, -1, 3};
    struct Case {
        const char* name;
        std::vector<UvTri> tris;
        int side, tile_u;
        // References are summed over all cells. They follow a triangle's bounds rather than its
        // shape, which is why kFull, only half the map, still takes all 8 x 8 = 64 cells at side
        // 64.
        uint64_t references;
        uint64_t largest_cell;
        bool build;
    };
    const Case cases[] = {
        {"the lower-left half: every cell", {kFull}, 64, 0, 64, 1, true},
        // Texels 16..32 x 32..48, widened to 15..33 x 31..49: cells 1..4 x 3..6.
        {"a small triangle", {{0.25, 0.25, 0.5, 0.25, 0.25, 0.5}}, 64, 0, 16, 1, true},
        {"beside the map", {{2, 0, 3, 0, 2, 1}}, 64, 0, 0, 0, true},
        {"no UV area", {{0.2, 0.2, 0.2, 0.2, 0.9, 0.9}}, 64, 0, 0, 0, true},
        {"in tile 1002, at its offsets", {{1.25, 0.25, 1.5, 0.25, 1.25, 0.5}}, 64, 1, 16, 1, true},
        {"in tile 1002, at 1001's", {{1.25, 0.25, 1.5, 0.25, 1.25, 0.5}}, 64, 0, 0, 0, true},
        {"50,000 map-wide copies at 64", std::vector<UvTri>(50000, map_wide), 64, 0, 50000ull * 64, 50000, true},
        // 819 MB of references from a mesh of one triangle given 50,000 times: counted, not built.
        {"50,000 map-wide copies at 512", std::vector<UvTri>(50000, map_wide), 512, 0, 50000ull * 64 * 64, 50000,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Mesh m = uv_mesh(c.tris);
        // The count takes no snap settings, yet it must match the raster built below with 8 snap
        // bits.
        EXPECT_EQ(uv_raster_references(m, c.side, c.side, c.tile_u, 0), c.references);
        if (!c.build) continue;
        const UvRaster r = raster(m, c.side, c.side, 8, 0, c.tile_u, 0);
        EXPECT_EQ(r.refs().size(), c.references);
        EXPECT_EQ(r.largest_cell(), c.largest_cell);
    }
    // A filter only leaves references out.
    const Mesh two = uv_mesh({kFull, {0.25, 0.25, 0.5, 0.25, 0.25, 0.5}});
    // 64 cells for the first triangle plus 16 for the small one. The filter below drops the first,
    // leaving the 16.
    EXPECT_EQ(uv_raster_references(two, 64, 64, 0, 0), 80u);
    EXPECT_EQ(raster(two, 64, 64, 8, 0, 0, 0, {0, 1}).refs().size(), 16u);
}

TEST(UvRaster, RefusesLayoutsNeedingTooManyReferences) {
    // 4096 cells per full-map triangle; 2^18 + 1 stacked copies pass the 2^30 cap.
    const Mesh m = uv_mesh(std::vector<UvTri>((1 << 18) + 1, UvTri{-1, -1, 3, -1, -1, 3}));
    EXPECT_EQ(error_of([&] { raster(m, 512, 512); }),
              "the low mesh UVs need more than 1073741824 triangle references in the UV raster "
              "grid; check for very large, stacked or scattered UV triangles");
}

TEST(RasterFilter, SelectsByMaterialTileAndSkipList) {
    Mesh m = uv_mesh({{0.1, 0.1, 0.9, 0.1, 0.1, 0.9},
                      {1.1, 0.1, 1.9, 0.1, 1.1, 0.9},
                      {1.2, 0.2, 1.8, 0.2, 1.2, 0.8},
                      {0.9, 0.0, 1.3, 0.0, 0.9, 0.5}});  // centroid u = 1.0333: tile 1002
    m.materials = {"skin", "cloth", "skin"};
    // Each entry indexes materials, so triangles 0 and 2 use different materials that share a
    // name.
    m.triangle_materials = {0, 1, 2, 1};
    struct Case {
        std::vector<std::string> materials;
        uint32_t tile;
        std::vector<int32_t> skip;
        std::vector<uint8_t> expected;
    } cases[] = {
        {{}, 0, {}, {}},
        {{}, 0, {2}, {1, 1, 0, 1}},
        {{"skin"}, 0, {}, {1, 0, 1, 0}},  // both materials named "skin" are selected
        {{"cloth", "skin"}, 0, {0}, {0, 1, 1, 1}},
        {{}, 1002, {}, {0, 1, 1, 1}},
        {{}, 1001, {}, {1, 0, 0, 0}},
        {{"cloth"}, 1002, {}, {0, 1, 0, 1}},
    };
    // A triangle must pass every selection given: 'cloth' with tile 1002 drops triangle 2, which
    // is in the tile but is skin. Tile 0 and empty lists select nothing in particular, and with no
    // selection at all the filter stays empty.
    for (const Case& c : cases)
        EXPECT_EQ(make_raster_filter(m, c.materials, c.tile, c.skip), c.expected);
}

TEST(RasterFilter, Errors) {
    Mesh m = uv_mesh({kFull, kFull});
    // Copied before the materials are added so that it has none; no_uv is copied after them.
    Mesh plain = m;
    m.materials = {"skin"};
    m.triangle_materials = {0, 0};
    Mesh no_uv = m;
    no_uv.triangles[0].corners[1].uv = -1;
    struct Case {
        const Mesh* mesh;
        std::vector<std::string> materials;
        uint32_t tile;
        std::vector<int32_t> skip;
        const char* message;
    } cases[] = {
        {&m, {}, 0, {2}, "a skipped raster triangle is not in the low mesh"},
        {&m, {}, 0, {-1}, "a skipped raster triangle is not in the low mesh"},
        {&plain, {"skin"}, 0, {}, "--raster-material: the low mesh carries no material names"},
        {&m, {"Skin"}, 0, {}, "--raster-material: the low mesh has no material named 'Skin'"},
        {&m, {}, 1000, {}, "--uv-tile takes 1001 to 1999"},
        {&m, {}, 2000, {}, "--uv-tile takes 1001 to 1999"},
        {&no_uv, {}, 1001, {}, "low mesh triangle 0 has no UV coordinates"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of([&] { make_raster_filter(*c.mesh, c.materials, c.tile, c.skip); }),
                  c.message);
    // A triangle already left out is not asked for its UVs.
    EXPECT_EQ(make_raster_filter(no_uv, {}, 1001, {0}), (std::vector<uint8_t>{0, 1}));
}

}  // namespace
}  // namespace kr
