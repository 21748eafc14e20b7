// The GPU secondary evaluator on lavapipe: values known by construction, agreement with the
// CPU evaluator on the same jobs, the workgroup and name-group modules, the probe switch, the
// ring, job reuse and the input checks that come before any GPU work.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "core/error.h"
#include "gpu_evaluator_fixture.h"
#include "meshmaps/gpu/gpu_state.h"
#include "support/scoped_env.h"

namespace kr {
namespace {

using test::all_maps;
using test::GpuBake;
using test::job_at;

Mesh closed_box(float h) {
    Mesh m;
    test::add_horizontal(m, -h, h, true);
    test::add_horizontal(m, h, h, false);
    const Vec3f px{1, 0, 0}, nx{-1, 0, 0}, pz{0, 0, 1}, nz{0, 0, -1};
    test::add_quad(m, {-h, -h, -h}, {-h, h, -h}, {-h, h, h}, {-h, -h, h}, 0, &px);
    test::add_quad(m, {h, -h, -h}, {h, -h, h}, {h, h, h}, {h, h, -h}, 0, &nx);
    test::add_quad(m, {-h, -h, -h}, {h, -h, -h}, {h, h, -h}, {-h, h, -h}, 0, &pz);
    test::add_quad(m, {-h, -h, h}, {-h, h, h}, {h, h, h}, {h, -h, h}, 0, &nz);
    return m;
}

MeshMapsSecondaryOutput gpu(const GpuBake& b, const std::vector<MeshMapsJob>& jobs,
                            const MeshMapsSecondaryInputs& in, const MeshMapsGpuOptions& o = {},
                            MeshMapsGpuTimes* times = nullptr) {
    return trace_mesh_maps_vulkan(*b.context, *b.scene, jobs, in, o, times);
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(MeshMapsVulkan, ValuesKnownByConstruction) {
    {
        // A lone plane: nothing occludes, so with a power-of-two ray count the open fractions
        // add up to exactly 1, on the GPU as on the CPU.
        Mesh plane;
        test::add_horizontal(plane, 0, 5, true);
        const GpuBake b(std::move(plane));
        ASSERT_TRUE(b.ready());
        test::Maps m = all_maps(16);
        m.s.thickness_enabled = m.s.curvature_enabled = 0;
        const std::vector<MeshMapsJob> jobs = {job_at({0, 0, 0}, {0, 1, 0}, 0, 0), job_at({1, 0, -2}, {0, 1, 0}, 1, 7)};
        const MeshMapsSecondaryOutput out = gpu(b, jobs, test::main_inputs(b, m));
        const MeshMapsSecondaryOutput cpu = test::cpu_values(b, m, jobs);
        for (size_t j = 0; j < jobs.size(); ++j) {
            EXPECT_EQ(out.values[4 * j], 1.0f);
            EXPECT_EQ(cpu.values[4 * j], 1.0f);
            EXPECT_EQ(out.values[4 * j + 3], 0.0f);  // no job is uncertain
        }
        EXPECT_EQ(out.rays, 32u);
    }
    {
        // Inside a closed box every occlusion ray hits: ambient occlusion without attenuation
        // is 0, and no bent-normal ray escapes, so the bent normal is the job's normal.
        const GpuBake b(closed_box(1));
        ASSERT_TRUE(b.ready());
        test::Maps m = all_maps(32, 10);
        m.s.thickness_enabled = m.s.curvature_enabled = 0;
        const std::vector<MeshMapsJob> jobs = {job_at({0, -1, 0}, {0, 1, 0}, 0, 3),
                                               job_at({0.5f, -1, 0.25f}, {0, 1, 0}, 1, 4)};
        MeshMapsGpuOptions binary;
        binary.binary_ao = true;
        for (const MeshMapsGpuOptions& o : {MeshMapsGpuOptions{}, binary}) {
            const MeshMapsSecondaryOutput out = gpu(b, jobs, test::main_inputs(b, m), o);
            EXPECT_EQ(out.values[0], 0.0f);
            EXPECT_EQ(out.values[4], 0.0f);
        }
        const MeshMapsSecondaryOutput bent = gpu(b, jobs, test::bent_inputs(b, m));
        for (size_t j = 0; j < jobs.size(); ++j) {
            EXPECT_EQ(bent.values[4 * j], 0.0f);
            EXPECT_EQ(bent.values[4 * j + 1], 1.0f);
            EXPECT_EQ(bent.values[4 * j + 2], 0.0f);
        }
        EXPECT_EQ(bent.rays, 64u);
    }
    for (const float scale : {1.0f, 1e-9f}) {
        // A slab 0.5 thick under its top face; with a zero-width cone every thickness ray runs
        // straight down and meets the bottom at 0.5 of the distance 10, at any scale.
        SCOPED_TRACE(scale);
        Mesh slab;
        test::add_horizontal(slab, 0, 5 * scale, true);
        test::add_horizontal(slab, -0.5f * scale, 5 * scale, false);
        const GpuBake b(std::move(slab));
        ASSERT_TRUE(b.ready());
        test::Maps m = all_maps(8, 10 * scale);
        m.s.ao_enabled = m.s.curvature_enabled = 0;
        m.p.thickness_min *= scale;
        m.p.thickness_dirs = direction_set(8, cos_half_angle(0), 1);
        const std::vector<MeshMapsJob> jobs = {job_at({0, 0, 0}, {0, 1, 0}, 0, 9)};
        const MeshMapsSecondaryOutput out = gpu(b, jobs, test::main_inputs(b, m));
        EXPECT_NEAR(out.values[1], 0.05f, 1e-6f);
        EXPECT_NEAR(out.values[1], test::cpu_values(b, m, jobs).values[1], 1e-6f);
    }
    for (const float scale : {1.0f, 1e-10f, 1e12f}) {
        for (const bool stored_normals : {true, false}) {
            // A tessellated sphere of radius `scale`: the fitted sphere's inverse radius is near
            // 1 / scale at any scale, on the serial and the parallel kernel. Without stored
            // normals the hits' normals are face normals, whose squares leave the float range
            // at both ends of the scales, as the probe's own face normal does.
            SCOPED_TRACE(testing::Message() << scale << (stored_normals ? " normals" : " face normals"));
            Mesh sphere = test::uv_sphere(scale, 24, 48, false);
            if (!stored_normals) {
                sphere.normals.clear();
                for (Triangle& t : sphere.triangles)
                    for (Corner& c : t.corners) c.normal = -1;
            }
            const GpuBake b(std::move(sphere));
            ASSERT_TRUE(b.ready());
            test::Maps m = all_maps(32);
            m.s.ao_enabled = m.s.thickness_enabled = 0;
            m.p.curvature_radius *= scale;
            std::vector<MeshMapsJob> jobs = test::centroid_jobs(b.mesh, b.mesh.triangles.size());
            // Away from the poles, where the tessellation is even.
            std::erase_if(jobs, [&](const MeshMapsJob& j) { return std::abs(j.point[1]) > 0.7f * scale; });
            ASSERT_GT(jobs.size(), 100u);
            MeshMapsGpuOptions parallel;
            parallel.parallel_samples = true;
            const MeshMapsSecondaryOutput out = gpu(b, jobs, test::main_inputs(b, m));
            const MeshMapsSecondaryOutput lanes = gpu(b, jobs, test::main_inputs(b, m), parallel);
            const MeshMapsSecondaryOutput cpu = test::cpu_values(b, m, jobs);
            EXPECT_EQ(lanes.values, out.values);
            // Facets' normals turn in steps, so their fit strays further from the sphere's.
            const float tolerance = stored_normals ? 0.1f : 0.25f;
            for (size_t j = 0; j < jobs.size(); ++j) {
                EXPECT_NEAR(std::abs(out.values[4 * j + 2]) * scale, 1.0f, tolerance) << j;
                EXPECT_NEAR(out.values[4 * j + 2] * scale, cpu.values[4 * j + 2] * scale, 1e-3f) << j;
            }
        }
    }
}

TEST(MeshMapsVulkan, AgreesWithTheCpuEvaluator) {
    // A sphere over a floor: occlusion, thickness and curvature of every triangle's centroid.
    Mesh mesh = test::uv_sphere(1, 20, 40, false);
    test::add_horizontal(mesh, -1.2f, 3, true);
    const GpuBake b(std::move(mesh));
    ASSERT_TRUE(b.ready());
    const int rays = 32;
    const test::Maps m = all_maps(rays);
    const std::vector<MeshMapsJob> jobs = test::centroid_jobs(b.mesh, b.mesh.triangles.size());
    const MeshMapsSecondaryOutput out = gpu(b, jobs, test::main_inputs(b, m));
    const MeshMapsSecondaryOutput cpu = test::cpu_values(b, m, jobs);
    ASSERT_EQ(out.values.size(), cpu.values.size());
    size_t ao_close = 0, th_close = 0, cv_close = 0;
    for (size_t j = 0; j < jobs.size(); ++j) {
        const float* g = &out.values[4 * j];
        const float* c = &cpu.values[4 * j];
        ao_close += std::abs(g[0] - c[0]) <= 1.0f / rays ? 1 : 0;
        th_close += std::abs(g[1] - c[1]) <= 1.0f / rays ? 1 : 0;
        cv_close += std::abs(g[2] - c[2]) <= 1e-3f + 0.01f * std::abs(c[2]) ? 1 : 0;
    }
    const double n = static_cast<double>(jobs.size());
    EXPECT_GE(ao_close / n, 0.99);
    EXPECT_GE(th_close / n, 0.99);
    EXPECT_GE(cv_close / n, 0.97);
    // Occlusion and thickness shoot their counts; curvature's second probe follows the hits.
    EXPECT_GE(out.rays, jobs.size() * 3 * rays);
    EXPECT_LE(out.rays, jobs.size() * 4 * rays);
    EXPECT_NEAR(static_cast<double>(out.rays), static_cast<double>(cpu.rays), 0.01 * static_cast<double>(cpu.rays));
}

TEST(MeshMapsVulkan, WorkgroupSizesAndNameGroups) {
    // A floor (group 0) under a ceiling (group 1).
    Mesh mesh;
    test::add_horizontal(mesh, 0, 5, true, 0);
    test::add_horizontal(mesh, 0.3f, 5, false, 1);
    const GpuBake b(std::move(mesh), {0, 0, 1, 1});
    ASSERT_TRUE(b.ready());
    test::Maps m = all_maps(16);
    m.s.curvature_enabled = 0;
    const std::vector<MeshMapsJob> jobs = test::centroid_jobs(b.mesh, 200);
    const MeshMapsSecondaryOutput reference = gpu(b, jobs, test::main_inputs(b, m));
    for (const uint32_t size : {64u, 128u}) {
        MeshMapsGpuOptions o;
        o.workgroup_size = size;
        EXPECT_EQ(gpu(b, jobs, test::main_inputs(b, m), o).values, reference.values) << size;
    }
    // One workgroup per job, its samples over the lanes: the same sums in the same order.
    MeshMapsGpuOptions parallel;
    parallel.parallel_samples = true;
    m.s.curvature_enabled = 1;
    const MeshMapsSecondaryOutput serial_all = gpu(b, jobs, test::main_inputs(b, m));
    MeshMapsGpuTimes parallel_times;
    const MeshMapsSecondaryOutput parallel_all = gpu(b, jobs, test::main_inputs(b, m), parallel, &parallel_times);
    EXPECT_EQ(parallel_all.values, serial_all.values);
    EXPECT_EQ(parallel_all.rays, serial_all.rays);
    EXPECT_EQ(parallel_times.batches, 1u);
    m.s.curvature_enabled = 0;
    EXPECT_LT(reference.values[0], 0.5f);
    m.s.ao_self_occlusion = m.s.thickness_self_occlusion = 1;
    const MeshMapsSecondaryOutput same_name = gpu(b, jobs, test::main_inputs(b, m));
    const MeshMapsSecondaryOutput cpu = test::cpu_values(b, m, jobs);
    EXPECT_EQ(same_name.values[0], 1.0f);  // the ceiling is another group
    {
        MeshMapsGpuOptions parallel;
        parallel.parallel_samples = true;
        EXPECT_EQ(gpu(b, jobs, test::main_inputs(b, m), parallel).values, same_name.values);
    }
    for (size_t j = 0; j < jobs.size(); ++j) {
        EXPECT_NEAR(same_name.values[4 * j], cpu.values[4 * j], 1.0f / 16) << j;
        EXPECT_NEAR(same_name.values[4 * j + 1], cpu.values[4 * j + 1], 1.0f / 16) << j;
    }
    // Bent normals with the same-name rule escape through the other group's ceiling.
    m.s.bent_self_occlusion = 1;
    const MeshMapsSecondaryOutput bent = gpu(b, {jobs[0]}, test::bent_inputs(b, m));
    Vec3f cpu_bent;
    {
        uint64_t rays = 0;
        cpu_bent = meshmaps::cone_rays_cpu(*b.cpu, m.p, {jobs[0].point[0], jobs[0].point[1], jobs[0].point[2]},
                                           {0, 1, 0}, 0, 0, rays, 0, -1);
    }
    EXPECT_NEAR(bent.values[0], cpu_bent.x, 1e-4f);
    EXPECT_NEAR(bent.values[1], cpu_bent.y, 1e-4f);
    EXPECT_NEAR(bent.values[2], cpu_bent.z, 1e-4f);
}

TEST(MeshMapsVulkan, DebugJobWritesProbeData) {
    Mesh plane;
    test::add_horizontal(plane, 0, 5, true);
    const GpuBake b(std::move(plane));
    ASSERT_TRUE(b.ready());
    const std::vector<MeshMapsJob> jobs = {job_at({0.25f, 0, 0.5f}, {0, 1, 0}, 1, 5)};
    test::ScopedEnv env;
    env.set("KR_MESHMAPS_DEBUG_JOB", "1");
    const MeshMapsSecondaryOutput out = gpu(b, jobs, test::main_inputs(b, all_maps(4)));
    EXPECT_EQ(out.values[0], 0.25f);
    EXPECT_EQ(out.values[1], 0.0f);
    EXPECT_EQ(out.values[2], 0.5f);
}

TEST(MeshMapsVulkan, DumpAndImageHashSwitches) {
    Mesh plane;
    test::add_horizontal(plane, 0, 5, true);
    const GpuBake b(std::move(plane));
    ASSERT_TRUE(b.ready());
    test::Maps m = all_maps(4);
    m.s.thickness_enabled = m.s.curvature_enabled = 0;
    MeshMapsSecondaryInputs in = test::main_inputs(b, m);
    in.normal_pixels = {0.5f, 0.5f, 1.0f, 1.0f};
    in.normal_width = in.normal_height = 1;
    const std::vector<MeshMapsJob> jobs = test::centroid_jobs(b.mesh, 3);
    const std::filesystem::path dump =
        std::filesystem::temp_directory_path() / ("korrin_mm_dump_" + std::to_string(::getpid()));
    std::filesystem::remove(dump);
    test::ScopedEnv env;
    env.set("KR_MESHMAPS_DUMP", dump.c_str());
    env.set("KR_MESHMAPS_IMAGE_HASH", "1");
    testing::internal::CaptureStderr();
    gpu(b, jobs, in);
    gpu(b, jobs, in);  // the same generation: the image is not uploaded again
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "kr_image_hash path=plain floats=4 prefix_floats=4 field_floats=0 prefix=2031d57f4ff12ec5 "
              "field=cbf29ce484222325\n");
    // Every batch's raw values, as the GPU wrote them: the fourth is the job's ray count.
    std::ifstream file(dump, std::ios::binary);
    std::vector<float> raw(2 * 3 * 4);
    file.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size() * 4));
    EXPECT_EQ(file.gcount(), static_cast<std::streamsize>(raw.size() * 4));
    EXPECT_EQ(file.peek(), EOF);
    for (size_t j = 0; j < 6; ++j) {
        EXPECT_EQ(raw[4 * j], 1.0f);
        EXPECT_EQ(raw[4 * j + 3], 4.0f);
    }
    std::filesystem::remove(dump);
}

TEST(MeshMapsVulkan, RingBatchesAndTheirFailure) {
    Mesh plane;
    test::add_horizontal(plane, 0, 5, true);
    test::add_horizontal(plane, 0.5f, 5, false);
    const GpuBake b(std::move(plane));
    ASSERT_TRUE(b.ready());
    const MeshMapsSecondaryInputs in = test::main_inputs(b, all_maps(8));
    const std::vector<MeshMapsJob> jobs = test::centroid_jobs(b.mesh, 10);
    const MeshMapsSecondaryOutput single = gpu(b, jobs, in);
    MeshMapsGpuOptions o;
    o.ring_slots = 2;
    MeshMapsGpuTimes t;
    const MeshMapsSecondaryOutput ring = gpu(b, jobs, in, o, &t);
    EXPECT_EQ(ring.values, single.values);
    EXPECT_EQ(ring.rays, single.rays);
    EXPECT_EQ(t.batches, 4u);  // 3, 3, 3 and 1 jobs
    EXPECT_EQ(t.ring_slots, 2u);
    EXPECT_EQ(t.readback_bytes, 16u * 10);
    EXPECT_GE(t.ring_buffer_bytes, 2u * 3 * 48);

    // A slot left busy by an earlier call ends the call before it submits anything, and the
    // call leaves every slot free for the next one.
    meshmaps_gpu::MeshMapsGpuState& state = meshmaps_gpu::gpu_state(*b.context, *b.scene);
    state.slots[1].state = meshmaps_gpu::kSlotSubmitted;
    EXPECT_EQ(error_of([&] { gpu(b, jobs, in, o); }), "meshmaps Vulkan: a ring slot is not free at the start of a call");
    for (const meshmaps_gpu::RingSlot& slot : state.slots) EXPECT_EQ(slot.state, meshmaps_gpu::kSlotFree);
    // A cancelled ring call likewise.
    const std::atomic<bool> cancel{true};
    o.cancel = &cancel;
    EXPECT_THROW(gpu(b, jobs, in, o), Cancelled);
    o.cancel = nullptr;
    EXPECT_EQ(gpu(b, jobs, in, o).values, single.values);
    for (const meshmaps_gpu::RingSlot& slot : state.slots) EXPECT_EQ(slot.state, meshmaps_gpu::kSlotFree);
}

TEST(MeshMapsVulkan, JobReuseAndUploadCaches) {
    Mesh plane;
    test::add_horizontal(plane, 0, 5, true);
    const GpuBake b(std::move(plane));
    ASSERT_TRUE(b.ready());
    test::Maps m = all_maps(8);
    MeshMapsSecondaryInputs in = test::main_inputs(b, m);
    in.jobs_key = 7;
    const std::vector<MeshMapsJob> jobs = test::centroid_jobs(b.mesh, 50);
    MeshMapsGpuTimes first, second;
    const MeshMapsSecondaryOutput a = gpu(b, jobs, in, {}, &first);
    const MeshMapsSecondaryOutput c = gpu(b, jobs, in, {}, &second);
    EXPECT_EQ(a.values, c.values);
    EXPECT_EQ(first.reused_jobs, 0u);
    EXPECT_EQ(second.reused_jobs, 50u);
    EXPECT_EQ(second.reused_job_bytes, 50u * 32);
    EXPECT_EQ(second.upload_bytes, 0u);  // neither the jobs nor the unchanged inputs again
    EXPECT_EQ(second.pipeline_builds, 0u);
    // Another key, or another count, copies the jobs.
    in.jobs_key = 8;
    MeshMapsGpuTimes third;
    gpu(b, jobs, in, {}, &third);
    EXPECT_EQ(third.reused_jobs, 0u);
    EXPECT_EQ(third.upload_bytes, 50u * 32);
}

TEST(MeshMapsVulkan, ChecksBeforeAnyGpuWork) {
    Mesh plane;
    test::add_horizontal(plane, 0, 5, true);
    const GpuBake b(std::move(plane));
    ASSERT_TRUE(b.ready());
    const MeshMapsSecondaryInputs in = test::main_inputs(b, all_maps(4));
    // No jobs: nothing on the GPU, not even the scene's state.
    MeshMapsGpuTimes t;
    const MeshMapsSecondaryOutput none = gpu(b, {}, in, {}, &t);
    EXPECT_TRUE(none.values.empty());
    EXPECT_EQ(none.rays, 0u);
    EXPECT_FALSE(b.scene->pipeline_cache());
    EXPECT_EQ(t.batches, 0u);

    std::vector<MeshMapsJob> jobs = test::centroid_jobs(b.mesh, 2);
    jobs[1].triangle = 2;
    EXPECT_EQ(error_of([&] { gpu(b, jobs, in); }), "meshmaps Vulkan: job triangle out of range");
    jobs[1].triangle = 1;
    MeshMapsSecondaryInputs groups = in;
    groups.ao_same_name = true;
    groups.triangle_groups = {0, -1};
    EXPECT_EQ(error_of([&] { gpu(b, jobs, groups); }),
              "meshmaps Vulkan: expected one nonnegative name group per triangle");
    MeshMapsSecondaryInputs lah = in;
    lah.low_surfaces.resize(3);
    EXPECT_EQ(error_of([&] { gpu(b, jobs, lah); }), "meshmaps Vulkan: low-surface count mismatch");
    lah.low_surfaces.resize(2);
    lah.normal_field.assign(27 * 2, 0.0);
    EXPECT_EQ(error_of([&] { gpu(b, jobs, lah); }),
              "meshmaps Vulkan: invalid coherent normal-field inputs");
    MeshMapsGpuOptions bad;
    bad.workgroup_size = 16;
    EXPECT_EQ(error_of([&] { gpu(b, jobs, in, bad); }), "meshmaps Vulkan: workgroup_size must be 32, 64 or 128");
    EXPECT_FALSE(b.scene->pipeline_cache());
    // A scene of another context.
    const std::unique_ptr<vk::Context> other = test::vulkan_context();
    ASSERT_TRUE(other);
    EXPECT_EQ(error_of([&] { trace_mesh_maps_vulkan(*other, *b.scene, jobs, in, {}, nullptr); }),
              "meshmaps Vulkan: scene belongs to another context");
}

TEST(MeshMapsVulkan, EvaluatorAddsEveryCallToTheTotals) {
    Mesh plane;
    test::add_horizontal(plane, 0, 5, true);
    const GpuBake b(std::move(plane));
    ASSERT_TRUE(b.ready());
    test::Maps m = all_maps(4);
    m.s.thickness_enabled = m.s.curvature_enabled = 0;
    const MeshMapsSecondaryInputs in = test::main_inputs(b, m);
    const std::vector<MeshMapsJob> jobs = test::centroid_jobs(b.mesh, 20);
    MeshMapsGpuTimes totals;
    const MeshMapsSecondaryEvaluator evaluate = make_mesh_maps_vulkan_evaluator(*b.context, *b.scene, {}, &totals);
    evaluate(jobs, in);
    evaluate(jobs, in);
    EXPECT_EQ(totals.batches, 2u);
    EXPECT_EQ(totals.readback_bytes, 2u * 20 * 16);
    EXPECT_EQ(totals.rays, 2u * 20 * 4);
    // A failing call still counts its time.
    std::vector<MeshMapsJob> bad = jobs;
    bad[3].triangle = 99;
    const double before = totals.seconds_call;
    EXPECT_THROW(evaluate(bad, in), Error);
    EXPECT_GT(totals.seconds_call, before);
}

}  // namespace
}  // namespace kr
