// Curvature by rays and the sphere fit with its three normal sources (the traced mesh's corner
// normals, the low normal field driven by a normal map, the curvature image), and the
// curvature image itself: addressing, sampling and the row pass that fills it.
#include "meshmaps/curvature_rays.h"

#include <gtest/gtest.h>

#include <cmath>

#include "analytic_scenes.h"
#include "bake/embree_tracer.h"
#include "bake/low_prep.h"
#include "core/error.h"
#include "image/image.h"
#include "meshmaps/cv_image.h"
#include "meshmaps/directions.h"
#include "meshmaps/hit_frames.h"
#include "meshmaps/normal_map_input.h"
#include "meshmaps/uv_gradients.h"

namespace kr::meshmaps {
namespace {

using tex::ComponentType;
using tex::ImageData;

// A float normal map of one colour.
ImageData constant_map(float r, float g, float b, int side = 8) {
    ImageData map(side, side, 3, ComponentType::f32);
    for (uint64_t t = 0; t < uint64_t(side) * side; ++t) {
        tex::write_texel(map, t, 0, r);
        tex::write_texel(map, t, 1, g);
        tex::write_texel(map, t, 2, b);
    }
    return map;
}

Prepared curvature_prepared(float radius, int rays) {
    Prepared p;
    p.curvature_radius = radius;
    p.curvature_dirs = direction_set(rays, cos_half_angle(90), 0);
    return p;
}

// The point at barycentrics (u, v) of a triangle and the job's low-surface record there.
struct Job {
    Vec3f p, n;
    LowSurface ls;
};

Job job_on(const Mesh& m, size_t t, float u, float v) {
    const Triangle& tri = m.triangles[t];
    const Vec3f& a = m.positions[tri.corners[0].position];
    const Vec3f& b = m.positions[tri.corners[1].position];
    const Vec3f& c = m.positions[tri.corners[2].position];
    const float w = 1 - u - v;
    Job j;
    j.p = {w * a.x + u * b.x + v * c.x, w * a.y + u * b.y + v * c.y, w * a.z + u * b.z + v * c.z};
    EXPECT_TRUE(interpolate_corner_vec3(m, t, u, v, j.n));
    j.ls.normal[0] = j.n.x;
    j.ls.normal[1] = j.n.y;
    j.ls.normal[2] = j.n.z;
    j.ls.b1 = u;
    j.ls.b2 = v;
    return j;
}

// A plane z = 0 of 8 x 8 quads over [-1, 1]^2, normals +z, UVs over the unit square.
Mesh tessellated_plane() {
    Mesh m;
    const Vec3f up{0, 0, 1};
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
            const float x0 = -1 + 0.25f * i, y0 = -1 + 0.25f * j;
            test::add_quad(m, {x0, y0, 0}, {x0 + 0.25f, y0, 0}, {x0 + 0.25f, y0 + 0.25f, 0}, {x0, y0 + 0.25f, 0}, 0,
                           &up, i / 8.0, j / 8.0, (i + 1) / 8.0, (j + 1) / 8.0);
        }
    return m;
}

// The low normal field of a mesh from its own corner tangent frames.
std::vector<double> normal_field_of(const Mesh& m) {
    uint64_t missing = 0;
    return build_tangent_frames(m, compute_corner_tangents(m, missing));
}

TEST(CurvatureRays, PlaneIsExactlyFlatFromEverySource) {
    const Mesh m = tessellated_plane();
    const EmbreeTracer tracer(m, {}, EmbreeOptions{});
    const ImageData flat = constant_map(0.5f, 0.5f, 1.0f);
    const std::vector<double> field = normal_field_of(m);
    enum Source { mesh_normals, field_full, field_detail, image };
    for (const Source source : {mesh_normals, field_full, field_detail, image}) {
        Prepared p = curvature_prepared(0.1f, 16);
        if (source != mesh_normals) {
            p.normal_field = field;
            p.normal_map = &flat;
            p.field_detail = source == field_detail;
        }
        if (source == image) {
            allocate_cv_image(p.cv_image, 16, 16);
            for (size_t i = 0; i < p.cv_image.pixels.size(); i += 4) {
                p.cv_image.pixels[i] = p.cv_image.pixels[i + 1] = 0.5f;
                p.cv_image.pixels[i + 2] = p.cv_image.pixels[i + 3] = 1.0f;
            }
        }
        for (const size_t t : {size_t(50), size_t(77), size_t(100)}) {
            Job j = job_on(m, t, 0.3f, 0.2f);
            uint64_t rays = 0;
            EXPECT_EQ(evaluate_job_cpu(tracer, m, t, p, j.p, j.n, 5, 9, rays, -1, &j.ls), 0.0f) << source << " " << t;
            EXPECT_GE(rays, 16u);
        }
    }
}

// A smooth sphere of radius R sampled with a radius well below R: about 1 / R, positive on the
// outside (the surface bends away from its normal), negative on the inside.
TEST(CurvatureRays, SmoothSphereGivesOneOverR) {
    const float big_r = 2.0f;
    for (const bool inward : {false, true}) {
        const Mesh m = test::uv_sphere(big_r, 64, 128, inward);
        const EmbreeTracer tracer(m, {}, EmbreeOptions{});
        const Prepared p = curvature_prepared(0.15f, 32);
        const float expected = (inward ? -1.0f : 1.0f) / big_r;
        for (const size_t t : {size_t(3000), size_t(6100), size_t(9000), size_t(12345)}) {
            Job j = job_on(m, t, 0.25f, 0.35f);
            uint64_t rays = 0;
            const float k = evaluate_job_cpu(tracer, m, t, p, j.p, j.n, t % 256, t / 256, rays, -1, nullptr);
            EXPECT_NEAR(k, expected, 0.03f * std::fabs(expected)) << inward << " " << t;
        }
    }
}

// In a low-as-high bake with a flat normal map the field's normals are the low surface's:
// the full base sees the sphere, the detail base (only what the map adds) nothing at all.
TEST(CurvatureRays, NormalFieldFullAndDetail) {
    const float big_r = 2.0f;
    const Mesh m = test::uv_sphere(big_r, 64, 128, false);
    const EmbreeTracer tracer(m, {}, EmbreeOptions{});
    const ImageData flat = constant_map(0.5f, 0.5f, 1.0f);
    Prepared p = curvature_prepared(0.15f, 32);
    p.normal_field = normal_field_of(m);
    p.normal_map = &flat;
    for (const size_t t : {size_t(3000), size_t(9000)}) {
        Job j = job_on(m, t, 0.25f, 0.35f);
        uint64_t rays = 0;
        p.field_detail = false;
        Vec3f nc = j.n;
        EXPECT_NEAR(evaluate_job_cpu(tracer, m, t, p, j.p, nc, 1, 2, rays, -1, &j.ls), 1 / big_r, 0.03f / big_r);
        p.field_detail = true;
        nc = j.n;
        EXPECT_EQ(evaluate_job_cpu(tracer, m, t, p, j.p, nc, 1, 2, rays, -1, &j.ls), 0.0f);
    }
}

// Rays that find nothing: the value is 0, every direction is tried from above and all but the
// first quarter also from below, and each try counts.
TEST(CurvatureRays, NothingInReach) {
    const Mesh m = tessellated_plane();
    Mesh far;
    test::add_horizontal(far, 100, 1, true);
    const EmbreeTracer tracer(far, {}, EmbreeOptions{});
    const struct {
        int directions;
        uint64_t rays;
    } cases[] = {{0, 0}, {3, 3 + 3}, {8, 8 + 6}, {32, 32 + 24}};
    for (const auto& c : cases) {
        Job j = job_on(m, 10, 0.3f, 0.3f);
        uint64_t rays = 0;
        EXPECT_EQ(evaluate_job_cpu(tracer, m, 10, curvature_prepared(0.1f, c.directions), j.p, j.n, 0, 0, rays, -1,
                                   nullptr),
                  0.0f);
        EXPECT_EQ(rays, c.rays) << c.directions;
    }
    // A degenerate job triangle gives 0 before any ray.
    Mesh flat_tri = m;
    flat_tri.positions.push_back({0, 0, 0});
    Triangle t;
    for (auto& corner : t.corners) corner.position = static_cast<uint32_t>(flat_tri.positions.size() - 1);
    flat_tri.triangles.push_back(t);
    Job j = job_on(m, 10, 0.3f, 0.3f);
    uint64_t rays = 0;
    EXPECT_EQ(evaluate_job_cpu(tracer, flat_tri, flat_tri.triangles.size() - 1, curvature_prepared(0.1f, 8), j.p, j.n,
                               0, 0, rays, -1, nullptr),
              0.0f);
    EXPECT_EQ(rays, 0u);
}

// A 2 x 1 image: texel 0 holds +x, texel 1 +z.
CvImage two_texels(uint32_t lookup) {
    CvImage image;
    image.lookup = lookup;
    allocate_cv_image(image, 2, 1);
    const float px[8] = {1, 0.5f, 0.5f, 1, 0.5f, 0.5f, 1, 1};
    std::copy(px, px + 8, image.pixels.begin());
    return image;
}

TEST(CvImage, Addressing) {
    const struct {
        uint32_t lookup;
        int64_t x, y;
        uint64_t index;
    } cases[] = {
        {kCvClamp, -1, 0, 0},  {kCvRepeat, -1, 0, 3},   {kCvClamp, 9, 5, 11},  {kCvRepeat, 9, 5, 9},
        {kCvCovered, -5, -1, 11}, {kCvReject, 4, 3, 0}, {kCvValidOnly, 3, 2, 11}};
    for (const auto& c : cases) {
        CvImage image;
        image.lookup = c.lookup;
        allocate_cv_image(image, 4, 3);
        EXPECT_EQ(texel_index(image, c.x, c.y), c.index) << c.lookup << " " << c.x << " " << c.y;
        EXPECT_EQ(image.pixels.size(), 48u);
        EXPECT_EQ(image.positions.size(), c.lookup == kCvReject ? 12u : 0u);
    }
}

TEST(CvImage, BilinearSamplesAndRefusals) {
    Vec3f n;
    bool ok = false;
    // Half way between the two texel centres (u = 0.5 on a 2-texel row): the mean, normalised.
    sample_texture_bilinear(two_texels(kCvClamp), n, 0.5, 0.5, nullptr, 0, &ok);
    EXPECT_TRUE(ok);
    EXPECT_NEAR(n.x, std::sqrt(0.5f), 1e-6f);
    EXPECT_NEAR(n.z, std::sqrt(0.5f), 1e-6f);
    // At a texel centre, that texel; gpu8 weights agree there.
    CvImage gpu8 = two_texels(kCvClamp);
    gpu8.gpu8 = true;
    sample_texture_bilinear(gpu8, n, 0.25, 0.5, nullptr, 0, &ok);
    EXPECT_EQ(n.x, 1.0f);
    // Covered mode reads written texels only; four unwritten ones are a refusal with no normal.
    CvImage covered = two_texels(kCvCovered);
    covered.pixels[7] = 0;  // texel 1 unwritten
    sample_texture_bilinear(covered, n, 0.5, 0.5, nullptr, 0, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(n.x, 1.0f);
    covered.pixels[3] = 0;
    sample_texture_bilinear(covered, n, 0.5, 0.5, nullptr, 0, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(n.x, 0.0f);
    EXPECT_EQ(n.y, 0.0f);
    EXPECT_EQ(n.z, 0.0f);
    // Valid-only: an unwritten nearest texel refuses a sample that has a reference.
    CvImage valid_only = two_texels(kCvValidOnly);
    valid_only.pixels[7] = 0;
    const Vec3f reference{0, 0, 0};
    sample_texture_bilinear(valid_only, n, 0.74, 0.5, &reference, 1, &ok);
    EXPECT_FALSE(ok);
    sample_texture_bilinear(valid_only, n, 0.74, 0.5, nullptr, 1, &ok);
    EXPECT_TRUE(ok);
    sample_texture_bilinear(valid_only, n, 0.26, 0.5, &reference, 1, &ok);
    EXPECT_TRUE(ok);
    // Reject: the bilinear position must lie within the threshold of the reference.
    CvImage reject = two_texels(kCvReject);
    reject.positions = {{0, 0, 0}, {1, 0, 0}};
    sample_texture_bilinear(reject, n, 0.5, 0.5, &reference, 0.6f, &ok);
    EXPECT_TRUE(ok);  // the mean position (0.5, 0, 0)
    sample_texture_bilinear(reject, n, 0.5, 0.5, &reference, 0.4f, &ok);
    EXPECT_FALSE(ok);
    // Coordinates that are not numbers are refused rather than read.
    sample_texture_bilinear(two_texels(kCvRepeat), n, std::nan(""), 0.5, nullptr, 0, &ok);
    EXPECT_FALSE(ok);
    sample_texture_bilinear(two_texels(kCvRepeat), n, 1e300, 0.5, nullptr, 0, &ok);
    EXPECT_TRUE(ok);
}

TEST(CvImage, AnalyticTest) {
    CvImage image = two_texels(kCvRepeat);
    const struct {
        uint32_t normals;
        bool texel1_written;
        double u;
        bool analytic;
    } cases[] = {
        {kCvAnalytic, false, 0.5, true},         {kCvUnit, true, 0.5, false},
        {kCvTangentMagnitude, true, 0.5, false}, {kCvInteriorAnalytic, true, 0.5, true},
        {kCvInteriorAnalytic, false, 0.5, false}, {kCvInteriorAnalytic, false, 0.25, true},
    };
    for (const auto& c : cases) {
        image.normals = c.normals;
        image.pixels[7] = c.texel1_written ? 1.0f : 0.0f;
        EXPECT_EQ(analytic_normal_here(image, c.u, 0.5), c.analytic) << c.normals << " " << c.u;
    }
}

// The row pass over a quad that covers the left half of an 8 x 4 map, two sub-samples a side.
struct PassFixture {
    Mesh low;
    MeshMapsSettings settings;
    PassFixture() {
        const Vec3f up{0, 0, 1};
        test::add_quad(low, {0, 0, 0}, {0.5f, 0, 0}, {0.5f, 1, 0}, {0, 1, 0}, 0, &up, 0, 0, 0.5, 1);
        settings.width = 8;
        settings.height = 4;
        settings.aa = 2;
    }
};

TEST(CvImage, RowPassWritesCoveredTexels) {
    PassFixture f;
    const LowPrep prep(f.low, {}, f.settings);
    const std::vector<TriangleUvGradient> gradients = triangle_uv_gradients(f.low);
    // (0.5, 0.5, 0.75): the direction +z at half length.
    const ImageData half = constant_map(0.5f, 0.5f, 0.75f);
    f.settings.links.normal_map = &half;
    Prepared p;
    p.normal_map = &half;
    p.normal_field = build_tangent_frames(f.low, prep.corner_frames());
    const struct {
        uint32_t normals;
        float z;  // the encoded z of every covered texel
    } cases[] = {{kCvUnit, 1.0f}, {kCvTangentMagnitude, 0.75f}, {kCvRaw, 0.75f}, {kCvUnitAlpha, 1.0f}};
    for (const auto& c : cases) {
        CvImage image;
        image.normals = c.normals;
        image.lookup = kCvReject;
        allocate_cv_image(image, 8, 4);
        fill_cv_image(image, prep, f.settings, gradients, p, 4);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 8; ++x) {
                const float* px = &image.pixels[(y * 8 + x) * 4];
                if (x < 4) {
                    EXPECT_EQ(px[0], 0.5f);
                    EXPECT_EQ(px[1], 0.5f);
                    EXPECT_NEAR(px[2], c.z, 1e-6f) << c.normals;
                    EXPECT_EQ(px[3], 1.0f);
                    // The position of the texel's last sub-sample (bottom right).
                    const Vec3f& q = image.positions[static_cast<size_t>(y * 8 + x)];
                    EXPECT_FLOAT_EQ(q.x, (x + 0.75f) / 8);
                    EXPECT_FLOAT_EQ(q.y, 1 - (y + 0.75f) / 4);
                } else {
                    EXPECT_EQ(px[3], 0.0f) << x << " " << y;
                }
            }
    }
    // A set cancel flag leaves the image alone and says so.
    const std::atomic<bool> cancel{true};
    f.settings.cancel = &cancel;
    CvImage image;
    allocate_cv_image(image, 8, 4);
    EXPECT_THROW(fill_cv_image(image, prep, f.settings, gradients, p, 4), Cancelled);
    EXPECT_EQ(image.pixels, std::vector<float>(128, 0.0f));
}

}  // namespace
}  // namespace kr::meshmaps
