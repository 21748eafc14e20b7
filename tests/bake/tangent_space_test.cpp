#include "bake/tangent_space.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using V3 = std::array<float, 3>;
using V2 = std::array<float, 2>;

// An un-indexed face soup: every face lists its own corners, as the generator receives them.
struct Soup {
    std::vector<V3> position, normal;
    std::vector<V2> uv;
    std::vector<int> face_size;  // empty: all faces are triangles

    int faces() const { return face_size.empty() ? static_cast<int>(position.size() / 3) : static_cast<int>(face_size.size()); }
    void add_triangle(const std::array<V3, 3>& p, const std::array<V2, 3>& t, const std::array<V3, 3>& n) {
        for (int k = 0; k < 3; ++k) {
            position.push_back(p[k]);
            uv.push_back(t[k]);
            normal.push_back(n[k]);
        }
    }
    void add_triangle(const std::array<V3, 3>& p, const std::array<V2, 3>& t, V3 n) { add_triangle(p, t, {n, n, n}); }
};

struct Frame {
    V3 tangent{};
    float sign = 0;
    int calls = 0;
};

struct SoupRun {
    const Soup* soup;
    std::vector<int> first;  // first corner of each face
    std::vector<Frame> frames;
};

const SoupRun& run_of(const kr::MikkTSpaceContext* c) { return *static_cast<const SoupRun*>(c->m_pUserData); }
int corner(const kr::MikkTSpaceContext* c, int face, int vertex) { return run_of(c).first[face] + vertex; }

kr::MikkTSpaceInterface soup_interface() {
    kr::MikkTSpaceInterface in;
    in.m_getNumFaces = [](const kr::MikkTSpaceContext* c) { return run_of(c).soup->faces(); };
    in.m_getNumVerticesOfFace = [](const kr::MikkTSpaceContext* c, int face) {
        const Soup& s = *run_of(c).soup;
        return s.face_size.empty() ? 3 : s.face_size[face];
    };
    in.m_getPosition = [](const kr::MikkTSpaceContext* c, float out[3], int face, int vertex) {
        const V3& p = run_of(c).soup->position[corner(c, face, vertex)];
        std::copy(p.begin(), p.end(), out);
    };
    in.m_getNormal = [](const kr::MikkTSpaceContext* c, float out[3], int face, int vertex) {
        const V3& n = run_of(c).soup->normal[corner(c, face, vertex)];
        std::copy(n.begin(), n.end(), out);
    };
    in.m_getTexCoord = [](const kr::MikkTSpaceContext* c, float out[2], int face, int vertex) {
        const V2& t = run_of(c).soup->uv[corner(c, face, vertex)];
        std::copy(t.begin(), t.end(), out);
    };
    in.m_setTSpaceBasic = [](const kr::MikkTSpaceContext* c, const float t[3], float sign, int face, int vertex) {
        SoupRun& run = *static_cast<SoupRun*>(c->m_pUserData);
        Frame& f = run.frames[corner(c, face, vertex)];
        f.tangent = {t[0], t[1], t[2]};
        f.sign = sign;
        ++f.calls;
    };
    return in;
}

std::vector<Frame> korrin_frames(const Soup& soup, bool* ok = nullptr) {
    SoupRun run{&soup, {}, std::vector<Frame>(soup.position.size())};
    for (int f = 0, next = 0; f < soup.faces(); ++f) {
        run.first.push_back(next);
        next += soup.face_size.empty() ? 3 : soup.face_size[f];
    }
    const kr::MikkTSpaceInterface in = soup_interface();
    const kr::MikkTSpaceContext context{&in, &run};
    const bool result = kr::genTangSpaceDefault(&context);
    if (ok != nullptr) *ok = result;
    else EXPECT_TRUE(result);
    return run.frames;
}

constexpr V3 kUp{0, 0, 1};

void expect_frame(const Frame& f, V3 tangent, float sign, const std::string& where, float tolerance = 1e-6f) {
    EXPECT_EQ(f.calls, 1) << where;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(f.tangent[k], tangent[k], tolerance) << where << " component " << k;
    EXPECT_EQ(f.sign, sign) << where;
}

// Two triangles of the unit square in the XY plane, UVs given per square corner
// (0,0), (1,0), (1,1), (0,1).
Soup square(const std::array<V2, 4>& uv) {
    const V3 p[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    Soup s;
    s.add_triangle({p[0], p[1], p[2]}, {uv[0], uv[1], uv[2]}, kUp);
    s.add_triangle({p[0], p[2], p[3]}, {uv[0], uv[2], uv[3]}, kUp);
    return s;
}

TEST(TangentSpace, PlanarMappingsGiveTheirUDirectionAndOrientation) {
    const float c = std::cos(0.5f), s = std::sin(0.5f);
    // UV = R(0.5 rad) * (x, y): +u points along R(-0.5) * X in the plane.
    auto rotated = [&](float x, float y) { return V2{c * x - s * y, s * x + c * y}; };
    struct Case {
        const char* name;
        std::array<V2, 4> uv;
        V3 tangent;
        float sign;
    } cases[] = {
        {"plain", {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}}, {1, 0, 0}, 1},
        {"mirrored u", {{{1, 0}, {0, 0}, {0, 1}, {1, 1}}}, {-1, 0, 0}, -1},
        {"mirrored v", {{{0, 1}, {1, 1}, {1, 0}, {0, 0}}}, {1, 0, 0}, -1},
        {"u along y", {{{0, 0}, {0, -1}, {1, -1}, {1, 0}}}, {0, 1, 0}, 1},
        {"rotated", {{rotated(0, 0), rotated(1, 0), rotated(1, 1), rotated(0, 1)}}, {c, -s, 0}, 1},
        {"scaled", {{{0, 0}, {4, 0}, {4, 0.25f}, {0, 0.25f}}}, {1, 0, 0}, 1},
    };
    for (const Case& k : cases) {
        const std::vector<Frame> frames = korrin_frames(square(k.uv));
        for (size_t i = 0; i < frames.size(); ++i)
            expect_frame(frames[i], k.tangent, k.sign, std::string(k.name) + " corner " + std::to_string(i));
    }
}

TEST(TangentSpace, MirrorSeamKeepsTheTwoSidesApart) {
    // Two squares side by side; the right one mirrors u about the shared edge x = 1, so the
    // seam corners weld (same position, normal, UV) but differ in orientation.
    Soup s = square({{{0, 0}, {1, 0}, {1, 1}, {0, 1}}});
    const V3 p[4] = {{1, 0, 0}, {2, 0, 0}, {2, 1, 0}, {1, 1, 0}};
    const V2 t[4] = {{1, 0}, {0, 0}, {0, 1}, {1, 1}};
    s.add_triangle({p[0], p[1], p[2]}, {t[0], t[1], t[2]}, kUp);
    s.add_triangle({p[0], p[2], p[3]}, {t[0], t[2], t[3]}, kUp);
    const std::vector<Frame> frames = korrin_frames(s);
    for (int i = 0; i < 6; ++i) expect_frame(frames[i], {1, 0, 0}, 1, "left " + std::to_string(i));
    for (int i = 6; i < 12; ++i) expect_frame(frames[i], {-1, 0, 0}, -1, "right " + std::to_string(i));
}

TEST(TangentSpace, FoldedTrianglesAverageProjectedTangentsAtSharedNormals) {
    // A fold along the Y axis: A lies in z = 0, B in x = 0, and the UVs unfold it flat. The
    // corners on the fold share the bisecting normal, so both tangents (+X on A, +Z on B)
    // project to (1, 0, 1) / sqrt(2) there; the other corners keep their face's tangent.
    const float h = std::sqrt(0.5f);
    const V3 fold{-h, 0, h};
    Soup s;
    s.add_triangle({V3{0, 0, 0}, V3{0, 1, 0}, V3{-1, 0, 0}}, {V2{0, 0}, V2{0, 1}, V2{-1, 0}}, {fold, fold, kUp});
    s.add_triangle({V3{0, 0, 0}, V3{0, 0, 1}, V3{0, 1, 0}}, {V2{0, 0}, V2{1, 0}, V2{0, 1}}, {fold, V3{-1, 0, 0}, fold});
    const std::vector<Frame> frames = korrin_frames(s);
    const V3 bisector{h, 0, h};
    for (int i : {0, 1, 3, 5}) expect_frame(frames[i], bisector, 1, "fold corner " + std::to_string(i));
    expect_frame(frames[2], {1, 0, 0}, 1, "A outer corner");
    expect_frame(frames[4], {0, 0, 1}, 1, "B outer corner");
}

TEST(TangentSpace, DegenerateAndZeroUvAreaTrianglesBorrowFromTheirNeighbours) {
    const V2 uv[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    Soup s = square({uv[0], uv[1], uv[2], uv[3]});
    // Triangle 2: two equal positions; its corners at the square's corners (same normal and
    // UV) take the square's space, the lone corner elsewhere keeps the library default.
    s.add_triangle({V3{1, 0, 0}, V3{1, 1, 0}, V3{1, 1, 0}}, {uv[1], uv[2], uv[2]}, kUp);
    s.add_triangle({V3{5, 5, 0}, V3{5, 5, 0}, V3{6, 5, 0}}, {V2{0, 0}, V2{0, 0}, V2{1, 0}}, kUp);
    // Triangle 4: a proper triangle on the square's right edge whose UVs are collinear (zero
    // UV area): it joins the square's groups at the shared corners; its own corner belongs to
    // no group and keeps the default.
    s.add_triangle({V3{1, 0, 0}, V3{2, 0.5f, 0}, V3{1, 1, 0}}, {uv[1], V2{1, 0.5f}, uv[2]}, kUp);
    const std::vector<Frame> frames = korrin_frames(s);
    const V3 x{1, 0, 0};
    for (int i = 0; i < 6; ++i) expect_frame(frames[i], x, 1, "square " + std::to_string(i));
    for (int i = 6; i < 9; ++i) expect_frame(frames[i], x, 1, "degenerate on square " + std::to_string(i));
    for (int i = 9; i < 12; ++i) expect_frame(frames[i], x, -1, "degenerate alone " + std::to_string(i));
    expect_frame(frames[12], x, 1, "zero UV area, shared corner");
    expect_frame(frames[14], x, 1, "zero UV area, shared corner");
    expect_frame(frames[13], x, -1, "zero UV area, own corner");
}

TEST(TangentSpace, QuadFacesAndFacesOfOtherSizes) {
    Soup s;
    s.face_size = {4, 5, 4, 3};
    auto add = [&](V3 p, V2 t) {
        s.position.push_back(p);
        s.uv.push_back(t);
        s.normal.push_back(kUp);
    };
    // A planar quad.
    add({0, 0, 0}, {0, 0});
    add({1, 0, 0}, {1, 0});
    add({1, 1, 0}, {1, 1});
    add({0, 1, 0}, {0, 1});
    // A pentagon: skipped, no frames.
    for (int k = 0; k < 5; ++k) add({float(k), 3, 0}, {float(k), 0});
    // A triangle handed over as a quad (last two corners equal): the split puts the equal
    // corners in the degenerate half, and the last corner borrows the space of its twin.
    add({0, 0, 1}, {0, 0});
    add({1, 0, 1}, {1, 0});
    add({1, 1, 1}, {1, 1});
    add({1, 1, 1}, {1, 1});
    // A triangle mapped with u and v swapped: a mirror, +u along +Y.
    add({0, 0, 2}, {0, 0});
    add({1, 0, 2}, {0, 1});
    add({0, 1, 2}, {1, 0});
    const std::vector<Frame> frames = korrin_frames(s);
    for (int i = 0; i < 4; ++i) expect_frame(frames[i], {1, 0, 0}, 1, "quad " + std::to_string(i));
    for (int i = 4; i < 9; ++i) EXPECT_EQ(frames[i].calls, 0) << "pentagon corner " << i;
    for (int i = 9; i < 13; ++i) expect_frame(frames[i], {1, 0, 0}, 1, "quad with a degenerate half " + std::to_string(i));
    for (int i = 13; i < 16; ++i) expect_frame(frames[i], {0, 1, 0}, -1, "triangle " + std::to_string(i));
}

TEST(TangentSpace, QuadHalvesOfOppositeOrientationTakeTheLargerHalfs) {
    // The shorter UV diagonal (1-3) splits this quad into (0, 1, 3), UV area 0.5 and
    // orientation-preserving, and (1, 2, 3), UV area 1 and mirrored. The whole quad must take
    // the larger half's orientation, so every corner has sign -1.
    Soup s;
    s.face_size = {4};
    const V3 p[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    const V2 t[4] = {{0, 0}, {1, 0}, {1, 1}, {2, 0.5f}};
    for (int k = 0; k < 4; ++k) {
        s.position.push_back(p[k]);
        s.uv.push_back(t[k]);
        s.normal.push_back(kUp);
    }
    const std::vector<Frame> frames = korrin_frames(s);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(frames[i].calls, 1);
        EXPECT_EQ(frames[i].sign, -1.0f) << "corner " << i;
        EXPECT_NEAR(std::hypot(frames[i].tangent[0], frames[i].tangent[1]), 1.0f, 1e-6f) << "corner " << i;
    }
}

TEST(TangentSpace, RefusesWhatItCannotProcessWithoutSettingAnything) {
    Soup triangles = square({{{0, 0}, {1, 0}, {1, 1}, {0, 1}}});
    Soup pentagon;
    pentagon.face_size = {5};
    for (int k = 0; k < 5; ++k) {
        pentagon.position.push_back({float(k), float(k * k), 0});
        pentagon.uv.push_back({float(k), 0});
        pentagon.normal.push_back(kUp);
    }
    Soup empty;
    for (const Soup* soup : {&pentagon, &empty}) {
        bool ok = true;
        const std::vector<Frame> frames = korrin_frames(*soup, &ok);
        EXPECT_FALSE(ok);
        for (const Frame& f : frames) EXPECT_EQ(f.calls, 0);
    }

    SoupRun run{&triangles, {0, 3}, std::vector<Frame>(6)};
    kr::MikkTSpaceInterface in = soup_interface();
    in.m_getNormal = nullptr;
    const kr::MikkTSpaceContext context{&in, &run};
    EXPECT_FALSE(kr::genTangSpaceDefault(&context));
    for (const Frame& f : run.frames) EXPECT_EQ(f.calls, 0);
    EXPECT_FALSE(kr::genTangSpaceDefault(nullptr));
}

// A flat fan around the origin whose UVs wind twice around the apex's UV: triangle j + k/2 is
// triangle j with negated positions and the same UVs, so its tangent is exactly opposite while
// its orientation is the same. All triangles share the apex corner and one group.
Soup double_winding_fan(int k, V3 offset = {0, 0, 0}) {
    Soup s;
    std::vector<V3> ring(k);
    std::vector<V2> ring_uv(k);
    for (int j = 0; j < k / 2; ++j) {
        const double a = 2 * M_PI * j / k;
        ring[j] = {float(std::cos(a)), float(std::sin(a)), 0};
        ring[j + k / 2] = {-ring[j][0], -ring[j][1], 0};
        ring_uv[j] = {0.5f + 0.25f * float(std::cos(2 * a)), 0.5f + 0.25f * float(std::sin(2 * a))};
        ring_uv[j + k / 2] = ring_uv[j];
    }
    auto at = [&](V3 p) { return V3{p[0] + offset[0], p[1] + offset[1], p[2] + offset[2]}; };
    for (int j = 0; j < k; ++j) {
        const int n = (j + 1) % k;
        s.add_triangle({at({0, 0, 0}), at(ring[j]), at(ring[n])}, {V2{0.5f, 0.5f}, ring_uv[j], ring_uv[n]}, kUp);
    }
    return s;
}

TEST(TangentSpace, OpposedTangentsAroundOneVertexGetSeparateSpaces) {
    // Were the whole fan one subgroup, the apex tangents would cancel to zero. Each triangle
    // must instead leave out its opposite and keep a unit tangent in the plane, different
    // from its opposite's. 8 triangles take the pairwise path, 64 the binned one.
    for (int k : {8, 64}) {
        const std::vector<Frame> frames = korrin_frames(double_winding_fan(k));
        for (int j = 0; j < k / 2; ++j) {
            const Frame& a = frames[3 * j];
            const Frame& b = frames[3 * (j + k / 2)];
            const float len = std::sqrt(a.tangent[0] * a.tangent[0] + a.tangent[1] * a.tangent[1]);
            EXPECT_NEAR(len, 1.0f, 1e-5f) << k << " triangle " << j;
            EXPECT_EQ(a.tangent[2], 0.0f);
            EXPECT_NE(a.tangent, b.tangent) << k << " triangle " << j;
            EXPECT_EQ(a.sign, 1.0f);
        }
    }
}

// ---- Random meshes -------------------------------------------------------------------------

float dot(V3 a, V3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

V3 normalized(V3 v) {
    const float l = std::sqrt(dot(v, v));
    return l > 0 ? V3{v[0] / l, v[1] / l, v[2] / l} : V3{0, 0, 1};
}

// A bumpy height field with smooth normals and a UV layout of three islands: plain, mirrored
// in u (a mirror seam in the middle column) and rotated, with jittered UVs. Every triangle is
// proper and every edge manifold, so the frames must not depend on face or corner order.
Soup bumpy_sheet(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> bump(-0.15f, 0.15f), jitter(-0.01f, 0.01f);
    const int verts = n + 1;
    std::vector<V3> p(verts * verts);
    std::vector<V2> t(verts * verts);
    for (int y = 0; y < verts; ++y)
        for (int x = 0; x < verts; ++x) {
            const float fx = float(x) / n, fy = float(y) / n;
            p[y * verts + x] = {fx, fy, bump(rng)};
            const float u = fx < 0.5f ? fx : 1.0f - fx;  // mirrored right half
            t[y * verts + x] = {u + jitter(rng), fy < 0.5f ? fy + jitter(rng) : 2.0f - fy};
        }
    std::vector<V3> normal(p.size(), V3{0, 0, 0});
    std::vector<std::array<int, 3>> tris;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const int a = y * verts + x, b = a + 1, c = a + verts + 1, d = a + verts;
            tris.push_back({a, b, c});
            tris.push_back({a, c, d});
        }
    for (const auto& tri : tris) {
        const V3 &p0 = p[tri[0]], &p1 = p[tri[1]], &p2 = p[tri[2]];
        const V3 e1{p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]}, e2{p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
        const V3 fn{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        for (int k : tri)
            for (int c = 0; c < 3; ++c) normal[k][c] += fn[c];
    }
    for (V3& v : normal) v = normalized(v);
    Soup s;
    for (const auto& tri : tris)
        s.add_triangle({p[tri[0]], p[tri[1]], p[tri[2]]}, {t[tri[0]], t[tri[1]], t[tri[2]]},
                       {normal[tri[0]], normal[tri[1]], normal[tri[2]]});
    return s;
}

TEST(TangentSpace, FramesDoNotDependOnFaceOrCornerOrder) {
    for (unsigned seed : {1u, 2u, 3u}) {
        const Soup base = bumpy_sheet(12, seed);
        const std::vector<Frame> expected = korrin_frames(base);

        std::mt19937 rng(seed * 7919u);
        const int faces = base.faces();
        std::vector<int> order(faces);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<int> rotation(faces);
        Soup shuffled;
        for (int f : order) {
            rotation[f] = static_cast<int>(rng() % 3);
            for (int k = 0; k < 3; ++k) {
                const int from = 3 * f + (k + rotation[f]) % 3;
                shuffled.position.push_back(base.position[from]);
                shuffled.normal.push_back(base.normal[from]);
                shuffled.uv.push_back(base.uv[from]);
            }
        }
        const std::vector<Frame> got = korrin_frames(shuffled);
        int differing = 0;
        for (int i = 0; i < faces; ++i) {
            const int f = order[i];
            for (int k = 0; k < 3; ++k) {
                const Frame& a = got[3 * i + k];
                const Frame& b = expected[3 * f + (k + rotation[f]) % 3];
                bool same = a.sign == b.sign;
                for (int c = 0; c < 3; ++c) same = same && std::fabs(a.tangent[c] - b.tangent[c]) <= 1e-5f;
                differing += same ? 0 : 1;
            }
        }
        EXPECT_EQ(differing, 0) << "seed " << seed;
    }
}

TEST(TangentSpace, TangentsAreUnitAndOrthogonalToTheirNormals) {
    const Soup s = bumpy_sheet(16, 11);
    const std::vector<Frame> frames = korrin_frames(s);
    int bad = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const float len = std::sqrt(dot(frames[i].tangent, frames[i].tangent));
        const float along_normal = dot(frames[i].tangent, s.normal[i]);
        if (std::fabs(len - 1) > 1e-5f || std::fabs(along_normal) > 1e-5f || std::fabs(frames[i].sign) != 1) ++bad;
    }
    EXPECT_EQ(bad, 0);
}

// ---- Cross-check against the MikkTSpace reference built to WebAssembly ---------------------

// A minimal OBJ reader for the test meshes: positions, UVs, normals and faces (fan-split).
// Faces without UVs are left out; without normals, smooth normals per position are made.
Soup read_obj_soup(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::vector<V3> v, vn;
    std::vector<V2> vt;
    struct Ref {
        int v, t, n;
    };
    std::vector<std::array<Ref, 3>> tris;
    std::string line;
    auto resolve = [](long i, size_t count) { return static_cast<int>(i < 0 ? long(count) + i : i - 1); };
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string tag;
        ls >> tag;
        if (tag == "v") {
            V3 p{};
            ls >> p[0] >> p[1] >> p[2];
            v.push_back(p);
        } else if (tag == "vt") {
            V2 t{};
            ls >> t[0] >> t[1];
            vt.push_back(t);
        } else if (tag == "vn") {
            V3 n{};
            ls >> n[0] >> n[1] >> n[2];
            vn.push_back(normalized(n));
        } else if (tag == "f") {
            std::vector<Ref> face;
            std::string token;
            bool has_uv = true;
            while (ls >> token) {
                Ref r{-1, -1, -1};
                long a = 0, b = 0, c = 0;
                if (std::sscanf(token.c_str(), "%ld/%ld/%ld", &a, &b, &c) == 3) {
                    r = {resolve(a, v.size()), resolve(b, vt.size()), resolve(c, vn.size())};
                } else if (std::sscanf(token.c_str(), "%ld//%ld", &a, &c) == 2) {
                    r = {resolve(a, v.size()), -1, resolve(c, vn.size())};
                } else if (std::sscanf(token.c_str(), "%ld/%ld", &a, &b) == 2) {
                    r = {resolve(a, v.size()), resolve(b, vt.size()), -1};
                } else if (std::sscanf(token.c_str(), "%ld", &a) == 1) {
                    r = {resolve(a, v.size()), -1, -1};
                }
                has_uv = has_uv && r.t >= 0;
                face.push_back(r);
            }
            if (!has_uv) continue;
            for (size_t k = 2; k < face.size(); ++k) tris.push_back({face[0], face[k - 1], face[k]});
        }
    }
    std::vector<V3> smooth(v.size(), V3{0, 0, 0});
    for (const auto& tri : tris) {
        const V3 &p0 = v[tri[0].v], &p1 = v[tri[1].v], &p2 = v[tri[2].v];
        const V3 e1{p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]}, e2{p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
        const V3 fn{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        for (const Ref& r : tri)
            for (int c = 0; c < 3; ++c) smooth[r.v][c] += fn[c];
    }
    for (V3& n : smooth) n = normalized(n);
    Soup s;
    for (const auto& tri : tris) {
        std::array<V3, 3> p, n;
        std::array<V2, 3> t;
        for (int k = 0; k < 3; ++k) {
            p[k] = v[tri[k].v];
            t[k] = vt[tri[k].t];
            n[k] = tri[k].n >= 0 ? vn[tri[k].n] : smooth[tri[k].v];
        }
        s.add_triangle(p, t, n);
    }
    return s;
}

struct Named {
    std::string name;
    Soup soup;
};

// Runs the reference on every mesh in one node process; empty when it could not run.
std::vector<std::vector<Frame>> oracle_frames(const std::vector<Named>& meshes) {
    static int counter = 0;
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    const std::string stem = "korrin-mikk-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    const std::filesystem::path input = dir / (stem + ".in"), output = dir / (stem + ".out");
    size_t corners = 0;
    {
        std::ofstream out(input, std::ios::binary);
        for (const Named& m : meshes) {
            const Soup& soup = m.soup;
            const uint32_t n = static_cast<uint32_t>(soup.faces());
            out.write(reinterpret_cast<const char*>(&n), 4);
            out.write(reinterpret_cast<const char*>(soup.position.data()), soup.position.size() * sizeof(V3));
            out.write(reinterpret_cast<const char*>(soup.normal.data()), soup.normal.size() * sizeof(V3));
            out.write(reinterpret_cast<const char*>(soup.uv.data()), soup.uv.size() * sizeof(V2));
            corners += soup.position.size();
        }
    }
    const std::string script = std::string(KORRIN_SOURCE_DIR) + "/tests/oracles/mikktspace_oracle.mjs";
    const std::string command = "node \"" + script + "\" \"" + input.string() + "\" \"" + output.string() + "\"";
    const int status = std::system(command.c_str());
    std::vector<float> values(corners * 4);
    std::ifstream in(output, std::ios::binary);
    const bool read = status == 0 && in.read(reinterpret_cast<char*>(values.data()), values.size() * sizeof(float)) &&
                      in.peek() == std::ifstream::traits_type::eof();
    in.close();
    std::filesystem::remove(input);
    std::filesystem::remove(output);
    EXPECT_TRUE(read) << "the mikktspace oracle did not run (" << command
                      << "); node comes from scripts/install-deps.sh, tests/oracles/node_modules from "
                         "scripts/install-test-oracles.sh";
    if (!read) return {};
    std::vector<std::vector<Frame>> frames;
    size_t at = 0;
    for (const Named& m : meshes) {
        frames.emplace_back();
        for (size_t i = 0; i < m.soup.position.size(); ++i, at += 4)
            frames.back().push_back(Frame{{values[at], values[at + 1], values[at + 2]}, values[at + 3], 1});
    }
    return frames;
}

void expect_matches_reference(const std::vector<Named>& meshes) {
    const std::vector<std::vector<Frame>> reference = oracle_frames(meshes);
    if (reference.size() != meshes.size()) return;
    for (size_t m = 0; m < meshes.size(); ++m) {
        ASSERT_GT(meshes[m].soup.faces(), 0) << meshes[m].name;
        const std::vector<Frame> ours = korrin_frames(meshes[m].soup);
        int mismatches = 0;
        std::string first;
        for (size_t i = 0; i < ours.size(); ++i) {
            const Frame& r = reference[m][i];
            bool same = ours[i].sign == r.sign;
            for (int c = 0; c < 3; ++c) same = same && std::fabs(ours[i].tangent[c] - r.tangent[c]) <= 1e-6f;
            if (same) continue;
            if (mismatches++ == 0) {
                std::ostringstream text;
                text << "corner " << i << ": korrin (" << ours[i].tangent[0] << ", " << ours[i].tangent[1] << ", "
                     << ours[i].tangent[2] << ", " << ours[i].sign << ") reference (" << r.tangent[0] << ", "
                     << r.tangent[1] << ", " << r.tangent[2] << ", " << r.sign << ")";
                first = text.str();
            }
        }
        EXPECT_EQ(mismatches, 0) << meshes[m].name << " (" << ours.size() << " corners), first: " << first;
    }
}

TEST(TangentSpaceReference, SampleMeshes) {
    const std::string dir = "/usr/share/assimp/models/OBJ/";
    // spider: UVs and normals with seams; regr01: only some faces have UVs, smooth normals made
    // here; WusonOBJ: a single UV for every corner, so no triangle has a usable mapping.
    std::vector<Named> meshes;
    for (const char* name : {"spider.obj", "regr01.obj", "WusonOBJ.obj"}) {
        ASSERT_TRUE(std::filesystem::exists(dir + name)) << dir + name << " comes with assimp-testmodels";
        meshes.push_back({name, read_obj_soup(dir + name)});
    }
    expect_matches_reference(meshes);
}

// Everything the reference treats specially, in one soup: mirrored islands and seams, folds,
// a fan whose tangents oppose around one vertex, a non-manifold edge, degenerate triangles and
// zero-UV-area triangles.
Soup awkward_mesh() {
    Soup s = bumpy_sheet(20, 5);
    for (int k : {8, 64}) {
        const Soup fan = double_winding_fan(k, {float(k), 3, 0});
        s.position.insert(s.position.end(), fan.position.begin(), fan.position.end());
        s.normal.insert(s.normal.end(), fan.normal.begin(), fan.normal.end());
        s.uv.insert(s.uv.end(), fan.uv.begin(), fan.uv.end());
    }
    // Three triangles on one edge, with the same UVs along it.
    const V3 a{0, 0, 5}, b{1, 0, 5};
    s.add_triangle({a, b, V3{0.5f, 1, 5}}, {V2{0, 0}, V2{1, 0}, V2{0.5f, 1}}, kUp);
    s.add_triangle({b, a, V3{0.5f, -1, 5}}, {V2{1, 0}, V2{0, 0}, V2{0.5f, -1}}, kUp);
    s.add_triangle({b, a, V3{0.5f, 0, 6}}, {V2{1, 0}, V2{0, 0}, V2{0.5f, 1}}, kUp);
    s.add_triangle({a, b, V3{0.5f, 0, 4}}, {V2{0, 0}, V2{1, 0}, V2{0.5f, 2}}, kUp);
    // Degenerate triangles on sheet corners and on their own; zero UV area next to the sheet.
    const Soup sheet = bumpy_sheet(20, 5);
    for (int i = 0; i < 40; i += 7) {
        const V3 p = sheet.position[i], q = sheet.position[i + 1];
        s.add_triangle({p, q, q}, {sheet.uv[i], sheet.uv[i + 1], sheet.uv[i + 1]},
                       {sheet.normal[i], sheet.normal[i + 1], sheet.normal[i + 1]});
        s.add_triangle({p, V3{p[0], p[1], p[2] + 1}, V3{p[0] + 1, p[1], p[2]}}, {sheet.uv[i], sheet.uv[i], sheet.uv[i]},
                       {sheet.normal[i], kUp, kUp});
    }
    s.add_triangle({V3{9, 9, 9}, V3{9, 9, 9}, V3{9, 9, 9}}, {V2{0, 0}, V2{1, 0}, V2{0, 1}}, kUp);
    return s;
}

// A closed, welded octahedron (subdivided or not) with random UVs, shuffled faces and rotated
// corners. Which edges pair up can depend on the order the reference's edge sort leaves
// equal keys in, so these catch any departure from that sort.
Soup closed_octahedron(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<V3> v = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    std::vector<std::array<int, 3>> tris = {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4},
                                            {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}};
    if (seed % 2 == 1) {
        auto midpoint = [&](int a, int b) {
            const V3 m{(v[a][0] + v[b][0]) / 2, (v[a][1] + v[b][1]) / 2, (v[a][2] + v[b][2]) / 2};
            const auto it = std::find(v.begin(), v.end(), m);
            if (it != v.end()) return static_cast<int>(it - v.begin());
            v.push_back(m);
            return static_cast<int>(v.size()) - 1;
        };
        std::vector<std::array<int, 3>> finer;
        for (const auto& t : tris) {
            const int a = midpoint(t[0], t[1]), b = midpoint(t[1], t[2]), c = midpoint(t[2], t[0]);
            finer.insert(finer.end(), {{t[0], a, c}, {a, t[1], b}, {c, b, t[2]}, {a, b, c}});
        }
        tris = finer;
    }
    std::uniform_real_distribution<float> unit(0, 1);
    std::vector<V2> uv(v.size());
    for (V2& t : uv) t = {unit(rng), unit(rng)};
    std::shuffle(tris.begin(), tris.end(), rng);
    Soup s;
    for (const auto& t : tris) {
        const int r = static_cast<int>(rng() % 3);
        const int a = t[r], b = t[(r + 1) % 3], c = t[(r + 2) % 3];
        s.add_triangle({v[a], v[b], v[c]}, {uv[a], uv[b], uv[c]}, {normalized(v[a]), normalized(v[b]), normalized(v[c])});
    }
    return s;
}

// Dozens of triangles on one edge, in both windings and a shuffled order, each with a third
// corner of its own, and one triangle repeated exactly: which of them become neighbours (and so
// share a tangent space) follows the reference's walk through each run of equal edges.
Soup repeated_corners(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.1f, 1);
    const V3 a{0, 0, 0}, b{1, 0, 0};
    const V2 ta{0, 0}, tb{1, 0.3f};  // a slanted edge in UV: each third corner turns the tangent
    std::vector<int> kinds;
    kinds.insert(kinds.end(), 40, 0);
    kinds.insert(kinds.end(), 25, 1);
    kinds.insert(kinds.end(), 30, 2);
    std::shuffle(kinds.begin(), kinds.end(), rng);
    Soup s;
    for (const int kind : kinds) {
        const float x = unit(rng), y = unit(rng), z = unit(rng) - 0.5f, u = unit(rng), v = unit(rng);
        if (kind == 0) s.add_triangle({a, b, V3{x, y, z}}, {ta, tb, V2{u, v}}, kUp);
        if (kind == 1) s.add_triangle({b, a, V3{x, -y, z}}, {tb, ta, V2{u, -v}}, kUp);
        if (kind == 2) s.add_triangle({a, b, V3{0.5f, 1, 0}}, {ta, tb, V2{0.25f, 1}}, kUp);
    }
    return s;
}

TEST(TangentSpaceReference, GeneratedMeshes) {
    std::vector<Named> meshes{{"awkward mesh", awkward_mesh()}};
    for (unsigned seed = 1; seed <= 4; ++seed)
        meshes.push_back({"repeated corners " + std::to_string(seed), repeated_corners(seed)});
    for (unsigned seed = 1; seed <= 64; ++seed)
        meshes.push_back({"closed octahedron " + std::to_string(seed), closed_octahedron(seed)});
    expect_matches_reference(meshes);
}

}  // namespace
