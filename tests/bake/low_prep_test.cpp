/*
 * Checks how the low mesh is prepared for a normal bake: the tangent frame of each triangle
 * corner, the optional tables of snapped UVs and averaged normals, the raster, and matches() and
 * the fingerprint, which tell whether a finished preparation still fits. Most tests start from
 * three_quads(), whose frames are known in advance, change one thing and build a LowPrep again.
 * Corner data is laid out flat, with corner k of triangle t at 3 * t + k. The closing tests cover
 * the hash functions and vector helpers on their own.
 */
#include "bake/low_prep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/error.h"
#include "mesh/mesh_utils.h"

namespace kr {
namespace {

// Three unit quads side by side in the plane z = 0, two triangles each, one object each:
//   quad a: u along +x, v along +y        (tangent +x, sign +1)
//   quad b: u along +y, v along -x        (tangent +y, sign +1)
//   quad c: u along -x, v along +y        (tangent -x, sign -1: mirrored)
// Quad a carries a slightly different stored normal at each corner.
Mesh three_quads() {
    Mesh m;
    m.objects = {"a", "b", "c"};
    // Each quad fills its own quarter of the UV square: a has u and v below 0.5, b has both above,
    // and c has u above and v below. The triangles do not overlap in the map, so a sampled texel
    // names one of them.
    auto uv_a = [](float x, float y) { return Vec2d{0.5 * x, 0.5 * y}; };
    auto uv_b = [](float x, float y) { return Vec2d{0.5 + 0.5 * y, 1.0 - 0.5 * (x - 2)}; };
    auto uv_c = [](float x, float y) { return Vec2d{1.0 - 0.5 * (x - 4), 0.5 * y}; };
    const std::function<Vec2d(float, float)> uv_of[3] = {uv_a, uv_b, uv_c};
    // (0.1, 0, 1) has length sqrt(1.01), so scaling by l gives the four tilted normals unit
    // length.
    const float t = 0.1f, l = 1.0f / std::sqrt(1.01f);
    m.normals = {{t * l, 0, l}, {0, t * l, l}, {-t * l, 0, l}, {0, -t * l, l}};
    for (uint32_t q = 0; q < 3; ++q) {
        const float x0 = 2.0f * q;
        const Vec3f corners[4] = {{x0, 0, 0}, {x0 + 1, 0, 0}, {x0 + 1, 1, 0}, {x0, 1, 0}};
        const uint32_t base = static_cast<uint32_t>(m.positions.size());
        for (const Vec3f& p : corners) {
            m.positions.push_back(p);
            m.uvs.push_back(uv_of[q](p.x, p.y));
        }
        constexpr int kTriangles[2][3] = {{0, 1, 2}, {0, 2, 3}};
        for (const auto& tri : kTriangles) {
            Triangle t3;
            for (int k = 0; k < 3; ++k) {
                t3.corners[k].position = base + tri[k];
                t3.corners[k].uv = static_cast<int32_t>(base + tri[k]);
                // The corner number doubles as the index of the stored normal. -1 marks a corner
                // without one, which then takes the face normal.
                t3.corners[k].normal = q == 0 ? tri[k] : -1;
            }
            t3.object = q;
            m.triangles.push_back(t3);
        }
    }
    return m;
}

NormalBakeSettings small_settings() {
    NormalBakeSettings s;
    s.width = 16;
    s.height = 16;
    s.threads = 2;
    return s;
}

// Returns the message of the Error that f throws, or "no error", so that a call that fails to
// throw shows up as a text mismatch. Other exception types pass through and fail the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "no error";
}

float dot(const Vec3f& a, const Vec3f& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

TEST(LowPrep, FramesLandOnTheirCorners) {
    const Mesh m = three_quads();
    const LowPrep prep(m, {}, small_settings());
    const std::vector<CornerFrame>& frames = prep.corner_frames();
    // Six triangles have three corners each. Quads b and c store no normals, but their triangles
    // have an area and so a face normal, which is why no corner counts as missing.
    ASSERT_EQ(frames.size(), 18u);
    EXPECT_EQ(prep.corners_without_normal(), 0u);
    const Vec3f tangents[3] = {{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}};
    const float signs[3] = {1, 1, -1};
    for (size_t t = 0; t < 6; ++t) {
        for (int k = 0; k < 3; ++k) {
            const CornerFrame& f = frames[3 * t + k];
            const size_t quad = t / 2;
            SCOPED_TRACE("triangle " + std::to_string(t) + " corner " + std::to_string(k));
            if (quad == 0) {
                const Vec3f& stored = m.normals[m.triangles[t].corners[k].normal];
                EXPECT_EQ(f.normal.x, stored.x);
                EXPECT_EQ(f.normal.y, stored.y);
                EXPECT_EQ(f.normal.z, stored.z);
            } else {
                EXPECT_EQ(f.normal.z, 1.0f);
            }
            // The generator orthogonalises against this very corner's normal.
            EXPECT_NEAR(dot(f.tangent, f.normal), 0.0f, 1e-5f);
            // The stored normals of quad a tilt by 0.1, so its tangents lean too and reach only
            // about 0.995 here. Orthogonalising against the wrong corner would fail the check
            // above: the tangent of corner 0 against the normal of corner 2 gives about -0.2.
            EXPECT_GT(dot(f.tangent, tangents[quad]), 0.99f);
            EXPECT_EQ(f.sign, signs[quad]);
            // The bitangent points where v grows.
            const std::array<double, 3> b = bitangent(f);
            // The bitangent is sign * cross(normal, tangent). For quad c the cross product of +z
            // and -x is -y, and the sign of -1 turns it to +y; without the sign the mirrored quad
            // would point against its v.
            const double expected_b[3][3] = {{0, 1, 0}, {-1, 0, 0}, {0, 1, 0}};
            EXPECT_GT(b[0] * expected_b[quad][0] + b[1] * expected_b[quad][1] +
                          b[2] * expected_b[quad][2],
                      0.99);
        }
    }
}

TEST(LowPrep, CornersWithoutAnyNormal) {
    Mesh m = three_quads();
    // Triangle 2 collapses onto a line: no face normal. Corner 0 keeps a stored normal.
    m.positions.push_back({2, 0, 0});
    // Points are appended instead of moving the old ones, because triangle 3 shares two corners of
    // the quad with triangle 2 and must keep its area.
    m.positions.push_back({2.5f, 0, 0});
    m.triangles[2].corners[1].position = static_cast<uint32_t>(m.positions.size() - 2);
    m.triangles[2].corners[2].position = static_cast<uint32_t>(m.positions.size() - 1);
    m.triangles[2].corners[0].normal = 1;
    uint64_t missing = 99;
    const std::vector<CornerFrame> frames = compute_corner_tangents(m, missing);
    EXPECT_EQ(missing, 2u);
    EXPECT_EQ(frames[6].normal.y, m.normals[1].y);
    // These are corners 1 and 2 of triangle 2, at 3 * 2 + 1 and 3 * 2 + 2. With neither a stored
    // nor a face normal they fall back to +z and are counted as missing.
    for (int k : {7, 8}) {
        EXPECT_EQ(frames[k].normal.x, 0.0f);
        EXPECT_EQ(frames[k].normal.y, 0.0f);
        EXPECT_EQ(frames[k].normal.z, 1.0f);
    }
    // A proper triangle without stored normals takes its face normal and is not counted.
    EXPECT_EQ(frames[9].normal.z, 1.0f);
    EXPECT_EQ(LowPrep(m, {}, small_settings()).corners_without_normal(), 2u);
}

TEST(LowPrep, ConstructionErrors) {
    Mesh no_uv = three_quads();
    no_uv.triangles[3].corners[1].uv = -1;
    const Mesh m = three_quads();
    NormalBakeSettings tile = small_settings();
    tile.uv_tile = 1002;
    NormalBakeSettings bad_aa = small_settings();
    bad_aa.aa = 3;
    NormalBakeSettings bad_skip = small_settings();
    bad_skip.skip_triangles = {6};
    // A null settings pointer means small_settings() unchanged. Name groups of the low mesh go by
    // object, so two entries for three objects are refused. Triangles run from 0 to 5, which makes
    // 6 the first index out of range for the skip list.
    struct Case {
        const Mesh* mesh;
        std::vector<int32_t> groups;
        const NormalBakeSettings* settings;
        const char* message;
    } cases[] = {
        {&no_uv, {}, nullptr, "low mesh triangle 3 has no UV coordinates"},
        {&m, {}, &tile, "--uv-tile and the UDIM tile differ"},
        {&m, {}, &bad_aa, "antialiasing must be 1, 2, 4 or 8 sub-samples per side"},
        {&m, {0, 1}, nullptr, "name groups do not match the objects of the low mesh"},
        {&m, {}, &bad_skip, "a skipped raster triangle is not in the low mesh"},
    };
    const NormalBakeSettings plain = small_settings();
    for (const Case& c : cases)
        EXPECT_EQ(error_of([&] { LowPrep(*c.mesh, c.groups, c.settings ? *c.settings : plain); }),
                  c.message);
    uint64_t missing = 0;
    EXPECT_EQ(error_of([&] { compute_corner_tangents(no_uv, missing); }),
              "low mesh triangle 3 has no UV coordinates");
    // The same UV tile is accepted once the UDIM tile carries the same number.
    tile.udim = 1002;
    EXPECT_EQ(LowPrep(m, {}, tile).uv_tile(), 1002u);
}

TEST(LowPrep, TablesFollowTheSettings) {
    const Mesh m = three_quads();
    NormalBakeSettings s = small_settings();
    // Snapped tables hold two numbers for each of the 18 corners, averaged normals one entry per
    // corner. At aa = 1 the per-texel table stays empty, as snapped_aa() then already equals
    // snapped_corners(1, 1). With snap_bits = -1 neither snapped table is filled.
    struct Case {
        int32_t aa, snap_bits;
        uint8_t average;
        size_t aa_size, texel_size, averaged_size;
    } cases[] = {
        {1, 8, 1, 36, 0, 18},
        {4, 8, 0, 36, 36, 0},
        {4, -1, 1, 0, 0, 18},
    };
    for (const Case& c : cases) {
        s.aa = c.aa;
        s.uv_snap_bits = c.snap_bits;
        s.average_normals = c.average;
        const LowPrep prep(m, {}, s);
        EXPECT_EQ(prep.snapped_aa().size(), c.aa_size);
        EXPECT_EQ(prep.snapped_texel().size(), c.texel_size);
        EXPECT_EQ(prep.averaged_normals().size(), c.averaged_size);
        if (c.aa_size != 0) {
            EXPECT_EQ(prep.snapped_aa(), prep.raster().snapped_corners(c.aa, 1));
        }
        if (c.texel_size != 0) {
            EXPECT_EQ(prep.snapped_texel(), prep.raster().snapped_corners(1, 1));
        }
        if (c.averaged_size != 0) {
            const std::vector<Vec3f> expected = smooth_normals(m);
            for (size_t i = 0; i < expected.size(); ++i)
                EXPECT_EQ(prep.averaged_normals()[i].x, expected[i].x);
        }
    }
}

TEST(LowPrep, RasterFollowsUdimAndFilter) {
    Mesh m = three_quads();
    for (Vec2d& uv : m.uvs) uv.v += 1.0;  // the whole layout moves to tile 1011
    NormalBakeSettings s = small_settings();
    // UDIM numbers are 1001 + column + 10 * row, so 1011 is column 0 and row 1, which gives the
    // tile_v of 1 checked below.
    s.udim = 1011;
    s.skip_triangles = {1};
    const LowPrep prep(m, {}, s);
    EXPECT_EQ(prep.rasterised_triangles(), 5u);
    // Texel (2, 14) lies in quad a's lower-right triangle 0, near the map's bottom-left.
    EXPECT_EQ(prep.raster().sample(2, 14, 1).tri, 0);
    EXPECT_EQ(prep.raster().view().tile_v, 1u);
    // Texel (1, 9) lies in triangle 1, which the skip list leaves out.
    EXPECT_EQ(prep.raster().sample(1, 9, 1).tri, -1);
    // Rows count from the top: the centre of texel (1, 9) is at u = 1.5 / 16 = 0.094 and v = 1 -
    // 9.5 / 16 = 0.406 within the tile. On quad a that is x = 0.19, y = 0.81, above the diagonal
    // and so in triangle 1.
    EXPECT_EQ(LowPrep(m, {}, [&] { auto t = s; t.skip_triangles.clear(); return t; }())
                  .raster().sample(1, 9, 1).tri, 1);
    s.skip_triangles.clear();
    EXPECT_EQ(LowPrep(m, {}, s).rasterised_triangles(), 6u);
}

using Tweak = std::function<void(Mesh&, std::vector<int32_t>&, NormalBakeSettings&)>;

// One change to the inputs of a preparation and its expected effect. The test hands tweak fresh
// copies, so rows do not build on each other.
struct Variant {
    const char* what;
    Tweak tweak;
    bool same_prep;  // matches() and the fingerprint both stay the same
};

const std::vector<Variant>& variants() {
    // A row marked true changes nothing the preparation depends on, so a finished one can be used
    // again; a row marked false calls for a new one. The static list is built once and keeps one
    // address, which the test needs to tell the two lists apart.
    static const std::vector<Variant> list = {
        {"front", [](Mesh&, auto&, NormalBakeSettings& s) { s.front = 0.5f; }, true},
        {"rear", [](Mesh&, auto&, NormalBakeSettings& s) { s.rear = 0.5f; }, true},
        {"threads", [](Mesh&, auto&, NormalBakeSettings& s) { s.threads = 7; }, true},
        {"relative scale", [](Mesh&, auto&, NormalBakeSettings& s) { s.relative_scale = 0; }, true},
        {"back faces", [](Mesh&, auto&, NormalBakeSettings& s) { s.ignore_backface = 0; }, true},
        {"normal format", [](Mesh&, auto&, NormalBakeSettings& s) { s.normal_format = 1; }, true},
        {"band samples", [](Mesh&, auto&, NormalBakeSettings& s) { s.band_samples = 9; }, true},
        {"width", [](Mesh&, auto&, NormalBakeSettings& s) { s.width = 32; }, false},
        {"height", [](Mesh&, auto&, NormalBakeSettings& s) { s.height = 8; }, false},
        {"udim", [](Mesh&, auto&, NormalBakeSettings& s) { s.udim = 1002; }, false},
        {"aa", [](Mesh&, auto&, NormalBakeSettings& s) { s.aa = 2; }, false},
        {"snap bits", [](Mesh&, auto&, NormalBakeSettings& s) { s.uv_snap_bits = 4; }, false},
        {"snap unit", [](Mesh&, auto&, NormalBakeSettings& s) { s.uv_snap_unit = 1; }, false},
        {"average", [](Mesh&, auto&, NormalBakeSettings& s) { s.average_normals = 0; }, false},
        {"tangent space", [](Mesh&, auto&, NormalBakeSettings& s) { s.tangent_space = 1; }, false},
        {"uv tile", [](Mesh&, auto&, NormalBakeSettings& s) { s.uv_tile = 1001; }, false},
        {"skip list", [](Mesh&, auto&, NormalBakeSettings& s) { s.skip_triangles = {4}; }, false},
        {"raster material",
         [](Mesh& m, auto&, NormalBakeSettings& s) {
             // Selecting by material takes a name, an index for each of the six triangles and the
             // setting. matches() is given only the setting, which alone must make it answer
             // false.
             m.materials = {"m"};
             m.triangle_materials.assign(6, 0);
             s.raster_materials = {"m"};
         },
         false},
    };
    return list;
}

const std::vector<Variant>& mesh_variants() {
    // Even tiny changes have to show: 1e-9 added to u = 0.5 survives in a double but would vanish
    // in a float, so the fingerprint must take UVs at full precision.
    static const std::vector<Variant> list = {
        {"position", [](Mesh& m, auto&, auto&) { m.positions[5].z = 1e-6f; }, false},
        {"uv", [](Mesh& m, auto&, auto&) { m.uvs[2].u += 1e-9; }, false},
        {"normal", [](Mesh& m, auto&, auto&) { m.normals[0].z = 1.0f; }, false},
        {"corner", [](Mesh& m, auto&, auto&) { m.triangles[1].corners[0].normal = -1; }, false},
        {"object index", [](Mesh& m, auto&, auto&) { m.triangles[4].object = 1; }, false},
        {"object name", [](Mesh& m, auto&, auto&) { m.objects[2] = "C"; }, false},
        {"groups", [](Mesh&, std::vector<int32_t>& g, auto&) { g = {0, 1, 0}; }, false},
    };
    return list;
}

TEST(LowPrep, MatchesAndFingerprintFollowWhatThePreparationDependsOn) {
    const Mesh base_mesh = three_quads();
    const std::vector<int32_t> base_groups = {0, 1, 2};
    const NormalBakeSettings base = small_settings();
    const LowPrep prep(base_mesh, base_groups, base);
    EXPECT_TRUE(prep.matches(base));
    EXPECT_EQ(LowPrep(base_mesh, base_groups, base).fingerprint(), prep.fingerprint());

    for (const auto* list : {&variants(), &mesh_variants()}) {
        for (const Variant& v : *list) {
            Mesh mesh = base_mesh;
            std::vector<int32_t> groups = base_groups;
            NormalBakeSettings s = base;
            v.tweak(mesh, groups, s);
            const LowPrep other(mesh, groups, s);
            EXPECT_EQ(other.fingerprint() == prep.fingerprint(), v.same_prep) << v.what;
            // matches() takes settings alone and cannot notice a changed mesh or group list, so
            // the rows of mesh_variants() test only the fingerprint.
            if (list == &variants()) {
                EXPECT_EQ(prep.matches(s), v.same_prep) << v.what;
            }
        }
    }
    // The same skip list grown by one entry no longer matches.
    NormalBakeSettings skip = base;
    skip.skip_triangles = {4};
    const LowPrep skipping(base_mesh, base_groups, skip);
    // {4} is the start of {4, 5}, so a comparison that stopped at the end of the stored list would
    // wrongly match.
    skip.skip_triangles.push_back(5);
    EXPECT_FALSE(skipping.matches(skip));
    EXPECT_NE(LowPrep(base_mesh, base_groups, skip).fingerprint(), skipping.fingerprint());
}

TEST(Fingerprint, DigestTakesWordsThenBytes) {
    // Reference values of 64-bit FNV-1a over little-endian 8-byte words, then single bytes.
    EXPECT_EQ(fnv1a_bytes(kFingerprintBasis, "", 0), kFingerprintBasis);
    EXPECT_EQ(fnv1a_bytes(kFingerprintBasis, "a", 1), 12638187200555641996ull);
    // Ten bytes make one 8-byte word, "abcdefgh", and then the single bytes "i" and "j", so both
    // stages run.
    EXPECT_EQ(fnv1a_bytes(kFingerprintBasis, "abcdefghij", 10), 13248474273363106767ull);
    // Two points: the count, then 24 bytes of float fields (-0.0 keeps its sign bit).
    EXPECT_EQ(hash_append(kFingerprintBasis, std::vector<Vec3f>{{1.0f, -0.0f, 2.5f}, {3, 4, 5}}),
              4285231281364110615ull);
    const std::vector<uint8_t> bytes = {1, 2, 3};
    const uint64_t count = 3;
    // A list is digested as its length in 8 bytes and then its contents, so the same bytes split
    // differently between two successive lists give different input.
    EXPECT_EQ(hash_append(kFingerprintBasis, bytes),
              fnv1a_bytes(fnv1a_bytes(kFingerprintBasis, &count, 8), bytes.data(), 3));
}

TEST(VectorMath, Normalize) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // These vectors have no usable direction. In (3e38, 3e38, 0) each component fits in a float,
    // but the length of about 4.2e38 does not. On failure the output keeps its old value, so a
    // caller has to test the result.
    for (const Vec3f& v : {Vec3f{0, 0, 0}, Vec3f{inf, 0, 0}, Vec3f{1, nan, 0}, Vec3f{3e38f, 3e38f, 0}}) {
        Vec3f out{7, 7, 7};
        EXPECT_FALSE(normalize(v, out));
        EXPECT_EQ(out.x, 7.0f);
    }
    Vec3f out;
    ASSERT_TRUE(normalize({3, 0, 4}, out));
    EXPECT_EQ(out.x, 0.6f);
    EXPECT_EQ(out.y, 0.0f);
    EXPECT_EQ(out.z, 0.8f);
}

TEST(VectorMath, InterpolatedNormal) {
    Mesh m;
    m.objects = {"o"};
    m.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {2, 0, 0}};
    m.normals = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    Triangle t;
    // Each corner's normal is a different axis, so x, y and z of the result show the weights of
    // corners 0, 1 and 2 directly.
    for (int k = 0; k < 3; ++k) {
        t.corners[k].position = k;
        t.corners[k].normal = k;
    }
    m.triangles.push_back(t);
    Triangle flat;  // collinear, no stored normals
    flat.corners[0].position = 0;
    flat.corners[1].position = 1;
    flat.corners[2].position = 3;
    m.triangles.push_back(flat);

    Vec3f out;
    ASSERT_TRUE(interpolated_normal(m, 0, 0.25f, 0.25f, out));
    // The weights are 1 - 0.25 - 0.25 = 0.5, 0.25 and 0.25. The blend has length sqrt(0.375),
    // about 0.612, and scaling it to 1 gives about 0.816, 0.408 and 0.408.
    const float l = std::sqrt(0.25f * 0.25f * 2 + 0.5f * 0.5f);
    EXPECT_NEAR(out.x, 0.5f / l, 1e-6f);
    EXPECT_NEAR(out.y, 0.25f / l, 1e-6f);
    EXPECT_NEAR(out.z, 0.25f / l, 1e-6f);
    ASSERT_TRUE(interpolated_normal(m, 0, 0.0f, 1.0f, out));
    EXPECT_EQ(out.z, 1.0f);
    // Three points on a line offer no face normal to fall back on, so the call reports failure.
    EXPECT_FALSE(interpolated_normal(m, 1, 0.25f, 0.25f, out));
}

TEST(VectorMath, BitangentFollowsTheSign) {
    CornerFrame f;
    f.normal = {0, 0, 1};
    f.tangent = {1, 0, 0};
    struct Case {
        float sign;
        double y;
    } cases[] = {{1, 1}, {-1, -1}, {0, 1}, {-0.5f, -1}};
    // cross(+z, +x) is +y, and what matters is whether the sign is below zero: -0.5 flips the
    // vector without shortening it, and 0 counts as positive.
    for (const Case& c : cases) {
        f.sign = c.sign;
        const std::array<double, 3> b = bitangent(f);
        EXPECT_EQ(b[0], 0.0);
        EXPECT_EQ(b[1], c.y) << c.sign;
        EXPECT_EQ(b[2], 0.0);
    }
}

}  // namespace
}  // namespace kr
