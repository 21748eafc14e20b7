/*
 * Checks how tangent-space normal maps are read, validated, sampled and combined with the low
 * mesh's interpolated corner frames. Most tests pair a small synthetic map with a one-triangle
 * mesh, so that expected normals and curvatures can be worked out by hand. The central path runs
 * from triangle_uv_gradient into normal_from_normal_map, which fills a LowSurface record that
 * normal_map_curvature reads afterwards, so those calls must keep that order. Refusals are
 * compared by their exact message. The file tests write real PNG, EXR and KRT files into a
 * temporary directory and load them back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

#include <lodepng.h>

#include "core/error.h"
#include "image/exr_writer.h"
#include "image/krt.h"
#include "image/png.h"
#include "meshmaps/normal_map_input.h"

namespace fs = std::filesystem;
using kr::tex::ComponentType;
using kr::tex::ImageData;
using kr::Vec3f;

namespace {

// An empty result means that nothing was thrown, so comparing it with an expected message also
// fails when the refusal never comes. Exceptions that are not a kr::Error pass through and fail
// the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const kr::Error& e) {
        return e.what();
    }
    return "";
}

// A float map whose decoded direction at texel centre (u, v) is field(u, v) (not normalised).
ImageData float_map(int w, int h, const std::function<Vec3f(double, double)>& field, int channels = 3) {
    ImageData map(w, h, channels, ComponentType::f32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Directions are taken at texel centres, with v running up while rows run down: at h =
            // 4, row 0 gives v = 0.875 and row 3 gives 0.125.
            const Vec3f n = field((x + 0.5) / w, 1.0 - (y + 0.5) / h);
            const uint64_t t = static_cast<uint64_t>(y) * w + x;
            // Components are stored as 0.5 n + 0.5, so -1, 0 and 1 become 0, 0.5 and 1, and a zero
            // vector becomes mid grey.
            kr::tex::write_texel(map, t, 0, 0.5 * n.x + 0.5);
            kr::tex::write_texel(map, t, 1, 0.5 * n.y + 0.5);
            kr::tex::write_texel(map, t, 2, 0.5 * n.z + 0.5);
            if (channels == 4) kr::tex::write_texel(map, t, 3, 1.0);
        }
    return map;
}

const auto kFlat = [](double, double) { return Vec3f{0, 0, 1}; };

// One low triangle of side L in the z = 0 plane, UVs (0,0), (1,0), (0,1): u runs along x and v
// along y, so grad u = (1/L, 0, 0) and grad v = (0, 1/L, 0). Corner frames: tangent +x,
// normals tilted differently per corner so interpolation shows, or all +z (`flat`).
struct LowTriangle {
    kr::Mesh mesh;
    std::vector<kr::CornerFrame> frames;
    explicit LowTriangle(float side, bool flat = false) {
        mesh.positions = {{0, 0, 0}, {side, 0, 0}, {0, side, 0}};
        mesh.uvs = {{0, 0}, {1, 0}, {0, 1}};
        kr::Triangle t;
        // Corner k takes position k and UV k, so the point with barycentrics (b1, b2) has the UV
        // (b1, b2) too.
        for (int k = 0; k < 3; ++k) t.corners[k] = kr::Corner{static_cast<uint32_t>(k), k, -1};
        mesh.triangles = {t};
        mesh.objects = {"low"};
        const Vec3f normals[3] = {{0, 0, 1}, {0.6f, 0, 0.8f}, {0, 0.6f, 0.8f}};
        // The tilted normals have unit length, but the tangent +x is not perpendicular to (0.6, 0,
        // 0.8) at corner 1: their dot product is 0.6.
        for (int k = 0; k < 3; ++k) frames.push_back(kr::CornerFrame{{1, 0, 0}, 1, flat ? Vec3f{0, 0, 1} : normals[k]});
    }
};

TEST(NormalMapInput, FlatMapGivesTheLowNormal) {
    const LowTriangle low(2);
    const kr::TriangleUvGradient gradient = kr::triangle_uv_gradient(low.mesh, 0);
    ImageData map16(4, 4, 3, ComponentType::u16);
    // 32767.5 lies between two 16-bit codes, and either neighbour decodes to about 1.5e-5 away
    // from zero. The 2e-5 tolerances below leave room for that.
    for (uint64_t t = 0; t < 16; ++t)
        for (int c = 0; c < 3; ++c) kr::tex::write_texel(map16, t, c, c == 2 ? 65535 : 32767.5);
    const ImageData map32 = float_map(4, 4, kFlat);
    const ImageData* maps[] = {&map16, &map32};
    // The barycentrics cover the inside of the triangle, corner 0 and the middle of the edge
    // opposite it. Both green conventions must agree, since flipping a zero green component
    // changes nothing.
    for (const ImageData* map : maps)
        for (const bool directx : {false, true})
            for (const auto& [b1, b2] : {std::pair{0.2, 0.3}, std::pair{0.0, 0.0}, std::pair{0.5, 0.5}}) {
                const Vec3f low_normal = kr::low_normal_at(low.frames, 0, b1, b2);
                kr::LowSurface record;
                const Vec3f n = kr::normal_from_normal_map(low.frames, gradient, 0, b1, b2, 0.3, 0.7, map, directx, record);
                EXPECT_NEAR(n.x, low_normal.x, 2e-5) << b1 << " " << b2;
                EXPECT_NEAR(n.y, low_normal.y, 2e-5);
                EXPECT_NEAR(n.z, low_normal.z, 2e-5);
                // The record holds the low normal as it was before the map was applied, hence the
                // exact comparison. Its UV is the one passed in, not one derived from the
                // barycentrics: at (0.2, 0.3) it is still (0.3, 0.7).
                EXPECT_EQ(record.normal[0], low_normal.x);
                EXPECT_EQ(record.u, 0.3f);
                EXPECT_EQ(record.v, 0.7f);
                EXPECT_EQ(record.b1, static_cast<float>(b1));
                // Without an image the low normal itself comes back.
                const Vec3f plain = kr::normal_from_normal_map(low.frames, gradient, 0, b1, b2, 0.3, 0.7, nullptr, false, record);
                EXPECT_EQ(plain.x, low_normal.x);
                EXPECT_EQ(plain.z, low_normal.z);
            }
}

// With k = 0.2 and L = 2, a slope k along one axis has the divergence k / L = 0.1 on the surface,
// and half of it is 0.05. Slopes along both axes add up to 0.1, and DirectX turns the green slope
// into -0.05.
TEST(NormalMapInput, LinearFieldGivesItsCurvatureNearTheCentre) {
    const float side = 2.0f, k = 0.2f;
    const LowTriangle low(side, true);
    const kr::TriangleUvGradient gradient = kr::triangle_uv_gradient(low.mesh, 0);
    // Without a valid gradient the curvature expected below would have no surface scale to rest
    // on, so the test stops here.
    ASSERT_TRUE(gradient.valid);
    const struct {
        std::function<Vec3f(double, double)> field;
        bool directx;
        double expected;  // half the divergence of the tangential part: 0.5 k / L per axis
    } cases[] = {
        {[&](double u, double) { return Vec3f{float(k * (u - 0.5)), 0, 1}; }, false, 0.5 * k / side},
        {[&](double, double v) { return Vec3f{0, float(k * (v - 0.5)), 1}; }, false, 0.5 * k / side},
        {[&](double u, double v) { return Vec3f{float(k * (u - 0.5)), float(k * (v - 0.5)), 1}; }, false, k / side},
        {[&](double, double v) { return Vec3f{0, float(k * (v - 0.5)), 1}; }, true, -0.5 * k / side},
        {[&](double u, double) { return Vec3f{float(-k * (u - 0.5)), 0, 1}; }, false, -0.5 * k / side},
        {kFlat, false, 0.0},
    };
    for (const auto& c : cases) {
        // The fields have no tangential part at UV (0.5, 0.5), so normalising barely disturbs the
        // slope there. One texel away the part is 0.2 / 64, about 0.003, which changes the length
        // by only about 5e-6.
        const ImageData map = float_map(64, 64, c.field);
        kr::LowSurface record;
        // This call is made for the record it fills; the returned normal is not needed. The UV is
        // given apart from the barycentrics and puts the sample at the centre of the map.
        kr::normal_from_normal_map(low.frames, gradient, 0, 0.25, 0.25, 0.5, 0.5, &map, c.directx, record);
        // The frame is +x, +y, +z here, so the tangent's product with grad u and the bitangent's
        // with grad v are both 1 / L = 0.5.
        EXPECT_NEAR(record.t_grad_u, 1.0 / side, 1e-6);
        EXPECT_NEAR(record.b_grad_v, 1.0 / side, 1e-6);
        // The curvature gets the same green convention as the call that filled the record.
        EXPECT_NEAR(kr::normal_map_curvature(map, record, c.directx), c.expected, 1e-4) << c.expected;
    }
}

TEST(NormalMapInput, SamplingWrapsAndDecodes) {
    const ImageData map = float_map(8, 8, [](double u, double) { return Vec3f{float(u - 0.5), 0, 1}; });
    const Vec3f inside = kr::sample_normal_map(map, 0.25, 0.4, false);
    // Wrapping takes u = 1.25 to 0.25 and v = -0.6 to 0.4. The field does not change with v, so
    // rounding in v cannot upset the exact comparison.
    const Vec3f wrapped = kr::sample_normal_map(map, 1.25, -0.6, false);
    EXPECT_EQ(inside.x, wrapped.x);
    EXPECT_EQ(inside.z, wrapped.z);
    const Vec3f tilted = kr::sample_normal_map(float_map(2, 2, [](double, double) { return Vec3f{0, 0.6f, 0.8f}; }),
                                               0.5, 0.5, true);
    EXPECT_NEAR(tilted.y, -0.6f, 1e-6);  // DirectX mirrors green
    // An 8-bit (128, 128, 128) texel is a short but valid direction.
    ImageData grey(1, 1, 3, ComponentType::u8);
    // Code 128 decodes to 2 x 128 / 255 - 1 = 1/255 on each axis, which normalises to 1 / sqrt(3)
    // on each.
    for (int c = 0; c < 3; ++c) kr::tex::write_texel(grey, 0, c, 128);
    // The one texel yields four values although the map has three channels.
    EXPECT_EQ(kr::validate_normal_map(grey, false).size(), 4u);
    EXPECT_NO_THROW(kr::check_normal_map(grey));
    EXPECT_NEAR(kr::sample_normal_map(grey, 0.5, 0.5, false).x, 1.0 / std::sqrt(3.0), 1e-6);
}

TEST(NormalMapInput, TexelNormalForTheWorldNormalOutput) {
    const LowTriangle low(1);
    float out[4];
    const ImageData flat = float_map(2, 2, kFlat, 4);
    // Corner 0 has the normal +z, and the output is encoded like a map: (0, 0, 1) becomes (0.5,
    // 0.5, 1), with 1 in the fourth value.
    kr::normal_map_texel_normal(low.frames, 0, 0, 0, flat, 0.5, 0.5, false, out);
    EXPECT_NEAR(out[0], 0.5f, 1e-6);
    EXPECT_NEAR(out[2], 1.0f, 1e-6);
    EXPECT_EQ(out[3], 1.0f);

    ImageData transparent = flat;
    // UV (0.5, 0.5) is the point where all four texels of a 2 x 2 map meet, so alpha is cleared in
    // each of them. The result must then be zero throughout, not an encoded normal.
    for (uint64_t t = 0; t < 4; ++t) kr::tex::write_texel(transparent, t, 3, 0.0);
    kr::normal_map_texel_normal(low.frames, 0, 0, 0, transparent, 0.5, 0.5, false, out);
    EXPECT_EQ(std::vector<float>(out, out + 4), std::vector<float>(4, 0.0f));

    // A zero direction is no error on this path: it gives mid grey with alpha 1, whereas
    // sample_normal_map refuses the same kind of map.
    const ImageData zero = float_map(2, 2, [](double, double) { return Vec3f{0, 0, 0}; });
    kr::normal_map_texel_normal(low.frames, 0, 0, 0, zero, 0.5, 0.5, false, out);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{0.5f, 0.5f, 0.5f, 1.0f}));
}

TEST(NormalMapInput, Errors) {
    const LowTriangle low(1);
    const ImageData flat = float_map(2, 2, kFlat);
    const ImageData zero = float_map(2, 2, [](double, double) { return Vec3f{0, 0, 0}; });
    ImageData nan_map = flat;
    // Texel 3 is the bottom right one, centred at UV (0.75, 0.25), so the lookup at (0.9, 0.1)
    // below falls close to it.
    kr::tex::write_texel(nan_map, 3, 1, std::numeric_limits<double>::quiet_NaN());
    // With two faults in one map, the message tells which texel was met first: texel 0 has to be
    // reported before the infinity in texel 2.
    ImageData inf_then_zero = zero;  // texel 0 decodes to zero, texel 2 is infinite
    kr::tex::write_texel(inf_then_zero, 2, 0, std::numeric_limits<double>::infinity());
    const ImageData two(2, 2, 2, ComponentType::u8);
    std::vector<kr::CornerFrame> no_normals(3, kr::CornerFrame{{0, 0, 0}, 1, {0, 0, 0}});
    // Building the table from zero normals and tangents raises no error; the refusal comes when a
    // frame is taken from it.
    const std::vector<double> singular = kr::build_tangent_frames(low.mesh, no_normals);
    float out[4];
    const struct {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[&] { kr::validate_normal_map(two, false); }, "normal map needs a valid RGB image"},
        {[&] { kr::validate_normal_map(zero, false); }, "normal map contains an invalid direction"},
        {[&] { kr::validate_normal_map(nan_map, true); }, "normal map contains nonfinite values"},
        {[&] { kr::validate_normal_map(inf_then_zero, false); }, "normal map contains an invalid direction"},
        {[&] { kr::check_normal_map(two); }, "normal map needs a valid RGB image"},
        {[&] { kr::check_normal_map(zero); }, "normal map contains an invalid direction"},
        {[&] { kr::check_normal_map(nan_map); }, "normal map contains nonfinite values"},
        {[&] { kr::check_normal_map(inf_then_zero); }, "normal map contains an invalid direction"},
        {[&] { kr::normal_map_alpha(two); }, "normal map needs RGB or RGBA channels, not 2"},
        {[&] { kr::sample_normal_map(two, 0.5, 0.5, false); }, "normal map needs a valid RGB image"},
        {[&] { kr::sample_normal_map(zero, 0.5, 0.5, false); }, "normal map contains an invalid direction"},
        {[&] { kr::sample_normal_map(flat, std::nan(""), 0.5, false); }, "invalid normal map UV"},
        {[&] { kr::sample_normal_map(flat, 0.5, INFINITY, false); }, "invalid normal map UV"},
        {[&] { kr::normal_map_texel_normal(low.frames, 0, 0, 0, two, 0.5, 0.5, false, out); },
         "normal map needs a valid RGB or RGBA image"},
        {[&] { kr::normal_map_texel_normal(low.frames, 0, 0, 0, nan_map, 0.9, 0.1, false, out); },
         "normal map contains nonfinite values"},
        {[&] { kr::low_normal_at(no_normals, 0, 0.2, 0.2); }, "low mesh has an invalid normal"},
        {[&] { kr::normal_map_tangent_frame(singular, 0, 0.2, 0.2, Vec3f{0, 0, 1}); }, "singular normal map tangent frame"},
        {[&] {
             kr::LowSurface r;
             // The gradient is left empty as well, yet the error has to name the low normal.
             kr::normal_from_normal_map(no_normals, {}, 0, 0.1, 0.1, 0.5, 0.5, &flat, false, r);
         },
         "low mesh has an invalid normal"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.call), c.message);
}

// The table has nine doubles per corner: UV, tangent, normal, then the frame's middle value. One
// triangle therefore takes 27.
TEST(NormalMapInput, TangentFrameTable) {
    LowTriangle low(1);
    // Corner 2 had the UV (0, 1), so the zero expected at entry 19 shows that the missing UV was
    // really left out.
    low.mesh.triangles[0].corners[2].uv = -1;
    const std::vector<double> table = kr::build_tangent_frames(low.mesh, low.frames);
    ASSERT_EQ(table.size(), 27u);
    // Entries 9 to 17 belong to corner 1. Its tangent is stored as given, not yet made
    // perpendicular to the normal.
    EXPECT_EQ(std::vector<double>(table.begin() + 9, table.begin() + 18),
              (std::vector<double>{1, 0, 1, 0, 0, 0.6f, 0, 0.8f, 1}));
    EXPECT_EQ(table[18], 0.0);  // a corner without UV
    EXPECT_EQ(table[19], 0.0);
    // Tangent-space +z is the interpolated normal; +x the tangent, turned into the normal's plane.
    const Vec3f n = kr::normal_map_tangent_frame(table, 0, 0, 0, Vec3f{0, 0, 1});
    EXPECT_EQ(n.z, 1.0f);
    // At corner 0 the tangent is already perpendicular to the normal, so +x comes back exactly.
    const Vec3f t = kr::normal_map_tangent_frame(table, 0, 0, 0, Vec3f{1, 0, 0});
    EXPECT_EQ(t.x, 1.0f);
}

TEST(NormalMapInput, UvGradients) {
    kr::Mesh m;
    m.positions = {{0, 0, 0}, {2, 1, 0}, {0.5f, 3, 1}};
    m.uvs = {{0.1, 0.2}, {0.5, 0.3}, {0.2, 0.9}};
    kr::Triangle t;
    for (int k = 0; k < 3; ++k) t.corners[k] = kr::Corner{static_cast<uint32_t>(k), k, -1};
    m.triangles = {t, t, t};
    // Corner 1 now repeats the UV of corner 0, which makes the first UV edge zero and leaves no
    // gradient to solve for.
    m.triangles[1].corners[1].uv = 0;  // collinear (repeated) UVs
    m.triangles[2].corners[0].uv = -1;
    const std::vector<kr::TriangleUvGradient> g = kr::triangle_uv_gradients(m);
    // Triangles without a usable gradient keep their place in the result, marked invalid, so that
    // it can be indexed by triangle.
    ASSERT_EQ(g.size(), 3u);
    EXPECT_FALSE(g[1].valid);
    EXPECT_FALSE(g[2].valid);
    ASSERT_TRUE(g[0].valid);
    // grad u . Pu = 1 and grad u . Pv = 0 (likewise for v), with Pu, Pv solved from the edges.
    const double e1[3] = {2, 1, 0}, e2[3] = {0.5, 3, 1};
    // These are the UV steps from corner 0: 0.5 - 0.1 and 0.3 - 0.2 to corner 1, 0.2 - 0.1 and 0.9
    // - 0.2 to corner 2. Their determinant is 0.4 x 0.7 - 0.1 x 0.1 = 0.27, well away from zero.
    const double du1 = 0.4, dv1 = 0.1, du2 = 0.1, dv2 = 0.7;
    for (int i = 0; i < 2; ++i) {
        const double* grad = i == 0 ? g[0].grad_u : g[0].grad_v;
        // e1 = du1 Pu + dv1 Pv, so grad . e1 = du1 for u and dv1 for v.
        const double d1 = grad[0] * e1[0] + grad[1] * e1[1] + grad[2] * e1[2];
        const double d2 = grad[0] * e2[0] + grad[1] * e2[1] + grad[2] * e2[2];
        EXPECT_NEAR(d1, i == 0 ? du1 : dv1, 1e-12);
        EXPECT_NEAR(d2, i == 0 ? du2 : dv2, 1e-12);
    }
}

// The process id in the directory name keeps test processes running side by side out of each
// other's files. Tests within one process share the name, so each removes the directory when it
// ends, also after a failed assertion.
class NormalMapFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("korrin-normal-map-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(NormalMapFiles, ReadByExtension) {
    ImageData rgb(3, 2, 3, ComponentType::u8);
    kr::tex::write_texel(rgb, 4, 1, 200);
    // The upper-case extension has to be recognised like the lower-case one.
    kr::png::write_file(dir_ / "n.PNG", rgb.view());
    const ImageData png = kr::load_normal_map(dir_ / "n.PNG");
    EXPECT_EQ(png.bytes, rgb.bytes);

    ImageData rgba(2, 2, 4, ComponentType::f16);
    // A half-transparent texel makes the byte comparison cover the alpha channel, and the half
    // floats must come back unconverted.
    kr::tex::write_texel(rgba, 1, 3, 0.5);
    kr::write_krt(dir_ / "n.krt", rgba.view());
    EXPECT_EQ(kr::load_normal_map(dir_ / "n.krt").bytes, rgba.bytes);

    kr::MapU16 codes(2, 1, 3);
    // Code 65535 sits in channel 1 of texel 0 and has to be read back as exactly 1.
    codes.codes = {0, 65535, 32768, 1, 2, 3};
    kr::write_exr(dir_ / "n.exr", codes, 1);
    const ImageData exr = kr::load_normal_map(dir_ / "n.exr");
    EXPECT_EQ(exr.channels, 3);
    EXPECT_EQ(kr::tex::read_texel(exr.view(), 0, 1), static_cast<double>(1.0f));

    // None of these files exists, so the message shows that the extension is judged before the
    // file is opened. In "n.png.bak" only the last extension counts.
    for (const char* name : {"n.tif", "n", "n.png.bak"})
        EXPECT_EQ(error_of([&] { kr::load_normal_map(dir_ / name); }), "normal map takes PNG, EXR or KRT") << name;
    // The wording is left open here; an empty string would mean that the load had succeeded.
    EXPECT_NE(error_of([&] { kr::load_normal_map(dir_ / "missing.png"); }), "");
}

// A 2 x 2 PNG stored in `type` at `depth` bits, with a colour key or a palette of `entries`
// colours, of which the last is translucent when `translucent`.
void write_png_layout(const fs::path& path, LodePNGColorType type, unsigned depth, bool key, bool translucent = false) {
    lodepng::State state;
    // Left on, automatic conversion lets lodepng choose a smaller colour type for such uniform
    // samples, and the file would not have the layout under test.
    state.encoder.auto_convert = 0;
    // Raw samples and file get the same mode, palette included, so that the samples are stored
    // without conversion.
    for (LodePNGColorMode* mode : {&state.info_raw, &state.info_png.color}) {
        mode->colortype = type;
        mode->bitdepth = depth;
        mode->key_defined = key ? 1 : 0;
        if (type == LCT_PALETTE)
            for (unsigned char i = 0; i < 4; ++i) lodepng_palette_add(mode, 60 * i, 128, 255, translucent && i == 3 ? 9 : 255);
    }
    const unsigned channels = lodepng_get_channels(&state.info_raw);
    // Samples are packed and rounded up to whole bytes: four 1-bit greys take one byte, four
    // 16-bit RGBA pixels take 32. At 8 bits every palette index is 1, so the translucent entry 3
    // is used by no pixel and still has to give an alpha channel.
    const std::vector<unsigned char> samples((2 * 2 * channels * depth + 7) / 8, 1);
    std::vector<unsigned char> file;
    ASSERT_EQ(lodepng::encode(file, samples.data(), 2, 2, state), 0u);
    ASSERT_EQ(lodepng::save_file(file, path.string()), 0u);
}

// A refusal names the channels the file holds, for every PNG layout (a grey file with a colour
// key is read with an alpha channel, which it does not hold) and for the texel file; every
// layout that reads as RGB or RGBA is taken.
TEST_F(NormalMapFiles, ChannelRefusalsNameTheFilesOwnLayout) {
    const std::string refused = "normal map needs RGB or RGBA channels, not ";
    const struct {
        const char* name;
        LodePNGColorType type;
        unsigned depth;
        bool key;
        bool translucent;
        std::string outcome;  // the refusal, or the channels read
    } pngs[] = {
        {"grey", LCT_GREY, 8, false, false, refused + "1"},
        {"grey of 1 bit", LCT_GREY, 1, false, false, refused + "1"},
        {"grey of 16 bits", LCT_GREY, 16, false, false, refused + "1"},
        {"grey with a colour key", LCT_GREY, 8, true, false, refused + "1"},
        {"grey of 16 bits with a colour key", LCT_GREY, 16, true, false, refused + "1"},
        {"grey + alpha", LCT_GREY_ALPHA, 8, false, false, refused + "2"},
        {"grey + alpha of 16 bits", LCT_GREY_ALPHA, 16, false, false, refused + "2"},
        {"RGB", LCT_RGB, 8, false, false, "3 channels"},
        {"RGB with a colour key", LCT_RGB, 16, true, false, "4 channels"},
        {"palette", LCT_PALETTE, 2, false, false, "3 channels"},
        {"palette with a translucent entry", LCT_PALETTE, 8, false, true, "4 channels"},
        {"RGBA", LCT_RGBA, 16, false, false, "4 channels"},
    };
    const auto outcome = [&](const fs::path& path) {
        std::string out;
        // If the load throws, the assignment to out never happens and the error text is returned
        // instead, so one string covers both outcomes.
        const std::string error = error_of([&] { out = std::to_string(kr::load_normal_map(path).channels) + " channels"; });
        return error.empty() ? out : error;
    };
    for (const auto& c : pngs) {
        const fs::path path = dir_ / (std::string(c.name) + ".png");
        // A fatal assertion inside the helper only returns from the helper; this wrapper makes it
        // end the test too.
        ASSERT_NO_FATAL_FAILURE(write_png_layout(path, c.type, c.depth, c.key, c.translucent));
        EXPECT_EQ(outcome(path), c.outcome) << c.name;
    }
    // The same file is overwritten on each round, and the number in the message has to follow it.
    for (const int channels : {1, 2}) {
        kr::write_krt(dir_ / "n.krt", ImageData(2, 2, channels, ComponentType::f32).view());
        EXPECT_EQ(outcome(dir_ / "n.krt"), refused + std::to_string(channels));
    }
}

}  // namespace
