// The low-as-high fields: the AO field and the curvature field on hand-made planes of normals
// and positions, and the seam-edge field on cubes whose faces are UV islands, through the
// normal-map curvature tone mapping.
#include "meshmaps/lah_fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <set>
#include <tuple>

#include "analytic_scenes.h"
#include "meshmaps/tonemap.h"

namespace kr {
namespace {

constexpr int kW = 16, kH = 8;

std::vector<Vec3f> normal_plane(const std::function<Vec3f(int, int)>& n, int rows_from = 0, int rows_to = kH) {
    std::vector<Vec3f> plane;
    for (int y = rows_from; y < rows_to; ++y)
        for (int x = 0; x < kW; ++x) plane.push_back(n(x, y));
    return plane;
}

// Tangent +x, bitangent +y, with the given handedness.
TexelFrameFn axis_frame(float sign) {
    return [sign](uint64_t, float* f) {
        const float frame[8] = {1, 0, 0, sign, 0, 1, 0, 1};
        std::copy(frame, frame + 8, f);
    };
}

// The AO factor of every texel, from a plane of 1s.
std::vector<float> ao_factors(const std::vector<Vec3f>& normals, const std::vector<uint8_t>& valid, float sign,
                              int threads = 4) {
    std::vector<float> ao(kW * kH, 1.0f);
    field_ao_rows(normals, 0, valid, axis_frame(sign), std::vector<uint8_t>(kW * kH, 1), ao, kW, kH, 0, kH, threads);
    return ao;
}

TEST(FieldAo, OnlyConvergingNormalsDarken) {
    const std::vector<uint8_t> all_valid(kW * kH, 1);
    const float c = 0.25f;
    // Normals (-c x, 0, 1) turn towards each other along +x: weights 0.1 and 0.05 on the
    // differences one and two texels away give s = -0.4 c inside the map.
    const auto converging = normal_plane([&](int x, int) { return Vec3f{-c * x, 0, 1}; });
    const auto diverging = normal_plane([&](int x, int) { return Vec3f{c * x, 0, 1}; });
    const auto along_y = normal_plane([&](int, int y) { return Vec3f{0, -c * y, 1}; });
    const auto constant = normal_plane([](int, int) { return Vec3f{0.3f, 0.1f, 0.9f}; });
    const struct {
        const char* name;
        const std::vector<Vec3f>& normals;
        float sign;
        double inner;  // the factor two texels and more from the border
    } cases[] = {
        {"constant", constant, 1, 1.0},
        {"converging along the tangent", converging, 1, 1 - 0.4 * c},
        {"diverging", diverging, 1, 1.0},
        {"converging, other handedness", converging, -1, 1.0},
        {"converging along the bitangent", along_y, 1, 1 - 0.4 * c},
    };
    for (const auto& k : cases) {
        const std::vector<float> ao = ao_factors(k.normals, all_valid, k.sign);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const float f = ao[y * kW + x];
                EXPECT_LE(f, 1.0f) << k.name;
                if (x >= 2 && x < kW - 2 && y >= 2 && y < kH - 2) {
                    EXPECT_NEAR(f, k.inner, 1e-6) << k.name << " " << x;
                }
            }
    }
}

TEST(FieldAo, MasksDecideWhatIsTouched) {
    const auto converging = normal_plane([](int x, int) { return Vec3f{-0.25f * x, 0, 1}; });
    // Only texel (5, 4) is valid: its neighbours weigh nothing, so its factor is 1; invalid and
    // uncovered texels are never touched.
    std::vector<uint8_t> lone(kW * kH, 0);
    lone[4 * kW + 5] = 1;
    std::vector<float> ao(kW * kH, 0.5f);
    std::vector<uint8_t> coverage(kW * kH, 1);
    coverage[4 * kW + 6] = 0;
    int calls = 0;
    std::mutex mutex;
    field_ao_rows(converging, 0, lone,
                  [&](uint64_t t, float* f) {
                      std::lock_guard<std::mutex> lock(mutex);
                      ++calls;
                      EXPECT_EQ(t, uint64_t(4 * kW + 5));
                      axis_frame(1)(t, f);
                  },
                  coverage, ao, kW, kH, 0, kH, 4);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ao, std::vector<float>(kW * kH, 0.5f));
    // Validity wraps around the image: texel (0, 4) weighs its neighbour (-1, 4) = (15, 4).
    std::vector<uint8_t> valid(kW * kH, 1);
    std::vector<float> wrapped(kW * kH, 1.0f);
    field_ao_rows(converging, 0, valid, axis_frame(1), std::vector<uint8_t>(kW * kH, 1), wrapped, kW, kH, 0, kH, 1);
    valid[4 * kW + 15] = 0;
    std::vector<float> cut(kW * kH, 1.0f);
    field_ao_rows(converging, 0, valid, axis_frame(1), std::vector<uint8_t>(kW * kH, 1), cut, kW, kH, 0, kH, 1);
    EXPECT_LT(wrapped[4 * kW], cut[4 * kW]);
}

// Processing rows 3 and 4 from a window that holds rows 1 to 6 gives what the whole plane
// gives.
TEST(FieldAo, WindowOfRows) {
    const auto n = [](int x, int y) { return Vec3f{-0.1f * x * x, 0.05f * y, 1}; };
    const std::vector<uint8_t> valid(kW * kH, 1);
    const std::vector<float> whole = ao_factors(normal_plane(n), valid, 1, 8);
    std::vector<float> windowed(kW * kH, 1.0f);
    field_ao_rows(normal_plane(n, 1, 7), 1, valid, axis_frame(1), std::vector<uint8_t>(kW * kH, 1), windowed, kW, kH,
                  3, 5, 1);
    for (int y = 3; y < 5; ++y)
        for (int x = 0; x < kW; ++x) EXPECT_EQ(windowed[y * kW + x], whole[y * kW + x]);
    EXPECT_EQ(windowed[0], 1.0f);
}

// Curvature of texel planes sampled from an analytic surface: position P(x, y), normal N.
struct Surface {
    std::vector<Vec3f> positions, normals;
};

Surface sample_surface(const std::function<void(double, double, Vec3f&, Vec3f&)>& at) {
    Surface s;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            Vec3f p, n;
            at(x, y, p, n);
            s.positions.push_back(p);
            s.normals.push_back(n);
        }
    return s;
}

std::vector<float> curvature_of(const Surface& s, const std::vector<uint8_t>& coverage, int threads = 4) {
    std::vector<float> out(kW * kH, -7.0f);
    field_curvature_rows(s.positions, s.normals, 0, coverage, kW, kH, 0.01, 0, kH, out, threads);
    return out;
}

TEST(FieldCurvature, AnalyticSurfaces) {
    const double r = 2.0, step = 0.01;
    auto sphere = [&](double sign) {
        return [=](double x, double y, Vec3f& p, Vec3f& n) {
            const double theta = 1.2 + step * y, phi = step * x;
            const double d[3] = {std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi)};
            p = {float(r * d[0]), float(r * d[1]), float(r * d[2])};
            n = {float(sign * d[0]), float(sign * d[1]), float(sign * d[2])};
        };
    };
    // A cylinder bends one way only; the field reports the bending direction's curvature.
    auto cylinder = [&](double x, double y, Vec3f& p, Vec3f& n) {
        const double phi = step * x;
        p = {float(r * std::cos(phi)), float(r * step * y), float(r * std::sin(phi))};
        n = {float(std::cos(phi)), 0, float(std::sin(phi))};
    };
    auto plane = [](double x, double y, Vec3f& p, Vec3f& n) {
        p = {float(0.01 * x), float(0.01 * y), 0};
        n = {0, 0, 1};
    };
    const struct {
        const char* name;
        std::function<void(double, double, Vec3f&, Vec3f&)> at;
        double expected;
    } cases[] = {
        {"sphere, outside", sphere(1), 1 / r},
        {"sphere, inside", sphere(-1), -1 / r},
        {"cylinder", cylinder, 1 / r},
        {"plane", plane, 0},
    };
    const std::vector<uint8_t> all(kW * kH, 1);
    for (const auto& c : cases) {
        const std::vector<float> k = curvature_of(sample_surface(c.at), all);
        for (int y = 1; y < kH - 1; ++y)
            for (int x = 1; x < kW - 1; ++x)
                EXPECT_NEAR(k[y * kW + x], c.expected, 2e-3 / r) << c.name << " " << x << " " << y;
    }
}

TEST(FieldCurvature, CoverageAndWindows) {
    const Surface bowl = sample_surface([](double x, double y, Vec3f& p, Vec3f& n) {
        p = {float(0.01 * x), float(0.01 * y), float(0.0001 * (x * x + y * y))};
        n = {float(-0.02 * x), float(-0.02 * y), 1};
    });
    // Uncovered texels get 0; a covered texel among uncovered neighbours gets 0.
    std::vector<uint8_t> coverage(kW * kH, 0);
    coverage[3 * kW + 4] = 1;
    const std::vector<float> lone = curvature_of(bowl, coverage);
    EXPECT_EQ(lone, std::vector<float>(kW * kH, 0.0f));
    // Rows 2 to 5 from a window of rows 1 to 6 equal the whole plane's, on any thread count.
    const std::vector<uint8_t> all(kW * kH, 1);
    const std::vector<float> whole = curvature_of(bowl, all, 1);
    EXPECT_EQ(curvature_of(bowl, all, 8), whole);
    const Surface window{std::vector<Vec3f>(bowl.positions.begin() + kW, bowl.positions.begin() + 7 * kW),
                         std::vector<Vec3f>(bowl.normals.begin() + kW, bowl.normals.begin() + 7 * kW)};
    std::vector<float> out(kW * kH, -7.0f);
    field_curvature_rows(window.positions, window.normals, 1, all, kW, kH, 0.01, 2, 6, out, 3);
    for (int y = 2; y < 6; ++y)
        for (int x = 0; x < kW; ++x) EXPECT_EQ(out[y * kW + x], whole[y * kW + x]);
    EXPECT_EQ(out[0], -7.0f);
    EXPECT_LT(whole[4 * kW + 8], 0.0f);  // the bowl's normals converge
}

TEST(FieldItems, SpansOfOneRow) {
    std::set<std::tuple<int, int, int>> seen;
    std::mutex mutex;
    meshmaps::field_items(1025, 3, 5, 4, [&](int row, int b, int e) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.insert({row, b, e});
    });
    const std::set<std::tuple<int, int, int>> expected = {{3, 0, 1024}, {3, 1024, 1025}, {4, 0, 1024}, {4, 1024, 1025}};
    EXPECT_EQ(seen, expected);
    int calls = 0;
    meshmaps::field_items(10, 5, 5, 4, [&](int, int, int) { ++calls; });
    meshmaps::field_items(0, 0, 5, 4, [&](int, int, int) { ++calls; });
    EXPECT_EQ(calls, 0);
}

constexpr int kMapW = 96, kMapH = 64;

// A cube of side 2 whose six faces are separate UV islands: face i fills the square from 4.3
// to 28.3 texels into cell (i mod 3, i / 3) of 32 x 32 texels, so its sides run through
// texel rows and columns 4 and 28 without touching a texel centre's boundary case. Corners carry the
// face normal (hard edges), or the normalised corner position (`smooth`). `inward` turns the
// faces and normals inside out. `tile_u` shifts every UV into another UDIM column.
Mesh island_cube(bool inward = false, bool smooth = false, double tile_u = 0) {
    const Vec3f c[6][4] = {
        {{1, -1, 1}, {1, -1, -1}, {1, 1, -1}, {1, 1, 1}},     {{-1, -1, -1}, {-1, -1, 1}, {-1, 1, 1}, {-1, 1, -1}},
        {{-1, 1, 1}, {1, 1, 1}, {1, 1, -1}, {-1, 1, -1}},     {{-1, -1, -1}, {1, -1, -1}, {1, -1, 1}, {-1, -1, 1}},
        {{-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}},     {{1, -1, -1}, {-1, -1, -1}, {-1, 1, -1}, {1, 1, -1}},
    };
    Mesh m;
    for (int f = 0; f < 6; ++f) {
        Vec3f q[4];
        std::copy(c[f], c[f] + 4, q);
        if (inward) std::swap(q[1], q[3]);
        const Vec3f e1{q[1].x - q[0].x, q[1].y - q[0].y, q[1].z - q[0].z};
        const Vec3f e3{q[3].x - q[0].x, q[3].y - q[0].y, q[3].z - q[0].z};
        Vec3f n{e1.y * e3.z - e1.z * e3.y, e1.z * e3.x - e1.x * e3.z, e1.x * e3.y - e1.y * e3.x};
        const float len = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
        n = {n.x / len, n.y / len, n.z / len};
        const double u0 = ((f % 3) * 32 + 4.3) / kMapW + tile_u, u1 = ((f % 3) * 32 + 28.3) / kMapW + tile_u;
        const double v0 = 1 - ((f / 3) * 32 + 28.3) / kMapH, v1 = 1 - ((f / 3) * 32 + 4.3) / kMapH;
        test::add_quad(m, q[0], q[1], q[2], q[3], 0, &n, u0, v0, u1, v1);
        if (smooth) {
            const auto first = static_cast<uint32_t>(m.triangles.size() - 2);
            for (uint32_t t = first; t < first + 2; ++t)
                for (Corner& corner : m.triangles[t].corners) {
                    const Vec3f& p = m.positions[corner.position];
                    const float s = (inward ? -1.0f : 1.0f) / std::sqrt(3.0f);
                    corner.normal = static_cast<int32_t>(m.normals.size());
                    m.normals.push_back({p.x * s, p.y * s, p.z * s});
                }
        }
    }
    return m;
}

std::vector<float> seam_plane(const Mesh& m, int udim = 1001, double multiplier = 0.5, double scene_scale = 2.0) {
    std::vector<float> plane(kMapW * kMapH, 0.0f);
    meshmaps::build_mesh_field(m, std::vector<uint8_t>(kMapW * kMapH, 1), kMapW, kMapH, udim, scene_scale, multiplier,
                               plane);
    return plane;
}

// The curvature map of a bake whose every texel was hit, from a normal-map curvature plane.
MapU16 curvature_map(const std::vector<float>& plane, double multiplier = 0.5) {
    MeshMapsResult r;
    r.width = kMapW;
    r.height = kMapH;
    r.scale = 2.0f;
    r.hit.assign(plane.size(), 1);
    r.empty.assign(plane.size(), 0);
    r.height_raw.assign(plane.size(), 0.0f);
    r.ao_raw = r.thickness_raw = r.height_raw;
    r.curvature_raw = plane;
    MeshMapsSettings s;
    s.curvature_enabled = 1;
    s.curvature_from_normal_map = 1;
    s.curvature_multiplier = static_cast<float>(multiplier);
    tonemap_mesh_maps(r, s);
    return r.curvature_map;
}

// Every cube edge is a UV seam and a hard edge of 90 degrees: convex edges tone at
// 0.5 + (pi / 2) / (2 pi) = 0.75, concave ones at 0.25, along every island's border.
TEST(SeamEdgeField, CubeSeamsToneByTheirAngle) {
    for (const bool inward : {false, true}) {
        const std::vector<float> plane = seam_plane(island_cube(inward));
        const MapU16 map = curvature_map(plane);
        const uint16_t seam_code = inward ? 16384 : 49151;
        for (int f = 0; f < 6; ++f) {
            int painted = 0;
            const int cx = (f % 3) * 32, cy = (f / 3) * 32;
            for (int y = cy; y < cy + 32; ++y)
                for (int x = cx; x < cx + 32; ++x) {
                    const bool border = (x == cx + 4 || x == cx + 28 || y == cy + 4 || y == cy + 28) &&
                                        x >= cx + 4 && x <= cx + 28 && y >= cy + 4 && y <= cy + 28;
                    const uint16_t code = map.codes[static_cast<size_t>(y * kMapW + x)];
                    if (code == seam_code) {
                        ++painted;
                        EXPECT_TRUE(border) << f << " " << x << " " << y;
                    } else {
                        EXPECT_EQ(code, 32768) << f << " " << x << " " << y;
                    }
                }
            EXPECT_GE(painted, 4 * 24 - 2) << f;  // all four sides, ends excluded
            EXPECT_LE(painted, 4 * 25) << f;
        }
    }
}

// The map shows one UDIM tile: a layout in tile 1002 paints what the same layout in 1001 does.
TEST(SeamEdgeField, UdimTileOffsetIsRemoved) {
    const std::vector<float> first = seam_plane(island_cube());
    ASSERT_GT(std::count(first.begin(), first.end(), 50.0f), 500);
    EXPECT_EQ(seam_plane(island_cube(false, false, 1.0), 1002), first);
    // Tile 1011 is one row up.
    Mesh up = island_cube();
    for (Vec2d& uv : up.uvs) uv.v += 1.0;
    EXPECT_EQ(seam_plane(up, 1011), first);
}

// A cube of 2e-12 or 2e12 units paints the seams of the cube of 2 (its face normals square
// past the float range), with values scaled by the inverse of its scene scale.
TEST(SeamEdgeField, CubeAtAnyScale) {
    const std::vector<float> unit = seam_plane(island_cube());
    for (const float scale : {1e-12f, 1e12f}) {
        SCOPED_TRACE(scale);
        Mesh cube = island_cube();
        for (Vec3f& p : cube.positions) p = {p.x * scale, p.y * scale, p.z * scale};
        const std::vector<float> plane = seam_plane(cube, 1001, 0.5, 2.0 * scale);
        for (size_t i = 0; i < unit.size(); ++i) ASSERT_NEAR(plane[i] * scale, unit[i], 1e-5f * std::abs(unit[i])) << i;
    }
}

TEST(SeamEdgeField, WhatIsNotPainted) {
    const std::vector<float> none(kMapW * kMapH, 0.0f);
    EXPECT_EQ(seam_plane(island_cube(), 1001, 0.0), none);
    EXPECT_EQ(seam_plane(island_cube(), 1001, -1.0), none);
    EXPECT_EQ(seam_plane(island_cube(false, true)), none);  // smooth across every seam
    // Two cube faces unfolded into one island: their shared edge is hard but no seam.
    Mesh strip;
    const Vec3f up{0, 0, 1}, side{1, 0, 0};
    test::add_quad(strip, {-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}, 0, &up, 0.1, 0.1, 0.5, 0.5);
    test::add_quad(strip, {1, -1, 1}, {1, -1, -1}, {1, 1, -1}, {1, 1, 1}, 0, &side, 0.5, 0.1, 0.9, 0.5);
    EXPECT_EQ(seam_plane(strip), none);
    // An edge shared by three triangles is left out; the cube's other edges still paint.
    Mesh fin = island_cube();
    const std::vector<float> cube = seam_plane(fin);
    const Vec3f out{0.7071f, 0, 0.7071f};
    test::add_quad(fin, {1, -1, 1}, {2, -1, 2}, {2, 1, 2}, {1, 1, 1}, 0, &out, 0.4, 0.4, 0.45, 0.45);
    const std::vector<float> with_fin = seam_plane(fin);
    const auto painted = [](const std::vector<float>& p) { return std::count(p.begin(), p.end(), 50.0f); };
    EXPECT_LT(painted(with_fin), painted(cube));
    EXPECT_GT(painted(with_fin), painted(cube) * 3 / 4);
}

TEST(PaintSegment, Cases) {
    const int w = 10, h = 6;
    const std::vector<uint8_t> all(w * h, 1);
    auto paint = [&](Vec2d a, Vec2d b, const std::vector<uint8_t>& coverage) {
        std::vector<float> plane(w * h, 0.0f);
        meshmaps::paint_segment(w, h, coverage, plane, a, b, 1.0f);
        std::set<std::pair<int, int>> painted;
        for (int i = 0; i < w * h; ++i)
            if (plane[i] == 1.0f) painted.insert({i % w, i / w});
        return painted;
    };
    // In texel units: from the centre of (2, 3) to the centre of (6, 3), the end excluded.
    const auto texel = [&](double x, double y) { return Vec2d{x / w, 1 - y / h}; };
    using Set = std::set<std::pair<int, int>>;
    EXPECT_EQ(paint(texel(2.5, 3.5), texel(6.5, 3.5), all), (Set{{2, 3}, {3, 3}, {4, 3}, {5, 3}}));
    EXPECT_EQ(paint(texel(2.5, 3.5), texel(2.5, 3.5), all), Set{});
    std::vector<uint8_t> holed = all;
    holed[3 * w + 4] = 0;
    EXPECT_EQ(paint(texel(2.5, 3.5), texel(6.5, 3.5), holed), (Set{{2, 3}, {3, 3}, {5, 3}}));
    // Ends that are not numbers paint nothing; a far end paints up to the border, no further.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(paint({nan, 0.5}, texel(6.5, 3.5), all), Set{});
    EXPECT_EQ(paint(texel(2.5, 3.5), {0.5, nan}, all), Set{});
    EXPECT_EQ(paint(texel(6.5, 3.5), {1e300, 1 - 3.5 / h}, all), (Set{{6, 3}, {7, 3}, {8, 3}, {9, 3}}));
    EXPECT_EQ(paint({-1e300, 0.5}, {1e300, 0.5}, all), Set{});
    EXPECT_EQ(paint(texel(30.5, 3.5), texel(40.5, 3.5), all), Set{});
}

}  // namespace
}  // namespace kr
