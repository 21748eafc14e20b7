// The compact low-as-high kernels on lavapipe: jobs handed over by their raster location are
// rebuilt on the GPU (point, geometry normal and normal-mapped normal) bit for bit as the CPU
// bake builds them, read back through the debug probe; and the exact kernels are refused on a
// device that does not promise round-to-nearest float arithmetic.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bake/low_prep.h"
#include "gpu_evaluator_fixture.h"
#include "meshmaps/bake_setup.h"
#include "meshmaps/bake_state.h"
#include "meshmaps/gpu/gpu_state.h"
#include "meshmaps/normal_map_input.h"
#include "support/scoped_env.h"
#include "support/spirv_exactness.h"

namespace kr {
namespace {

using test::GpuBake;

// A normal map of `side` x `side` pixels whose stored values vary from pixel to pixel and
// never decode to a zero direction.
tex::ImageData normal_map(int side, tex::ComponentType type) {
    tex::ImageData image(side, side, 3, type);
    uint32_t state = 12345u;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (int t = 0; t < side * side; ++t) {
        for (int c = 0; c < 3; ++c) {
            const uint32_t r = next();
            const size_t at = static_cast<size_t>(3 * t + c);
            if (type == tex::ComponentType::u8) {
                image.bytes[at] = static_cast<uint8_t>(c == 2 ? 160 + r % 96 : r % 256);
            } else if (type == tex::ComponentType::u16) {
                const auto v = static_cast<uint16_t>(c == 2 ? 40000 + r % 25536 : r % 65536);
                std::memcpy(&image.bytes[2 * at], &v, 2);
            } else {
                const float v = c == 2 ? 0.6f + static_cast<float>(r % 1000) * 0.0004f
                                       : static_cast<float>(r % 1000) * 0.001f;
                std::memcpy(&image.bytes[4 * at], &v, 4);
            }
        }
    }
    return image;
}

struct Case {
    const char* name;
    bool with_map;
    tex::ComponentType type;
    bool directx;
    int size;  // bake width and height, and the map's side
    int aa;
};

// The compact jobs of every covered sub-sample of the bake, in the bake's order, and one
// record without a job at the end.
std::vector<MeshMapsJob> compact_jobs(const LowPrep& prep, int size, int aa) {
    std::vector<MeshMapsJob> jobs;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            for (int sy = 0; sy < aa; ++sy)
                for (int sx = 0; sx < aa; ++sx) {
                    const UvSample s = prep.raster().sample(int64_t(x) * aa + sx, int64_t(y) * aa + sy, aa,
                                                            prep.snapped_aa());
                    if (s.tri < 0) continue;
                    jobs.push_back(compact_job(pack_texel(uint32_t(x), uint32_t(y)), uint32_t(sy * aa + sx),
                                               uint32_t(s.tri), s.b1, s.b2));
                }
    jobs.push_back(compact_job(0xFFFFFFFFu, 0, 0, 0.0, 0.0));
    return jobs;
}

struct Compact {
    GpuBake b;
    MeshMapsSettings s;
    std::unique_ptr<LowPrep> prep;
    std::unique_ptr<tex::ImageData> map;
    MeshMapsSecondaryInputs in;

    test::Maps m = test::all_maps(4);

    // With `field`, mesh curvature read through the low normal field is on as well.
    explicit Compact(const Case& c, bool field = false)
        : b(test::uv_sphere(1, 6, 12, false), {}, GpuBake::exact_options()) {
        s.width = s.height = c.size;
        s.aa = c.aa;
        s.low_as_high = 1;
        s.normal_map_directx = c.directx ? 1 : 0;
        if (c.with_map) {
            map = std::make_unique<tex::ImageData>(normal_map(c.size, c.type));
            s.links.normal_map = map.get();
        }
        prep = std::make_unique<LowPrep>(b.mesh, std::vector<int32_t>{}, s);
        m = test::all_maps(16);
        m.s.thickness_enabled = 0;
        m.s.curvature_enabled = field ? 1 : 0;
        if (field) {
            m.p.normal_map = map.get();
            m.p.normal_field = build_tangent_frames(b.mesh, prep->corner_frames());
        }
        static_cast<NormalBakeSettings&>(m.s) = s;
        m.s.low_as_high = 1;
        m.s.normal_map_directx = s.normal_map_directx;
        m.s.links = s.links;
        in = test::main_inputs(b, m);
        meshmaps::fill_compact_inputs(m.s, *prep, in, nullptr);
    }

    // The CPU's job for record `job`: its point and its (normal-mapped) normal.
    void cpu_job(const MeshMapsJob& job, Vec3f& point, Vec3f& normal) const {
        const MeshMapsCompactJob c = as_compact(job);
        const uint32_t tri = c.sample_triangle & 0xFFFFFFu;
        const int sub = static_cast<int>(c.sample_triangle >> 24);
        point = meshmaps::triangle_point(b.mesh, tri, static_cast<float>(c.b1), static_cast<float>(c.b2));
        meshmaps::BakeContext ctx;
        ctx.width = s.width;
        ctx.height = s.height;
        ctx.aa = s.aa;
        double u, v;
        ctx.sub_sample_uv(int(texel_x(c.texel)), int(texel_y(c.texel)), sub % s.aa, sub / s.aa, u, v);
        LowSurface record;
        normal = normal_from_normal_map(prep->corner_frames(), TriangleUvGradient{}, tri, c.b1, c.b2, u, v,
                                        map.get(), s.normal_map_directx != 0, record);
    }
};

MeshMapsSecondaryOutput probe(const Compact& f, const std::vector<MeshMapsJob>& jobs, const char* word) {
    test::ScopedEnv env;
    env.set("KR_MESHMAPS_DEBUG_JOB", word);
    return trace_mesh_maps_vulkan(*f.b.context, *f.b.scene, jobs, f.in, {}, nullptr);
}

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(MeshMapsVulkanCompact, RebuildsTheCpuJobsBitForBit) {
    const Case cases[] = {
        {"no normal map", false, tex::ComponentType::u8, false, 8, 2},
        {"8-bit map", true, tex::ComponentType::u8, false, 16, 2},
        {"8-bit map, DirectX", true, tex::ComponentType::u8, true, 16, 4},
        {"16-bit map", true, tex::ComponentType::u16, false, 16, 2},
        {"float map", true, tex::ComponentType::f32, false, 16, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Compact f(c);
        ASSERT_TRUE(f.b.ready());
        const std::vector<MeshMapsJob> jobs = compact_jobs(*f.prep, c.size, c.aa);
        ASSERT_GT(jobs.size(), 100u);
        const MeshMapsSecondaryOutput points = probe(f, jobs, "1");
        const MeshMapsSecondaryOutput normals = probe(f, jobs, "2");
        ASSERT_EQ(points.values.size(), 4 * jobs.size());
        size_t mismatches = 0;
        for (size_t j = 0; j + 1 < jobs.size(); ++j) {
            Vec3f p, n;
            f.cpu_job(jobs[j], p, n);
            const float* gp = &points.values[4 * j];
            const float* gn = &normals.values[4 * j];
            const bool same = bits(gp[0]) == bits(p.x) && bits(gp[1]) == bits(p.y) && bits(gp[2]) == bits(p.z) &&
                              bits(gn[0]) == bits(n.x) && bits(gn[1]) == bits(n.y) && bits(gn[2]) == bits(n.z);
            if (!same && ++mismatches <= 3)
                ADD_FAILURE() << "job " << j << ": GPU point (" << gp[0] << ", " << gp[1] << ", " << gp[2]
                              << ") normal (" << gn[0] << ", " << gn[1] << ", " << gn[2] << "), CPU (" << p.x << ", "
                              << p.y << ", " << p.z << ") (" << n.x << ", " << n.y << ", " << n.z << ")";
        }
        EXPECT_EQ(mismatches, 0u);
        // The record without a job yields zeros.
        for (int k = 0; k < 4; ++k) EXPECT_EQ(bits(points.values[points.values.size() - 4 + k]), 0u);
    }
}

// With one sub-sample per texel and a map of the bake's size, every sample lands on a pixel
// centre: the sample is that pixel's stored code, decoded, unblended.
TEST(MeshMapsVulkanCompact, PixelCentresReturnTheStoredCode) {
    for (const tex::ComponentType type : {tex::ComponentType::u8, tex::ComponentType::u16}) {
        const Case c{"centres", true, type, false, 16, 1};
        const Compact f(c);
        ASSERT_TRUE(f.b.ready());
        const std::vector<MeshMapsJob> jobs = compact_jobs(*f.prep, c.size, c.aa);
        const MeshMapsSecondaryOutput normals = probe(f, jobs, "2");
        const std::vector<double> frames = build_tangent_frames(f.b.mesh, f.prep->corner_frames());
        const double scale = normal_map_scale(type);
        const tex::ImageView view = f.map->view();
        for (size_t j = 0; j + 1 < jobs.size(); ++j) {
            const MeshMapsCompactJob cj = as_compact(jobs[j]);
            // Texel (x, y) counts rows from the top, as the image stores them.
            const uint64_t pixel = uint64_t(texel_y(cj.texel)) * uint64_t(c.size) + texel_x(cj.texel);
            float d[3];
            for (int k = 0; k < 3; ++k)
                d[k] = static_cast<float>(2.0 * tex::read_texel(view, pixel, k) / scale - 1.0);
            Vec3f tangent;
            ASSERT_TRUE(normalize(Vec3f{d[0], d[1], d[2]}, tangent));
            const Vec3f want =
                normal_map_tangent_frame(frames, cj.sample_triangle & 0xFFFFFFu, cj.b1, cj.b2, tangent);
            const float* gn = &normals.values[4 * j];
            ASSERT_EQ(bits(gn[0]), bits(want.x)) << "job " << j;
            ASSERT_EQ(bits(gn[1]), bits(want.y)) << "job " << j;
            ASSERT_EQ(bits(gn[2]), bits(want.z)) << "job " << j;
        }
    }
}

// The exact kernels run only where the device promises round-to-nearest float arithmetic;
// lavapipe does, so the refusal is shown on its probed description with the promise taken away.
TEST(MeshMapsVulkanCompact, RefusedWithoutRoundToNearest) {
    const Case c{"refusal", true, tex::ComponentType::u8, false, 8, 1};
    const Compact f(c);
    ASSERT_TRUE(f.b.ready());
    ASSERT_TRUE(f.b.context->info.rte_32 && f.b.context->info.rte_64);
    const std::vector<MeshMapsJob> jobs = compact_jobs(*f.prep, c.size, c.aa);
    const std::string want =
        "meshmaps Vulkan: the low-as-high kernels: this GPU does not promise round-to-nearest float arithmetic "
        "(shaderRoundingModeRTEFloat32 and shaderRoundingModeRTEFloat64)";
    for (const bool rte32 : {false, true}) {
        f.b.context->info.rte_32 = rte32;
        f.b.context->info.rte_64 = !rte32;
        MeshMapsGpuTimes t;
        EXPECT_EQ(error_of([&] { trace_mesh_maps_vulkan(*f.b.context, *f.b.scene, jobs, f.in, {}, &t); }),
                  want);
        EXPECT_EQ(t.batches, 0u);
    }
    f.b.context->info.rte_32 = f.b.context->info.rte_64 = true;
    const MeshMapsSecondaryOutput out = trace_mesh_maps_vulkan(*f.b.context, *f.b.scene, jobs, f.in, {}, nullptr);
    EXPECT_EQ(out.values.size(), 4 * jobs.size());
}

// A normal map, a normal field or a corner-frame table the device cannot bind as one storage
// buffer is refused with its name, its size and the limit before anything is uploaded. The
// buffers that grow with the job are checked first: each row's limit lies below the fixed noise
// table's size.
TEST(MeshMapsVulkanCompact, BuffersBeyondTheStorageRangeAreRefusedBeforeAnyUpload) {
    const Case c{"range", true, tex::ComponentType::u8, false, 8, 1};
    const Compact plain(c), field(c, true);
    ASSERT_TRUE(plain.b.ready() && field.b.ready());
    struct Row {
        const char* name;
        const Compact& f;
        uint64_t bytes;
    };
    const Row rows[] = {
        {"the normal map", plain, plain.in.normal_pixels.size() * sizeof(float)},
        {"the low mesh's corner-frame table", plain, plain.in.low_frames.size() * sizeof(uint32_t)},
        {"the low mesh's normal field", field, field.in.normal_field.size() * sizeof(double)},
    };
    // In each row the buffers checked before it fit.
    ASSERT_LT(rows[0].bytes, rows[1].bytes);
    ASSERT_LT(rows[0].bytes, rows[2].bytes);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<MeshMapsJob> jobs = compact_jobs(*row.f.prep, c.size, c.aa);
        VkPhysicalDeviceLimits& limits = row.f.b.context->properties.limits;
        const VkPhysicalDeviceLimits device = limits;
        limits.maxStorageBufferRange = static_cast<uint32_t>(row.bytes - 1);
        MeshMapsGpuTimes t;
        EXPECT_EQ(error_of([&] { trace_mesh_maps_vulkan(*row.f.b.context, *row.f.b.scene, jobs, row.f.in, {}, &t); }),
                  "Vulkan: " + std::string(row.name) + " needs " + std::to_string(row.bytes) +
                      " bytes, more than the " + std::to_string(row.bytes - 1) +
                      " bytes this GPU binds as one storage buffer (maxStorageBufferRange)");
        EXPECT_EQ(t.upload_bytes, 0u);
        EXPECT_EQ(t.batches, 0u);
        limits = device;
    }
}

// Compact jobs with mesh curvature through the normal field (the map's stored codes uploaded
// as they are): the rebuilt jobs still equal the CPU's, and the curvature agrees with the CPU
// evaluator given the same jobs in their full form.
TEST(MeshMapsVulkanCompact, MeshCurvatureThroughTheNormalFieldAgreesWithTheCpu) {
    const Case c{"field", true, tex::ComponentType::u8, false, 16, 2};
    const Compact f(c, true);
    ASSERT_TRUE(f.b.ready());
    ASSERT_FALSE(f.in.normal_field.empty());
    const std::vector<MeshMapsJob> jobs = compact_jobs(*f.prep, c.size, c.aa);
    const size_t n = jobs.size() - 1;
    const MeshMapsSecondaryOutput normals = probe(f, jobs, "2");
    MeshMapsSecondaryOutput out = trace_mesh_maps_vulkan(*f.b.context, *f.b.scene, jobs, f.in, {}, nullptr);

    std::vector<MeshMapsJob> full(n);
    std::vector<LowSurface> lows(n);
    for (size_t j = 0; j < n; ++j) {
        Vec3f p, normal;
        f.cpu_job(jobs[j], p, normal);
        const MeshMapsCompactJob cj = as_compact(jobs[j]);
        const uint32_t tri = cj.sample_triangle & 0xFFFFFFu;
        full[j] = MeshMapsJob{{p.x, p.y, p.z}, cj.texel, {normal.x, normal.y, normal.z}, tri};
        const Vec3f g = low_normal_at(f.prep->corner_frames(), tri, cj.b1, cj.b2);
        lows[j].normal[0] = g.x;
        lows[j].normal[1] = g.y;
        lows[j].normal[2] = g.z;
        lows[j].b1 = static_cast<float>(cj.b1);
        lows[j].b2 = static_cast<float>(cj.b2);
        ASSERT_EQ(bits(normals.values[4 * j]), bits(normal.x)) << j;
        ASSERT_EQ(bits(normals.values[4 * j + 1]), bits(normal.y)) << j;
        ASSERT_EQ(bits(normals.values[4 * j + 2]), bits(normal.z)) << j;
    }
    const MeshMapsSecondaryOutput cpu = meshmaps::evaluate_secondary_cpu(*f.b.cpu, f.b.mesh, f.m.s, f.m.p, full, 2,
                                                                         nullptr, f.b.name_groups(), lows, nullptr);
    size_t close = 0, uncertain = 0;
    for (size_t j = 0; j < n; ++j) {
        if (out.values[4 * j + 3] > 0.0f) {
            ++uncertain;
            continue;
        }
        const float g = out.values[4 * j + 2], want = cpu.values[4 * j + 2];
        close += std::abs(g - want) <= 1e-3f + 0.01f * std::abs(want) ? 1 : 0;
    }
    EXPECT_LT(uncertain, n / 2);
    EXPECT_GE(static_cast<double>(close) / static_cast<double>(n - uncertain), 0.97);
    EXPECT_EQ(out.values[4 * n + 2], 0.0f);
}

// Whether the module declares OpExecutionMode RoundingModeRTE for floats of `width` bits.
bool declares_round_to_nearest(std::span<const uint32_t> words, uint32_t width) {
    constexpr uint32_t kOpExecutionMode = 16, kRoundingModeRte = 4462;
    for (size_t i = 5; i < words.size();) {
        const uint32_t count = words[i] >> 16;
        if (count == 0) break;
        if ((words[i] & 0xFFFFu) == kOpExecutionMode && count == 4 && words[i + 2] == kRoundingModeRte &&
            words[i + 3] == width)
            return true;
        i += count;
    }
    return false;
}

// The low-as-high modules declare round-to-nearest floats of both widths, the others do not;
// and no multiply-add of theirs can be fused by a driver.
TEST(MeshMapsVulkanCompact, ExactModulesDeclareRoundToNearest) {
    for (int m = 0; m < meshmaps_gpu::kModuleCount; ++m) {
        const auto module = static_cast<meshmaps_gpu::Module>(m);
        const std::span<const uint32_t> words = meshmaps_gpu::module_words(module);
        ASSERT_GT(words.size(), 5u) << m;
        const bool exact = meshmaps_gpu::module_exact(module);
        EXPECT_EQ(declares_round_to_nearest(words, 32), exact) << m;
        EXPECT_EQ(declares_round_to_nearest(words, 64), exact) << m;
        if (exact) {
            EXPECT_EQ(test::contraction_findings(words), std::vector<std::string>{}) << m;
        }
    }
}

}  // namespace
}  // namespace kr
